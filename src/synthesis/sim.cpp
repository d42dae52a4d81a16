#include "sim.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "fft.hpp"
#include "geom.hpp"
#include "ray.hpp"
#include "stoc.hpp"
#include "synthesis.hpp"
#include "terms.hpp"

namespace brontide {

namespace {

constexpr float kWeightThreshold = 0.001f;
constexpr float kRuptureVelocityCap = 1.4f;

// What every segment of one station reads: the prepared state, the station's
// terms and its working set.
struct Station {
  const SimulationState& state;
  StreamMode mode;
  float latitude_deg, longitude_deg;
  StationTerms terms;  // kappa and the station's uniforms
  RuptureVelocityProfile profile;
  float pi_dl;  // pi * dl, formed once per station
  bool has_straight_ray;
  SpectrumPlanCache& plans;
  std::span<float> record;  // 3 * n_time
};

// One segment of the station: its grid, its arrays and its seed.
struct Segment {
  const SegmentGeometry& geometry;
  const SegmentMechanism& mechanism;
  SegmentSubfaults subfaults;
  GeometryGrid grid;
  std::vector<float> durations;  // T_sub per subfault, row-major
  uint64_t seed;
};

// A subfault that survived its weight and onset tests.
struct SubfaultSource {
  SubfaultTerms terms;
  int32_t rupture_delay;  // samples
};

// A ray's path terms and its arrival time relative to the subfault's rupture, s.
struct RayArrival {
  RayTerms terms;
  float arrival_s;
};

// Duration pass: T_sub of every subfault, unperturbed, rows outer, into
// seg.durations. Returns the largest, starting from 0 (a NaN never wins).
float duration_pass(const Station& station, Segment& seg) {
  const SimulationState& st = station.state;
  const SegmentGeometry& g0 = seg.geometry;
  float t_max = 0.0f;
  for (uint64_t row = 0; row < g0.n_down; ++row) {
    for (uint64_t col = 0; col < g0.n_along; ++col) {
      const uint64_t i = row * g0.n_along + col;
      const SubfaultGeometry& g = geometry_at(seg.grid, col + 1, row + 1);
      const uint64_t k = source_layer(g.depth_km, st.layers);
      const float vs_k = static_cast<float>(st.layers[k].vs);
      const float r0 = rupture_velocity_factor(station.profile, g.depth_km);
      const float t = subfault_duration(path_duration(st.path_duration, g.distance_km), r0, seg.mechanism.fc_coef,
                                        vs_k, station.pi_dl, seg.subfaults.moment_ratio[i]);
      seg.durations[i] = t;
      if (t > t_max) t_max = t;
    }
  }
  return t_max;
}

// The segment length N covers twice the longest subfault duration. No ray is
// longer than the fast length of twice the record either, so the buffers stop
// there; plans are built when a ray first asks for its length.
uint64_t segment_buffer_length(const SimulationState& st, float t_max) {
  const uint64_t segment_length = fast_length(to_u64_sat(std::trunc(2.0f * t_max / st.dt)));
  return std::min(segment_length, fast_length(2 * st.n_time));
}

// The subfault's source terms, drawing the rupture-velocity perturbation from
// its stream; nothing when its earliest arrival is after the record.
std::optional<SubfaultSource> subfault_source(const Station& station, const Segment& seg, uint64_t i,
                                              const Subfault& cell, const SubfaultGeometry& g, RandomStream& stream) {
  const SimulationState& st = station.state;
  const uint64_t layer = source_layer(g.depth_km, st.layers);
  const float vs_k = static_cast<float>(st.layers[layer].vs);
  const float rho_k = static_cast<float>(st.layers[layer].density);
  float r = rupture_velocity_factor(station.profile, g.depth_km);
  if (st.rupture_velocity_sigma > 0.0f) {
    const float z = normal_f32(stream);
    r = r * std::exp(z * st.rupture_velocity_sigma);
    r = std::isnan(r) ? kRuptureVelocityCap : std::min(r, kRuptureVelocityCap);
  }
  const float fc = (((r * seg.mechanism.fc_coef) * vs_k) / st.dl) / kPi;
  const float duration_s = seg.durations[i];
  const SubfaultScaling scaling{seg.subfaults.subevent_moment[i], seg.subfaults.moment_ratio[i]};
  const int32_t rupture_delay = to_i32_sat(std::trunc(cell.rupture_time_s / st.dt));

  float t0 = g.distance_km / st.vs_max - st.window_epsilon * duration_s;
  if (station.has_straight_ray) t0 = std::fmin(t0, straight_ray_time(g.distance_km));
  const int32_t onset = to_i32_sat(std::trunc(t0 / st.dt));
  const int32_t first = checked_add(onset, rupture_delay);
  if (first > 0 && static_cast<uint64_t>(first) > st.n_time) return std::nullopt;
  return SubfaultSource{{seg.mechanism, g.azimuth_rad, layer, vs_k, rho_k, fc, duration_s, scaling}, rupture_delay};
}

// Path length, t* and take-off angle of ray type `type`: fixed for the straight
// ray, traced through the crust for the others.
RayArrival ray_arrival(const SimulationState& st, const SubfaultGeometry& g, const SubfaultTerms& sub, int32_t type,
                       RayPath& scratch) {
  if (type == 0) {
    return {{g.distance_km, g.distance_km / (sub.vs_k * kStraightRayQ), g.straight_takeoff_rad},
            straight_ray_time(g.distance_km)};
  }
  const RayResult traced = trace_ray(scratch, st.layers, g.depth_km, g.epicentral_km, type, WaveType::S);
  return {{traced.path_length, traced.t_star, traced_takeoff(traced.ray_parameter, sub.vs_k, type)},
          traced.travel_time - st.window_epsilon * sub.duration_s};
}

// Summation: record[c][s1 - 1 + m] = record[c][s1 - 1 + m] + w * series[c][o + m],
// a rounded f32 multiply, then a rounded f32 add. The rays reach the record one
// after another in the pipeline's order (segments, subfaults column by column,
// rays in rayset order); floating-point addition does not associate, so that
// order is the one ordering that fixes the output bits. The samples of one ray
// are independent of each other and may be added in any order or in vector
// lanes; the order in which the rays reach a sample may not change.
void add_to_record(std::span<float> record, uint64_t n_time, float w, const SegmentBuffers& buf,
                   const SummationWindow& window) {
  for (int c = 0; c < 3; ++c) {
    float* out = record.data() + c * n_time + window.first_record_sample;
    const float* series = buf.series.data() + c * buf.length + window.first_series_sample;
    for (int32_t m = 0; m < window.count; ++m) out[m] = out[m] + w * series[m];
  }
}

// One ray of a subfault: its terms, its window in the record, its synthesis and
// its sum into the record. `in` holds the station and subfault terms.
void simulate_ray(const Station& station, const SubfaultGeometry& g, int32_t rupture_delay, float w, int32_t type,
                  uint64_t seed, RayInputs& in, SegmentBuffers& buf) {
  const SimulationState& st = station.state;
  const RayArrival ray = ray_arrival(st, g, in, type, buf.ray_path);
  const int32_t start = checked_add(to_i32_sat(std::trunc(ray.arrival_s / st.dt)), rupture_delay);
  if (start > 0 && static_cast<uint64_t>(start) > st.n_time) return;

  const uint64_t n = ray_transform_length(in.duration_s, st.dt, start, st.n_time);
  const SpectrumPlan& plan = plan_for(station.plans, n);
  const SummationWindow window = summation_window(start, n, st.n_time);
  if (window.count == 0) return;

  static_cast<RayTerms&>(in) = ray.terms;
  RandomStream stream = child_stream(seed, station.mode);
  synthesize_ray(st, in, buf, plan, stream);
  add_to_record(station.record, st.n_time, w, buf, window);
}

// One subfault: weight test, source terms, then every ray of the rayset.
void simulate_subfault(const Station& station, const Segment& seg, uint64_t col, uint64_t row, SegmentBuffers& buf) {
  const uint64_t i = row * seg.geometry.n_along + col;
  const uint64_t sub_seed = subfault_seed(seg.seed, i);
  RandomStream stream = child_stream(sub_seed, station.mode);
  const float w = seg.subfaults.moment_weights[i];
  if (w < kWeightThreshold) return;  // a NaN weight is not skipped

  const Subfault& cell = subfault_at(seg.geometry, col + 1, row + 1);
  const SubfaultGeometry& g = geometry_at(seg.grid, col + 1, row + 1);
  const std::optional<SubfaultSource> source = subfault_source(station, seg, i, cell, g, stream);
  if (!source) return;

  RayInputs in{station.terms, source->terms, RayTerms{}};
  const std::vector<int32_t>& rayset = station.state.rayset;
  for (size_t r = 0; r < rayset.size(); ++r) {
    simulate_ray(station, g, source->rupture_delay, w, rayset[r], ray_seed(sub_seed, r), in, buf);
  }
}

// One segment: its geometry grid, the duration pass that sizes its buffers, then
// the subfaults column by column, rows inner.
void simulate_segment(const Station& station, uint64_t s, uint64_t station_seed) {
  const SimulationState& st = station.state;
  const SegmentGeometry& geometry = st.segments.at(s);
  const uint64_t count = geometry.n_along * geometry.n_down;
  require(geometry.subfaults.size() == count, "per-segment arrays do not match the subfault grid");
  require(!st.layers.empty(), "empty layer list");

  Segment seg{geometry,
              st.segment_mechanisms.at(s),
              segment_subfaults(st, s),
              subfault_geometry(geometry, station.latitude_deg, station.longitude_deg),
              std::vector<float>(count),
              segment_seed(station_seed, s)};
  const float t_max = duration_pass(station, seg);
  SegmentBuffers buf(segment_buffer_length(st, t_max));

  for (uint64_t col = 0; col < geometry.n_along; ++col) {
    for (uint64_t row = 0; row < geometry.n_down; ++row) simulate_subfault(station, seg, col, row, buf);
  }
}

}  // namespace

StationRecord simulate_station(const SimulationState& state, const StationRequest& request, uint64_t station_seed,
                               StreamMode mode) {
  require(state.n_time <= static_cast<uint64_t>(INT32_MAX), "the record is longer than the sample index range");
  StationRecord record;
  record.n_time = state.n_time;
  record.samples.assign(3 * state.n_time, 0.0f);

  RandomStream station_stream = child_stream(station_seed, mode);
  std::vector<float> u(state.perturbation_count), v(state.perturbation_count);
  for (float& x : u) x = uniform_f32(station_stream);
  for (float& x : v) x = uniform_f32(station_stream);
  // A record without samples needs no work: every ray's window would be empty.
  if (state.n_time == 0) return record;

  SpectrumPlanCache plans =
      make_plan_cache(state.dt, request.q_frequency_exponent, state.window_epsilon, state.window_eta);
  const Station station{state,
                        station_stream.mode,
                        request.latitude_deg,
                        request.longitude_deg,
                        StationTerms{request.kappa_s, u, v},
                        rupture_velocity_profile(state),
                        kPi * state.dl,
                        std::find(state.rayset.begin(), state.rayset.end(), 0) != state.rayset.end(),
                        plans,
                        record.samples};
  for (uint64_t s = 0; s < state.segments.size(); ++s) simulate_segment(station, s, station_seed);
  return record;
}

StationRecord simulate_station(const SimulationState& state, const StationRequest& request, uint64_t station_seed) {
  return simulate_station(state, request, station_seed, environment_stream_mode());
}

}  // namespace brontide
