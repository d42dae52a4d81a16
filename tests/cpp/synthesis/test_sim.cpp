// The station pipeline: subfault source terms, ray terms and record window, and
// whole-station properties (skips, determinism, stream modes, failures).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "batch.hpp"
#include "input.hpp"
#include "sim.hpp"
#include "terms.hpp"

using namespace brontide;

namespace {


// Only the rupture-velocity fields of the state are set, and the deep taper always ends 5 km below
// z3, so profile(..., 15) tapers from 15 to 20 km, the z4 checked in DepthProfile.
RuptureVelocityProfile profile(float f, float s, float d, float z3) {
  SimulationState st;
  st.rupture_velocity_fraction = f;
  st.rupture_velocity_shallow = s;
  st.rupture_velocity_deep = d;
  st.deep_taper_top_km = z3;
  st.deep_taper_bottom_km = z3 + 5.0f;
  return rupture_velocity_profile(st);
}

// A small scenario: one 3 x 2 segment of 2 km subfaults, a three-layer crust,
// 12 s at 50 samples per second.
SimulationState small_state(std::vector<int32_t> rayset = {1, 2}, std::vector<float> slips = {}) {
  // The grid is 2 rows down by 3 along, so every per-subfault vector holds 6 values in row order.
  const uint64_t rows = 2, cols = 3;
  if (slips.empty()) slips = {80, 120, 60, 100, 150, 90};
  // The rupture times rise along each row and from the top row to the bottom one; rise time and
  // stress are uniform.
  std::vector<float> rise(rows * cols, 1.0f), trup = {0, 0.7f, 1.4f, 0.7f, 1.0f, 1.7f}, stress(rows * cols, 50.0f);
  // Each view points into one of the local vectors above as a 2 x 3 float grid, with 3 floats
  // between rows and one between columns.
  auto view = [](const std::vector<float>& v) {
    return GridView{reinterpret_cast<const char*>(v.data()), 2, 3, 3 * sizeof(float), sizeof(float)};
  };
  SegmentScalars sc{-118.0f, 34.0f, 90.0f, 60.0f, 120.0f, 2.0f, 2.0f, 2.0f, 0.0f, 2.0f};
  auto seg = build_segment(sc, view(slips), view(rise), view(trup), view(stress));
  auto model = build_slip_model({std::move(seg).value()});
  const std::vector<Layer> given = {
      Layer{3.0, 1.8, 2.1, 0.0f, 2.0f, 150.0f, 75.0f},
      Layer{5.5, 3.2, 2.6, 0.0f, 10.0f, 400.0f, 200.0f},
      Layer{7.8, 4.5, 3.3, 0.0f, 0.0f, 1000.0f, 500.0f},
  };
  const auto layers = truncate_at_moho(given, 4.5).value();
  // The record of 12 s at dt 0.02 gives n_time = 12 / 0.02 = 600, which the whole-station tests
  // assert, and 1800 samples over three components.
  HfConfig c;
  c.source = SourceParameters{2.1f, 0.55f, 0.8f, 0.7f, 0.7f, 0.1f};
  c.path = PathParameters{std::move(rayset), PathDurationModel::code11};
  c.site = SiteParameters{10.0f};
  c.record = RecordParameters{12.0f, 0.02f};
  auto state = prepare_simulation(c, model.value(), layers);
  // EXPECT rather than ASSERT lets the helper return a value, and the failure message carries the
  // preparation error.
  EXPECT_TRUE(state.ok()) << state.error();
  return std::move(state).value();
}

// The same longitude, latitude, kappa and q as station 0 of BatchInputs, in the field order that
// BatchInputs::station uses.
const StationRequest kStation{-117.9f, 34.1f, 0.04f, 0.6f};

// The comparison is exact, so any nonzero sample, however small, counts.
bool all_zero(const StationRecord& r) {
  for (float x : r.samples)
    if (x != 0.0f) return false;
  return true;
}

// Sets ARVELO_FIXTURE_RNG for its lifetime and unsets it on exit, whatever value it had before;
// the stream-mode tests rely on the default mode following this variable.
struct ScopedEnv {
  explicit ScopedEnv(const char* value) { setenv("ARVELO_FIXTURE_RNG", value, 1); }
  ~ScopedEnv() { unsetenv("ARVELO_FIXTURE_RNG"); }
};

}  // namespace

