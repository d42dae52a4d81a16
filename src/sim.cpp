#include "sim.hpp"

#include <algorithm>
#include <array>
#include <complex>

#include "fft.hpp"
#include "geom.hpp"
#include "radiation.hpp"
#include "ray.hpp"
#include "rng.hpp"
#include "site.hpp"
#include "stoc.hpp"

#include <cmath>

namespace brontide {

// ---------------------------------------------------------------- configuration

std::optional<PathDurationModel> path_duration_model_from_code(int32_t v) {
  if (v <= 0) return PathDurationModel::code0;
  switch (v) {
    case 1:
      return PathDurationModel::code1;
    case 2:
      return PathDurationModel::code2;
    case 11:
      return PathDurationModel::code11;
    case 12:
      return PathDurationModel::code12;
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------- prepared state

namespace {

struct DurationPoint {
  float distance_km;
  float duration_s;
};

// Piecewise-linear table through the points; the last knot keeps the slope of
// the segment before it, so the function continues in a straight line.
std::vector<PathDurationKnot> table_through(std::span<const DurationPoint> points) {
  std::vector<PathDurationKnot> knots;
  knots.reserve(points.size());
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const float slope = (points[i + 1].duration_s - points[i].duration_s) /
                        (points[i + 1].distance_km - points[i].distance_km);
    knots.push_back(PathDurationKnot{points[i].distance_km, points[i].duration_s, slope});
  }
  require(!knots.empty(), "path-duration table needs two points");
  knots.push_back(PathDurationKnot{points.back().distance_km, points.back().duration_s, knots.back().slope_s_per_km});
  return knots;
}

constexpr DurationPoint kPathDuration11[] = {{0.0f, 0.0f},   {7.0f, 2.4f},    {45.0f, 8.4f},
                                             {125.0f, 10.9f}, {175.0f, 17.4f}, {270.0f, 34.2f}};
constexpr DurationPoint kPathDuration12[] = {{0.0f, 0.0f},    {15.0f, 2.6f},   {35.0f, 17.5f},  {50.0f, 25.1f},
                                             {125.0f, 25.1f}, {200.0f, 28.5f}, {392.0f, 46.0f}, {600.0f, 69.1f}};

constexpr std::array<float, kSiteKnotCount> kSiteKnotFrequenciesHz = {
    0.01f, 0.02f, 0.03f, 0.05f, 0.07f, 0.1f, 0.2f, 0.3f, 0.5f, 0.7f,
    1.0f,  2.0f,  3.0f,  5.0f,  7.0f,  10.0f, 20.0f, 30.0f, 50.0f, 70.0f};

}  // namespace

std::vector<PathDurationKnot> path_duration_table(PathDurationModel model) {
  switch (model) {
    case PathDurationModel::code0:
      return {PathDurationKnot{0.0f, 0.0f, 0.063f}};
    case PathDurationModel::code1:
      return {PathDurationKnot{0.0f, 0.0f, 0.07f}};
    case PathDurationModel::code2:
      return {PathDurationKnot{0.0f, 0.0f, 0.1f}};
    case PathDurationModel::code11:
      return table_through(kPathDuration11);
    case PathDurationModel::code12:
      return table_through(kPathDuration12);
  }
  internal_error("unknown path-duration model");
}

uint64_t record_length(float duration_s, float dt) { return to_u64_sat(std::trunc(duration_s / dt)); }

Expected<SimulationState> prepare_simulation(const HfConfig& config, const SlipModelData& slip_model,
                                             std::span<const Layer> truncated_layers) {
  using Result = Expected<SimulationState>;
  SimulationState st;

  for (size_t i = 0; i < kSiteKnotCount; ++i) st.site_knot_logs[i] = std::log(kSiteKnotFrequenciesHz[i]);
  st.site_knot_count = kSiteKnotCount;

  st.segments = slip_model.segments;
  std::vector<Layer> layers(truncated_layers.begin(), truncated_layers.end());

  // Nothing else is computed for a slip model whose segments are diced differently.
  if (auto error = check_dicing(st.segments)) return Result::failure(std::move(*error));

  st.path_duration = path_duration_table(config.path.path_duration_model);
  layers = insert_air_layer(std::move(layers));
  st.dl = subfault_size(st.segments);

  const TaperDepths taper = deep_taper_depths(slip_model.max_hypocentre_depth_km);
  st.deep_taper_top_km = taper.top_km;
  st.deep_taper_bottom_km = taper.bottom_km;

  MomentWeights weights = moment_weights(st.segments, layers);
  // Without an active subfault the normalisation is 0/0: every weight would be
  // NaN and every record NaN, so the model is rejected here instead.
  if (weights.n_active == 0) {
    return Result::failure(
        "the slip model has no active subfault: every subfault moment is at most 0.001, so nothing would radiate");
  }
  st.moment_weights = std::move(weights.weights);
  st.moment_scaling = moment_scaling(st.segments, st.dl, weights.raw_sum, weights.n_active);

  st.n_time = record_length(config.record.duration_s, config.record.dt);

  st.layers = widen_layers(layers);
  st.vs_max = vs_max(st.layers);

  st.segment_mechanisms.reserve(st.segments.size());
  for (const SegmentGeometry& seg : st.segments) {
    st.segment_mechanisms.push_back(segment_mechanism(seg, config.source.corner_frequency_constant,
                                                      config.source.corner_frequency_alpha));
  }

  st.rayset = config.path.rayset;
  st.fmax_hz = config.site.fmax_hz;
  st.dt = config.record.dt;
  st.rupture_velocity_fraction = config.source.rupture_velocity_fraction;
  st.rupture_velocity_shallow = config.source.rupture_velocity_shallow;
  st.rupture_velocity_deep = config.source.rupture_velocity_deep;
  st.rupture_velocity_sigma = config.source.rupture_velocity_sigma;
  st.perturbation_count = 1000;
  st.window_epsilon = 0.2f;
  st.window_eta = 0.05f;
  st.shallow_taper_top_km = 5.0f;
  st.shallow_taper_bottom_km = 8.0f;
  return st;
}

// ---------------------------------------------------------------- station pipeline

namespace {

constexpr float kWeightThreshold = 0.001f;
constexpr float kDurationFactor = 2.12f;
constexpr float kRuptureVelocityCap = 1.4f;
constexpr float kStraightRaySpeed = 3.7f;      // type 0: t = R * 0.7 / 3.7
constexpr float kStraightRayFactor = 0.7f;
constexpr float kStraightRayQ = 150.0f;
constexpr float kVerticalFmaxCap = 15.0f;

float straight_ray_time(float distance_km) { return distance_km * kStraightRayFactor / kStraightRaySpeed; }

}  // namespace

RuptureVelocityProfile rupture_velocity_profile(const SimulationState& st) {
  RuptureVelocityProfile p{};
  p.fraction = st.rupture_velocity_fraction;
  p.shallow = st.rupture_velocity_shallow;
  p.deep = st.rupture_velocity_deep;
  p.z1 = st.shallow_taper_top_km;
  p.z2 = st.shallow_taper_bottom_km;
  p.z3 = st.deep_taper_top_km;
  p.z4 = st.deep_taper_bottom_km;
  p.f_times_s = p.fraction * p.shallow;
  p.f_times_d = p.fraction * p.deep;
  p.one_minus_s = 1.0f - p.shallow;
  p.z2_minus_z1 = p.z2 - p.z1;
  p.d_minus_one = p.deep - 1.0f;
  p.z4_minus_z3 = p.z4 - p.z3;
  return p;
}

float rupture_velocity_factor(const RuptureVelocityProfile& p, float d) {
  float a;
  if (d >= p.z2) {
    a = p.fraction;
  } else if (d < p.z1 || std::isnan(d)) {
    a = p.f_times_s;
  } else {
    a = ((d - p.z1) * p.one_minus_s / p.z2_minus_z1 + p.shallow) * p.fraction;
  }
  if (d >= p.z4) return p.f_times_d;
  if (d < p.z3 || std::isnan(d)) return a;
  return ((d - p.z3) * p.d_minus_one / p.z4_minus_z3 + 1.0f) * p.fraction;
}

float path_duration(std::span<const PathDurationKnot> table, float r) {
  float x = 0.0f, y = 0.0f, s = 0.0f;
  if (!table.empty() && !(r <= table[0].distance_km) && !std::isnan(r)) {
    const PathDurationKnot* knot = &table.back();
    for (size_t k = 0; k < table.size(); ++k) {
      if (r <= table[k].distance_km) {
        knot = &table[k - 1];  // k >= 1: r is beyond the first knot
        break;
      }
    }
    x = knot->distance_km;
    y = knot->duration_s;
    s = knot->slope_s_per_km;
  }
  return (r - x) * s + y;
}

float subfault_duration(float path_duration_s, float r0, float fc_coef, float vs_k, float pi_dl, float moment_ratio) {
  const float fc0 = ((r0 * fc_coef) * vs_k) / pi_dl;
  const float t_src = (1.0f / fc0) * std::sqrt(moment_ratio);
  return (path_duration_s + t_src) * kDurationFactor;
}

const Subfault& subfault_at(const SegmentGeometry& segment, uint64_t i, uint64_t j) {
  const uint64_t index = grid_index(i, j, segment.n_along, segment.n_down);
  require(index < segment.subfaults.size(), "subfault list shorter than its grid");
  return segment.subfaults[index];
}

float traced_takeoff(float ray_parameter, float vs_k, int32_t ray_type) {
  const float pv = ray_parameter * vs_k;
  float takeoff = pv > 1.0f ? kHalfPi : std::asin(pv);
  if (ray_type % 2 == 1) takeoff = kPi - takeoff;
  return takeoff;
}

uint64_t ray_transform_length(float t_sub, float dt, int32_t start, uint64_t n_time) {
  const int32_t s1 = std::max(start, int32_t{1});
  const int64_t remaining = static_cast<int64_t>(n_time) - s1 + 1;
  const uint64_t a = fast_length(to_u64_sat(std::trunc((t_sub + t_sub) / dt)));
  const uint64_t b = fast_length(2 * static_cast<uint64_t>(std::max<int64_t>(remaining, 1)));
  return std::min(a, b);
}

SummationWindow summation_window(int32_t start, uint64_t n, uint64_t n_time) {
  const int32_t s1 = std::max(start, int32_t{1});
  // last = min(n_time, start + n - 1), all within the signed 32-bit index range.
  const int64_t reach = static_cast<int64_t>(start) + static_cast<int64_t>(n) - 1;
  const int64_t last64 = std::min(static_cast<int64_t>(n_time), reach);
  if (last64 < s1) return {0, 0, 0};
  require(last64 <= INT32_MAX, "sample index overflow");
  const int32_t last = static_cast<int32_t>(last64);
  return {s1 - 1, checked_sub(s1, start), last - s1 + 1};
}

SegmentBuffers::SegmentBuffers(uint64_t n)
    : spectra(3 * n), series(3 * n), coefficients(n / 2 + 1), workspace(make_workspace(n)),
      length(n) {}

void synthesize_ray(const SimulationState& st, const RayInputs& in, SegmentBuffers& buf, const SpectrumPlan& plan,
                    RandomStream& ray) {
  const uint64_t n = plan.n;
  const uint64_t k_bins = plan.bin_count;
  require(n <= buf.length, "a ray's transform is longer than its segment's buffers");
  const WindowParams window{st.dt, st.window_epsilon, st.window_eta, in.kappa_s};

  // The target is prepared for the horizontals and again for the vertical only
  // when its frequency limit differs (a NaN limit always differs).
  bool prepared = false;
  float prepared_fmax = 0.0f;
  for (int c = 0; c < 3; ++c) {
    const float fmax_c = c < 2 ? st.fmax_hz : std::fmin(st.fmax_hz, kVerticalFmaxCap);
    if (!prepared || !(fmax_c == prepared_fmax)) {
      const SourceSpectrumParams source{in.path_km, in.duration_s,   in.vs_k,   in.rho_k, in.fc, in.scaling.subevent_moment,
                                        in.scaling.moment_ratio, fmax_c, in.tstar_s};
      prepare(buf.workspace, plan, window, source);
      prepared = true;
      prepared_fmax = fmax_c;
    }
    if (c == 0) draw_component_noise(buf.workspace, plan, ray);
    shape_drawn_noise(buf.workspace, plan, c, buf.spectrum(c, n));
  }

  // The site gain of the source layer on this plan's bins: computed by the
  // segment's first ray of that layer and length, reused by the others.
  auto [entry, fresh] = buf.gains.try_emplace({in.layer, n});
  std::vector<float>& gain = entry->second;
  if (fresh) {
    quarter_wavelength_log_amplification(st.layers, in.layer, st.site_knot_logs, buf.site_knots);
    gain.resize(k_bins);
    interpolate_log_curve(plan.log_frequencies, st.site_knot_logs, buf.site_knots, gain);
  }
  for (int c = 0; c < 3; ++c) apply_gain(buf.spectrum(c, k_bins), gain);

  const std::span<float> coefficients(buf.coefficients.data(), k_bins);
  const SegmentMechanism& m = in.mechanism;
  for (int c = 0; c < 3; ++c) {
    if (c < 2) {
      const float component_angle = c == 0 ? -kHalfPi : 0.0f;
      horizontal_coefficients(m.strike_rad, m.dip_rad, m.rake_rad, in.azimuth_rad, in.takeoff_rad, component_angle,
                              plan.frequencies, st.perturbation_count, ray, coefficients);
    } else {
      radiation_coefficients(m.strike_rad, m.dip_rad, m.rake_rad, in.azimuth_rad, in.takeoff_rad, plan.frequencies,
                             in.u, in.v, st.perturbation_count, coefficients);
    }
    synthesize_component(buf.spectrum(c, k_bins), coefficients, plan.taper, buf.series_row(c, n));
  }
}

namespace {

struct StationContext {
  const SimulationState& state;
  const StationRequest& request;
  StreamMode mode;
  std::span<const float> u, v;
  SpectrumPlanCache& plans;
  std::span<float> record;  // 3 * n_time
};

void simulate_segment(const StationContext& ctx, uint64_t s, uint64_t station_seed) {
  const SimulationState& st = ctx.state;
  const SegmentGeometry& segment = st.segments[s];
  const SegmentMechanism& mech = st.segment_mechanisms.at(s);
  const std::vector<float>& weights = st.moment_weights.at(s);
  const std::vector<SubfaultScaling>& scaling = st.moment_scaling.at(s);
  const uint64_t count = segment.n_along * segment.n_down;
  require(weights.size() == count && scaling.size() == count && segment.subfaults.size() == count,
          "per-segment arrays do not match the subfault grid");
  require(!st.layers.empty(), "empty layer list");

  const GeometryGrid grid = subfault_geometry(segment, ctx.request.latitude_deg, ctx.request.longitude_deg);
  const RuptureVelocityProfile profile = rupture_velocity_profile(st);
  const float pi_dl = kPi * st.dl;

  // Duration pass: every subfault, unperturbed, rows outer.
  std::vector<float> durations(count);
  float t_max = 0.0f;
  for (uint64_t row = 0; row < segment.n_down; ++row) {
    for (uint64_t col = 0; col < segment.n_along; ++col) {
      const uint64_t i = row * segment.n_along + col;
      const SubfaultGeometry& g = geometry_at(grid, col + 1, row + 1);
      const uint64_t k = source_layer(g.depth_km, st.layers);
      const float vs_k = static_cast<float>(st.layers[k].vs);
      const float r0 = rupture_velocity_factor(profile, g.depth_km);
      const float t = subfault_duration(path_duration(st.path_duration, g.distance_km), r0, mech.fc_coef, vs_k, pi_dl,
                                        scaling[i].moment_ratio);
      durations[i] = t;
      if (t > t_max) t_max = t;
    }
  }
  // The segment length N covers twice the longest subfault duration. No ray is
  // longer than the fast length of twice the record either, so the buffers stop
  // there; plans are built when a ray first asks for its length.
  const uint64_t segment_length = fast_length(to_u64_sat(std::trunc(2.0f * t_max / st.dt)));
  SegmentBuffers buf(std::min(segment_length, fast_length(2 * st.n_time)));

  const uint64_t segment_seed = mix64(station_seed ^ (s * kGoldenGamma));
  const bool has_straight_ray = std::find(st.rayset.begin(), st.rayset.end(), 0) != st.rayset.end();
  const uint64_t n_time = st.n_time;

  for (uint64_t col = 0; col < segment.n_along; ++col) {
    for (uint64_t row = 0; row < segment.n_down; ++row) {
      const uint64_t i = row * segment.n_along + col;
      const uint64_t subfault_seed = mix64(segment_seed ^ i);
      RandomStream sub_stream = child_stream(subfault_seed, ctx.mode);
      const float w = weights[i];
      if (w < kWeightThreshold) continue;  // a NaN weight is not skipped

      const Subfault& cell = subfault_at(segment, col + 1, row + 1);
      const SubfaultGeometry& g = geometry_at(grid, col + 1, row + 1);
      RayInputs in{};
      in.mechanism = mech;
      in.azimuth_rad = g.azimuth_rad;
      in.kappa_s = ctx.request.kappa_s;
      in.u = ctx.u;
      in.v = ctx.v;
      in.layer = source_layer(g.depth_km, st.layers);
      in.vs_k = static_cast<float>(st.layers[in.layer].vs);
      in.rho_k = static_cast<float>(st.layers[in.layer].density);
      float r = rupture_velocity_factor(profile, g.depth_km);
      if (st.rupture_velocity_sigma > 0.0f) {
        const float z = normal_f32(sub_stream);
        r = r * std::exp(z * st.rupture_velocity_sigma);
        r = std::isnan(r) ? kRuptureVelocityCap : std::min(r, kRuptureVelocityCap);
      }
      in.fc = (((r * mech.fc_coef) * in.vs_k) / st.dl) / kPi;
      in.duration_s = durations[i];
      in.scaling = scaling[i];
      const int32_t rupture_delay = to_i32_sat(std::trunc(cell.rupture_time_s / st.dt));

      float t0 = g.distance_km / st.vs_max - st.window_epsilon * in.duration_s;
      if (has_straight_ray) t0 = std::fmin(t0, straight_ray_time(g.distance_km));
      const int32_t onset = to_i32_sat(std::trunc(t0 / st.dt));
      const int32_t first = checked_add(onset, rupture_delay);
      if (first > 0 && static_cast<uint64_t>(first) > n_time) continue;

      for (size_t r_index = 0; r_index < st.rayset.size(); ++r_index) {
        const int32_t type = st.rayset[r_index];
        const uint64_t ray_seed = mix64(subfault_seed ^ ((r_index + 1) * kGoldenGamma));
        RandomStream ray = child_stream(ray_seed, ctx.mode);

        float arrival;
        if (type == 0) {
          in.path_km = g.distance_km;
          in.tstar_s = g.distance_km / (in.vs_k * kStraightRayQ);
          in.takeoff_rad = g.straight_takeoff_rad;
          arrival = straight_ray_time(g.distance_km);
        } else {
          const RayResult traced = trace_ray(buf.ray_path, st.layers, g.depth_km, g.epicentral_km, type, WaveType::S);
          in.takeoff_rad = traced_takeoff(traced.ray_parameter, in.vs_k, type);
          in.path_km = traced.path_length;
          in.tstar_s = traced.t_star;
          arrival = traced.travel_time - st.window_epsilon * in.duration_s;
        }
        const int32_t start = checked_add(to_i32_sat(std::trunc(arrival / st.dt)), rupture_delay);
        if (start > 0 && static_cast<uint64_t>(start) > n_time) continue;

        const uint64_t n = ray_transform_length(in.duration_s, st.dt, start, n_time);
        const SpectrumPlan& plan = plan_for(ctx.plans, n);
        const SummationWindow window = summation_window(start, n, n_time);
        if (window.count == 0) continue;

        synthesize_ray(st, in, buf, plan, ray);

        for (int c = 0; c < 3; ++c) {
          float* out = ctx.record.data() + c * n_time + window.first_record_sample;
          const float* series = buf.series.data() + c * buf.length + window.first_series_sample;
          for (int32_t m = 0; m < window.count; ++m) out[m] = out[m] + w * series[m];
        }
      }
    }
  }
}

}  // namespace

StationRecord simulate_station(const SimulationState& state, const StationRequest& request, uint64_t station_seed) {
  require(state.n_time <= static_cast<uint64_t>(INT32_MAX), "the record is longer than the sample index range");
  StationRecord record;
  record.n_time = state.n_time;
  record.samples.assign(3 * state.n_time, 0.0f);

  RandomStream station = stream_for_station(station_seed);
  std::vector<float> u(state.perturbation_count), v(state.perturbation_count);
  for (float& x : u) x = uniform_f32(station);
  for (float& x : v) x = uniform_f32(station);
  // A record without samples needs no work: every ray's window would be empty.
  if (state.n_time == 0) return record;

  SpectrumPlanCache plans =
      make_plan_cache(state.dt, request.q_frequency_exponent, state.window_epsilon, state.window_eta);
  const StationContext ctx{state, request, station.mode, u, v, plans, record.samples};
  for (uint64_t s = 0; s < state.segments.size(); ++s) simulate_segment(ctx, s, station_seed);
  return record;
}

}  // namespace brontide
