// The stored reference records (tests/data/reference_records.bin): each scenario
// is rebuilt from the inputs stored with it, its stations run through the batch
// call in the pcg32 streams, and every sample must lie within 1e-5 of the peak
// |value| of its station's component row. tests/data/reference.py describes the
// file and regenerates it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "batch.hpp"
#include "input.hpp"
#include "prepare.hpp"
#include "sim.hpp"

using namespace brontide;

namespace {

constexpr double kRelativeTolerance = 1e-5;

struct StoredSegment {
  std::vector<double> scalars;  // ten, constructor order
  uint64_t rows = 0, cols = 0;
  std::map<std::string, std::vector<double>> grids;
};

struct StoredScenario {
  std::vector<double> source;
  std::vector<int32_t> rayset;
  int32_t path_duration_model = 0;
  double fmax_hz = 0, duration_s = 0, dt = 0, vs_moho_km_s = 0;
  std::vector<std::vector<double>> layers;  // thickness, vp, vs, density, qp, qs
  std::vector<StoredSegment> segments;
  std::vector<double> latitude, longitude, kappa, q;
  std::vector<uint64_t> seeds;
  uint64_t n_station = 0, n_time = 0;
  std::vector<float> records;  // (3, n_station, n_time)
};

std::vector<double> reals(std::istringstream& words) {
  std::vector<double> out;
  for (std::string w; words >> w;) out.push_back(std::strtod(w.c_str(), nullptr));
  return out;
}

// Reads the header and payload described in tests/data/reference.py.
std::map<std::string, StoredScenario> read_reference() {
  static_assert(std::endian::native == std::endian::little, "the stored records are little-endian float32");
  std::ifstream file(BRONTIDE_TEST_DATA_DIR "/reference_records.bin", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t cut = raw.find("\ndata\n");
  if (raw.empty() || cut == std::string::npos) throw std::runtime_error("no reference records");
  const char* payload = raw.data() + cut + 6;
  const size_t payload_floats = (raw.size() - cut - 6) / sizeof(float);
  size_t offset = 0;

  std::map<std::string, StoredScenario> out;
  std::istringstream lines(raw.substr(0, cut));
  std::string line, name;
  std::getline(lines, line);
  if (line != "brontide-reference 1") throw std::runtime_error("not a reference file: " + line);
  StoredScenario s;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key) || key[0] == '#') continue;
    if (key == "scenario") {
      s = StoredScenario{};
      words >> name;
    } else if (key == "source") {
      s.source = reals(words);
    } else if (key == "rayset") {
      for (int32_t t; words >> t;) s.rayset.push_back(t);
    } else if (key == "path_duration_model") {
      words >> s.path_duration_model;
    } else if (key == "fmax_hz") {
      s.fmax_hz = reals(words).at(0);
    } else if (key == "record") {
      const auto r = reals(words);
      s.duration_s = r.at(0);
      s.dt = r.at(1);
    } else if (key == "vs_moho_km_s") {
      s.vs_moho_km_s = reals(words).at(0);
    } else if (key == "layer") {
      s.layers.push_back(reals(words));
    } else if (key == "segment") {
      std::vector<double> v = reals(words);
      StoredSegment seg;
      seg.rows = static_cast<uint64_t>(v.at(10));
      seg.cols = static_cast<uint64_t>(v.at(11));
      v.resize(10);
      seg.scalars = v;
      s.segments.push_back(seg);
    } else if (key == "slip" || key == "rise_time_s" || key == "rupture_time_s" || key == "stress_drop_bars") {
      s.segments.at(s.segments.size() - 1).grids[key] = reals(words);
    } else if (key == "station") {
      std::string lat, lon, seed, kappa, q;
      words >> lat >> lon >> seed >> kappa >> q;
      s.latitude.push_back(std::strtod(lat.c_str(), nullptr));
      s.longitude.push_back(std::strtod(lon.c_str(), nullptr));
      s.seeds.push_back(std::stoull(seed));
      s.kappa.push_back(std::strtod(kappa.c_str(), nullptr));
      s.q.push_back(std::strtod(q.c_str(), nullptr));
    } else if (key == "records") {
      words >> s.n_station >> s.n_time;
      const size_t count = 3 * s.n_station * s.n_time;
      if (offset + count > payload_floats) throw std::runtime_error("reference payload too short");
      s.records.resize(count);
      std::memcpy(s.records.data(), payload + offset * sizeof(float), count * sizeof(float));
      offset += count;
    } else if (key == "end") {
      out[name] = s;
    } else {
      throw std::runtime_error("unknown key in the reference header: " + key);
    }
  }
  if (offset != payload_floats) throw std::runtime_error("reference payload has values the header does not describe");
  return out;
}