// ---------------------------------------------------------------- source terms

TEST(RuptureVelocityFactor, DepthProfile) {
  // The fraction 0.8 scales every depth; 0.6 applies at the surface, 0.5 below the deep taper, and
  // 1 between the tapers.
  const auto p = profile(0.8f, 0.6f, 0.5f, 15.0f);
  EXPECT_EQ(rupture_velocity_factor(p, 0.0f), 0.8f * 0.6f);
  EXPECT_EQ(rupture_velocity_factor(p, 5.0f), 0.8f * 0.6f);  // the top of the shallow taper
  EXPECT_EQ(rupture_velocity_factor(p, 8.0f), 0.8f);
  EXPECT_EQ(rupture_velocity_factor(p, 12.0f), 0.8f);
  EXPECT_EQ(rupture_velocity_factor(p, 20.0f), 0.8f * 0.5f);  // z4
  EXPECT_EQ(rupture_velocity_factor(p, 90.0f), 0.8f * 0.5f);
  // A NaN depth falls through to the shallow value.
  EXPECT_EQ(rupture_velocity_factor(p, std::nanf("")), 0.8f * 0.6f);
  // 6.5 km lies halfway between 5 and 8 km, so the factor is 0.6 + (1 - 0.6) / 2 = 0.8, times the
  // fraction 0.8.
  EXPECT_FLOAT_EQ(rupture_velocity_factor(p, 6.5f), (0.6f + 0.2f) * 0.8f);     // halfway up the shallow taper
  // 17.5 km lies halfway between 15 and 20 km, so the factor is 1 - (1 - 0.5) / 2 = 0.75, times
  // 0.8.
  EXPECT_FLOAT_EQ(rupture_velocity_factor(p, 17.5f), (1.0f - 0.25f) * 0.8f);  // halfway down the deep taper
}

TEST(PathDuration, InterpolatesAndExtrapolates) {
  const auto table = path_duration_table(PathDurationModel::code11);
  EXPECT_EQ(path_duration(table, 0.0f), 0.0f);  // on the first knot
  // Negative distances give the same value as the first knot.
  EXPECT_EQ(path_duration(table, -3.0f), 0.0f);
  EXPECT_TRUE(std::isnan(path_duration(table, std::nanf(""))));  // (R - 0) * 0 + 0
  EXPECT_FLOAT_EQ(path_duration(table, 7.0f), 2.4f);
  EXPECT_FLOAT_EQ(path_duration(table, 85.0f), 8.4f + 40.0f * 0.03125f);        // between 45 and 125 km
  // The slope of the last segment carries on beyond the last knot at 270 km.
  EXPECT_FLOAT_EQ(path_duration(table, 370.0f), 34.2f + 100.0f * 0.17684212f);  // past the last knot
  EXPECT_FLOAT_EQ(path_duration(path_duration_table(PathDurationModel::code2), 50.0f), 5.0f);
  // An empty table gives 0 at any distance.
  EXPECT_EQ(path_duration({}, 50.0f), 0.0f);
}

TEST(SubfaultDuration, SourceAndPathTerms) {
  // fc0 = r0 fc_coef vs / (pi dl); T_src = sqrt(B) / fc0; T = (path + T_src) * 2.12
  const float pi_dl = kPi * 2.0f;
  // With these numbers fc0 = 7 / (2 pi), about 1.114, so T_src = 2 / fc0, about 1.795, and T = (3
  // + 1.795) * 2.12, about 10.17.
  const float fc0 = ((0.8f * 2.5f) * 3.5f) / pi_dl;
  EXPECT_EQ(subfault_duration(3.0f, 0.8f, 2.5f, 3.5f, pi_dl, 4.0f), (3.0f + (1.0f / fc0) * 2.0f) * 2.12f);
}

TEST(SubfaultAt, GridMessage) {
  SegmentGeometry seg;
  seg.n_along = 3;
  seg.n_down = 2;
  seg.subfaults.resize(6);
  seg.subfaults[5].slip = 7.0f;
  // Indices are 1-based, along then down, so (3, 2) maps to flat index (2 - 1) * 3 + (3 - 1) = 5.
  EXPECT_EQ(subfault_at(seg, 3, 2).slip, 7.0f);
  // These cover one index past the column count, one past the row count, and a zero index below
  // the 1-based start.
  for (auto [i, j] : {std::pair<uint64_t, uint64_t>{4, 1}, {1, 3}, {0, 1}}) {
    try {
      subfault_at(seg, i, j);
      ADD_FAILURE() << "no error for " << i << "," << j;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.what(), "subfault (" + std::to_string(i) + "," + std::to_string(j) + ") is outside the 3x2 grid");
    }
  }
}

// ---------------------------------------------------------------- ray terms

TEST(TracedTakeoff, GrazingAndParity) {
  // 0.25 * 4 = 1 sits on the edge of asin's domain; a larger product is clamped to pi/2 in the
  // next case.
  EXPECT_EQ(traced_takeoff(0.25f, 4.0f, 2), 1.5707964f);  // p v = 1 exactly: asin(1)
  EXPECT_EQ(traced_takeoff(0.26f, 4.0f, 2), 1.5707964f);  // above 1: pi/2
  EXPECT_EQ(traced_takeoff(0.26f, 4.0f, 1), kPi - 1.5707964f);
  EXPECT_EQ(traced_takeoff(0.1f, 3.0f, 2), std::asin(0.1f * 3.0f));
  // Odd ray codes give pi minus the angle and even codes give the angle itself, as codes 1 to 4
  // show.
  EXPECT_EQ(traced_takeoff(0.1f, 3.0f, 1), kPi - std::asin(0.1f * 3.0f));
  EXPECT_EQ(traced_takeoff(0.1f, 3.0f, 3), kPi - std::asin(0.1f * 3.0f));
  EXPECT_EQ(traced_takeoff(0.1f, 3.0f, 4), std::asin(0.1f * 3.0f));
}

TEST(SummationWindow, Cases) {
  struct Case {
    int32_t start;
    uint64_t n, n_time;
    SummationWindow want;
  };
  // For a 1-based start s, record samples begin at s - 1 and series samples at max(0, 1 - s), and
  // the count is the smaller remainder; for start 95 that is min(8, 100 - 94) = 6.
  const Case cases[] = {
      {1, 8, 100, {0, 0, 8}},        // a start of 1 lands on record sample 0
      {95, 8, 100, {94, 0, 6}},      // cut at the end of the record
      {100, 8, 100, {99, 0, 1}},     // start = n_time: one sample
      {-3, 8, 100, {0, 4, 4}},       // early start: series samples 1 - start onward
      {-7, 8, 100, {0, 8, 0}},       // 1 - start >= n: nothing (count 0)
      {-20, 8, 100, {0, 0, 0}},
      {5, 8, 0, {0, 0, 0}},          // empty record
  };
  for (const Case& c : cases) {
    const SummationWindow w = summation_window(c.start, c.n, c.n_time);
    EXPECT_EQ(w.count, c.want.count) << c.start;
    // The start positions are compared only for a nonempty window, since the empty cases leave
    // them unspecified.
    if (w.count > 0) {
      EXPECT_EQ(w.first_record_sample, c.want.first_record_sample) << c.start;
      EXPECT_EQ(w.first_series_sample, c.want.first_series_sample) << c.start;
    }
  }
}