const std::map<std::string, StoredScenario>& reference() {
  static const std::map<std::string, StoredScenario> scenarios = read_reference();
  return scenarios;
}

// Reals arrive as doubles and are narrowed where the field is f32, as the
// binding narrows Python floats.
float f32(double x) { return static_cast<float>(x); }
std::vector<float> f32(const std::vector<double>& x) { return {x.begin(), x.end()}; }

SimulationState prepare(const StoredScenario& s) {
  HfConfig c;
  c.source = SourceParameters{f32(s.source.at(0)), f32(s.source.at(1)), f32(s.source.at(2)),
                              f32(s.source.at(3)), f32(s.source.at(4)), f32(s.source.at(5))};
  c.path = PathParameters{s.rayset, path_duration_model_from_code(s.path_duration_model).value()};
  c.site = SiteParameters{f32(s.fmax_hz)};
  c.record = RecordParameters{f32(s.duration_s), f32(s.dt)};

  std::vector<SegmentGeometry> segments;
  for (const StoredSegment& seg : s.segments) {
    const std::vector<float> slip = f32(seg.grids.at("slip")), rise = f32(seg.grids.at("rise_time_s")),
                             trup = f32(seg.grids.at("rupture_time_s")),
                             stress = f32(seg.grids.at("stress_drop_bars"));
    const auto view = [&seg](const std::vector<float>& v) {
      EXPECT_EQ(v.size(), seg.rows * seg.cols);
      return GridView{reinterpret_cast<const char*>(v.data()), seg.rows, seg.cols,
                      static_cast<int64_t>(seg.cols * sizeof(float)), sizeof(float)};
    };
    const std::vector<double>& v = seg.scalars;
    const SegmentScalars sc{f32(v[0]), f32(v[1]), f32(v[2]), f32(v[3]), f32(v[4]),
                            f32(v[5]), f32(v[6]), f32(v[7]), f32(v[8]), f32(v[9])};
    segments.push_back(build_segment(sc, view(slip), view(rise), view(trup), view(stress)).value());
  }
  std::vector<Layer> layers;
  for (const std::vector<double>& l : s.layers) {
    layers.push_back(Layer{l.at(1), l.at(2), l.at(3), 0.0f, f32(l.at(0)), f32(l.at(4)), f32(l.at(5))});
  }
  const auto truncated = truncate_at_moho(layers, s.vs_moho_km_s).value();
  return prepare_simulation(c, build_slip_model(std::move(segments)).value(), truncated).value();
}

class ReferenceRecords : public testing::TestWithParam<const char*> {};

TEST_P(ReferenceRecords, WithinRoundingOfTheStoredOnes) {
  const StoredScenario& s = reference().at(GetParam());
  const SimulationState state = prepare(s);
  ASSERT_EQ(state.n_time, s.n_time);

  const std::vector<float> lat = f32(s.latitude), lon = f32(s.longitude), kappa = f32(s.kappa), q = f32(s.q);
  std::vector<float> out(3 * s.n_station * s.n_time);
  const StationRequests requests{lat, lon, s.seeds, kappa, q};
  ASSERT_EQ(simulate_stations(state, requests, StreamMode::pcg32, out), BatchStatus::completed);

  for (uint64_t row = 0; row < 3 * s.n_station; ++row) {
    const float* ref = s.records.data() + row * s.n_time;
    const float* got = out.data() + row * s.n_time;
    double peak = 0.0, error = 0.0;
    for (uint64_t m = 0; m < s.n_time; ++m) {
      peak = std::max(peak, std::fabs(static_cast<double>(ref[m])));
      const double diff = std::fabs(static_cast<double>(got[m]) - static_cast<double>(ref[m]));
      if (!(diff <= error)) error = diff;  // a NaN sticks
    }
    EXPECT_LE(error, kRelativeTolerance * peak)
        << "component " << row / s.n_station << ", station " << row % s.n_station << ": peak " << peak;
  }
}

INSTANTIATE_TEST_SUITE_P(Stored, ReferenceRecords, testing::Values("small", "two_segments", "reference_short"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