TEST(RayTransformLength, ShorterOfDurationAndRemainingRecord) {
  // The expectations show the length being rounded up from twice the shorter sample count: 1000
  // becomes 1024, and 2 * 101 = 202 becomes 224.
  EXPECT_EQ(ray_transform_length(5.0f, 0.01f, 10, 10000), 1024u);  // 2 T / dt = 1000
  EXPECT_EQ(ray_transform_length(5.0f, 0.01f, 9900, 10000), 224u); // 2 * 101 remaining
  EXPECT_EQ(ray_transform_length(5.0f, 0.01f, 10000, 10000), 2u);
  // A NaN duration falls to the smallest length, 2.
  EXPECT_EQ(ray_transform_length(std::nanf(""), 0.01f, 10, 10000), 2u);
  EXPECT_EQ(ray_transform_length(5.0f, 0.01f, -500, 100), 224u);   // s1 = 1: 2 * 100 remaining
}

// ---------------------------------------------------------------- whole station

TEST(SimulateStation, ProducesAFiniteNonZeroRecord) {
  const SimulationState st = small_state();
  const StationRecord r = simulate_station(st, kStation, 42);
  ASSERT_EQ(r.n_time, 600u);
  ASSERT_EQ(r.samples.size(), 1800u);
  for (float x : r.samples) ASSERT_TRUE(std::isfinite(x));
  for (int c = 0; c < 3; ++c) {
    float peak = 0;
    // The samples are stored by component, so component c's sample k sits at c * n_time + k.
    for (uint64_t k = 0; k < r.n_time; ++k) peak = std::max(peak, std::abs(r.samples[c * r.n_time + k]));
    EXPECT_GT(peak, 1.0f) << "component " << c;
  }
}

TEST(SimulateStation, DeterministicPerSeed) {
  const SimulationState st = small_state();
  const StationRecord a = simulate_station(st, kStation, 7);
  const StationRecord b = simulate_station(st, kStation, 7);
  const StationRecord c = simulate_station(st, kStation, 8);
  EXPECT_EQ(a.samples, b.samples);
  // A different seed has to change the record, which shows the seed reaches the noise.
  EXPECT_NE(a.samples, c.samples);
}

TEST(SimulateStation, EmptyRaysetAndEmptyRecord) {
  EXPECT_TRUE(all_zero(simulate_station(small_state({}), kStation, 1)));
  SimulationState st = small_state();
  st.n_time = 0;
  st.dt = 0.0f;  // duration 0 and dt 0 prepare n_time = 0; no segment length is sized from dt
  const StationRecord r = simulate_station(st, kStation, 1);
  EXPECT_EQ(r.n_time, 0u);
  EXPECT_TRUE(r.samples.empty());
}

TEST(SimulateStation, WeightThreshold) {
  // Weights below 0.001 are skipped, 0.001 itself is included; a skipped
  // subfault leaves every other contribution exactly as it was.
  SimulationState st = small_state();
  // Each call copies the state and changes the weight of subfault 4 in segment 0 only.
  auto with_weight = [&](float w) {
    SimulationState s = st;
    s.moment_weights[s.subfault_offset[0] + 4] = w;
    return simulate_station(s, kStation, 3).samples;
  };
  // Weight 0 is compared as well because it is also skipped, so exact equality isolates the
  // threshold itself.
  EXPECT_EQ(with_weight(0.0009999f), with_weight(0.0f));
  EXPECT_NE(with_weight(0.001f), with_weight(0.0f));
}

TEST(SimulateStation, StreamModesDiffer) {
  const SimulationState st = small_state();
  // With the variable unset, the default stream is the one named pcg here.
  const auto pcg = simulate_station(st, kStation, 5).samples;
  std::vector<float> fixture, fixture_again;
  {
    ScopedEnv env("");
    fixture = simulate_station(st, kStation, 5).samples;
    fixture_again = simulate_station(st, kStation, 5).samples;
  }
  EXPECT_NE(pcg, fixture);
  EXPECT_EQ(fixture, fixture_again);
}

TEST(SimulateStation, RepeatedRayTypesDrawFromTheirOwnStreams) {
  // The same type twice gives two different noise realisations: the record is
  // not simply twice the single-ray record.
  const auto once = simulate_station(small_state({1}), kStation, 9).samples;
  const auto twice = simulate_station(small_state({1, 1}), kStation, 9).samples;
  bool differs_from_double = false;
  // The check is exact and per sample; a single differing sample is enough.
  for (size_t i = 0; i < once.size(); ++i) differs_from_double |= twice[i] != 2.0f * once[i];
  EXPECT_TRUE(differs_from_double);
}

TEST(SimulateStation, NegativeRayTypeIsAnInternalError) {
  // A negative code anywhere in the rayset throws, even when a valid code comes first.
  EXPECT_THROW(simulate_station(small_state({1, -2}), kStation, 1), InternalError);
}

TEST(SimulateStation, PerSubfaultArraysMustCoverTheGrid) {
  // A segment's slice of the flat arrays that does not match its grid would be
  // read past its end.
  const SimulationState good = small_state();
  // Captureless lambdas turn into plain function pointers; each one damages one per-subfault array
  // or the offsets on its own copy of the good state.
  void (*const breaks[])(SimulationState&) = {
      [](SimulationState& s) { s.moment_weights.pop_back(); },
      [](SimulationState& s) { s.moment_ratio.pop_back(); },
      [](SimulationState& s) { s.subfault_offset.back() = 5; },
      [](SimulationState& s) { s.subfault_offset.pop_back(); },
  };
  for (const auto broken : breaks) {
    SimulationState s = good;
    broken(s);
    EXPECT_THROW(simulate_station(s, kStation, 1), InternalError);
  }
}

TEST(SimulateStation, StraightRayOnly) {
  // Ray type 0 on its own still gives a nonzero record.
  const StationRecord r = simulate_station(small_state({0}), kStation, 11);
  EXPECT_FALSE(all_zero(r));
}

// ---------------------------------------------------------------- batches

struct BatchInputs {
  std::vector<float> lat{34.1f, 34.3f, 33.9f}, lon{-117.9f, -118.2f, -118.0f}, kappa{0.04f, 0.03f, 0.05f},
      q{0.6f, 0.7f, 0.5f};
  std::vector<uint64_t> seed{5, 6, 7};
  // The requests take latitude before longitude and the seed before kappa, whereas StationRequest
  // takes longitude first.
  StationRequests requests() const { return {lat, lon, seed, kappa, q}; }
  // This serves as the reference: a single-station run with the i-th inputs, against which the
  // batch rows are checked.
  StationRecord station(const SimulationState& st, uint64_t i, StreamMode mode) const {
    return simulate_station(st, StationRequest{lon[i], lat[i], kappa[i], q[i]}, seed[i], mode);
  }
};

TEST(SimulateStations, RowsAreTheStationRecordsInEitherMode) {
  const SimulationState st = small_state();
  const BatchInputs in;
  for (StreamMode mode : {StreamMode::pcg32, StreamMode::fixture}) {
    // The output holds 3 components x 3 stations x n_time samples, filled with -1 so any row left
    // unwritten would fail the comparison.
    std::vector<float> out(3 * 3 * st.n_time, -1.0f);
    std::atomic<uint64_t> progress{0};
    BatchControl control;
    control.progress = &progress;
    EXPECT_EQ(simulate_stations(st, in.requests(), mode, out, control), BatchStatus::completed);
    // progress counts finished stations, one for each of the three.
    EXPECT_EQ(progress.load(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
      const StationRecord r = in.station(st, i, mode);
      for (uint64_t c = 0; c < 3; ++c) {
        // The rows are ordered by component and then by station: component 1 of station 2 starts
        // at (1 * 3 + 2) * 600 = 3000.
        const std::vector<float> row(out.begin() + (c * 3 + i) * st.n_time, out.begin() + (c * 3 + i + 1) * st.n_time);
        EXPECT_EQ(row, std::vector<float>(r.samples.begin() + c * st.n_time, r.samples.begin() + (c + 1) * st.n_time))
            << "station " << i << " component " << c;
      }
    }
  }
  // The mode argument decides, not the environment.
  ScopedEnv env("");
  std::vector<float> out(3 * 3 * st.n_time);
  simulate_stations(st, in.requests(), StreamMode::pcg32, out);
  // Only component 0 of station 0 is compared, and it matches the pcg32 single-station record even
  // with the variable set.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + st.n_time, in.station(st, 0, StreamMode::pcg32).samples.begin()));
}

TEST(SimulateStations, StopsBetweenStations) {
  const SimulationState st = small_state();
  const BatchInputs in;
  // Cancelled before it starts: nothing is written.
  std::atomic<bool> cancel{true};
  std::vector<float> out(3 * 3 * st.n_time, 0.0f);
  BatchControl control;
  control.cancel = &cancel;
  EXPECT_EQ(simulate_stations(st, in.requests(), StreamMode::pcg32, out, control), BatchStatus::stopped);
  // The output is all zeros, so a cancel flag already set when the batch starts leaves every row
  // unwritten.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));

  // A poll that says stop before the third station: two whole stations, one untouched.
  std::atomic<uint64_t> progress{0};
  BatchControl polled;
  polled.progress = &progress;
  // A true return lets the batch go on; the poll runs before each station, so it returns false
  // once two stations have finished.
  polled.poll = [](void* p) noexcept { return static_cast<std::atomic<uint64_t>*>(p)->load() < 2; };
  polled.poll_context = &progress;
  EXPECT_EQ(simulate_stations(st, in.requests(), StreamMode::pcg32, out, polled), BatchStatus::stopped);
  EXPECT_EQ(progress.load(), 2u);
  for (uint64_t c = 0; c < 3; ++c) {
    const auto row = [&](uint64_t i) { return out.begin() + (c * 3 + i) * st.n_time; };
    // Station 1 is checked as written, while station 2 keeps the zeros left by the cancelled run
    // above.
    EXPECT_TRUE(std::equal(row(1), row(2), in.station(st, 1, StreamMode::pcg32).samples.begin() + c * st.n_time));
    EXPECT_TRUE(std::all_of(row(2), row(3), [](float x) { return x == 0.0f; }));
  }
}

TEST(SimulateStations, MismatchedShapesAreInternalErrors) {
  const SimulationState st = small_state();
  BatchInputs in;
  std::vector<float> out(3 * 3 * st.n_time);
  // This buffer holds rows for two stations, one short of the three requests.
  std::vector<float> short_out(3 * 2 * st.n_time);
  EXPECT_THROW(simulate_stations(st, in.requests(), StreamMode::pcg32, short_out), InternalError);
  // With two kappa values and three of everything else, the request arrays disagree in length.
  in.kappa.pop_back();
  EXPECT_THROW(simulate_stations(st, in.requests(), StreamMode::pcg32, out), InternalError);
}

TEST(SimulateStations, ThreadsSharingOneStateMatchTheSerialRun) {
  // Four threads run batches of the same stations on one prepared state at once
  // (the race detector build runs this too); each must equal the serial batch.
  const SimulationState st = small_state();
  const BatchInputs in;
  std::vector<float> serial(3 * 3 * st.n_time);
  simulate_stations(st, in.requests(), StreamMode::pcg32, serial);
  // Each thread gets its own output vector; outs is never resized afterwards, so the references
  // the threads capture stay valid.
  std::vector<std::vector<float>> outs(4, std::vector<float>(serial.size()));
  std::vector<std::thread> threads;
  for (auto& out : outs) {
    threads.emplace_back([&st, &in, &out] { simulate_stations(st, in.requests(), StreamMode::pcg32, out); });
  }
  // All threads are joined before any output is compared, so no result is read while it is still
  // being written.
  for (auto& t : threads) t.join();
  for (const auto& out : outs) EXPECT_EQ(out, serial);
}
