// The run-wide configuration, the prepared simulation state that a Simulator
// holds, and the station pipeline that turns it into one station's record.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "input.hpp"
#include "ray.hpp"
#include "rng.hpp"
#include "stoc.hpp"

namespace brontide {

// ---------------------------------------------------------------- configuration

// Path-duration tables, stored as indices 0..4 for the codes 0, 1, 2, 11, 12.
enum class PathDurationModel : uint8_t { code0 = 0, code1 = 1, code2 = 2, code11 = 3, code12 = 4 };

// v <= 0 selects code 0; 1, 2, 11, 12 their own; anything else: nullopt.
std::optional<PathDurationModel> path_duration_model_from_code(int32_t v);

struct SourceParameters {
  float corner_frequency_constant;
  float corner_frequency_alpha;
  float rupture_velocity_fraction;
  float rupture_velocity_shallow;
  float rupture_velocity_deep;
  float rupture_velocity_sigma;
};

struct PathParameters {
  std::vector<int32_t> rayset;
  PathDurationModel path_duration_model = PathDurationModel::code0;
};

struct SiteParameters {
  float fmax_hz;
};

struct RecordParameters {
  float duration_s;
  float dt;
};

struct HfConfig {
  SourceParameters source;
  PathParameters path;
  SiteParameters site;
  RecordParameters record;
};

// ---------------------------------------------------------------- prepared state

struct PathDurationKnot {
  float distance_km;
  float duration_s;
  float slope_s_per_km;
};

inline constexpr uint64_t kSiteKnotCount = 20;

struct SimulationState {
  // slip model
  std::vector<SegmentGeometry> segments;
  std::vector<std::vector<float>> moment_weights;
  std::vector<std::vector<SubfaultScaling>> moment_scaling;
  std::vector<SegmentMechanism> segment_mechanisms;
  float dl = 0;
  // velocity
  std::vector<PreparedLayer> layers;  // air layer included
  float vs_max = 0;
  // path
  std::vector<PathDurationKnot> path_duration;
  std::vector<int32_t> rayset;
  // site
  std::array<float, kSiteKnotCount> site_knot_logs{};
  uint64_t site_knot_count = kSiteKnotCount;
  float fmax_hz = 0;
  // record
  uint64_t n_time = 0;
  float dt = 0;
  // source
  float rupture_velocity_fraction = 0;
  float rupture_velocity_shallow = 0;
  float rupture_velocity_deep = 0;
  float rupture_velocity_sigma = 0;
  // constants
  uint64_t perturbation_count = 1000;
  float window_epsilon = 0.2f;
  float window_eta = 0.05f;
  float shallow_taper_top_km = 5.0f;
  float shallow_taper_bottom_km = 8.0f;
  float deep_taper_top_km = 0;
  float deep_taper_bottom_km = 0;
};

std::vector<PathDurationKnot> path_duration_table(PathDurationModel model);

// truncf(duration_s / dt) in f32, saturated to u64 (negative and NaN give 0).
uint64_t record_length(float duration_s, float dt);

// The dicing error, or the no-active-subfault error, or the complete state.
// truncated_layers: the VelocityModel1D's list (without the air layer).
Expected<SimulationState> prepare_simulation(const HfConfig& config, const SlipModelData& slip_model,
                                             std::span<const Layer> truncated_layers);

// ---------------------------------------------------------------- source terms

// The rupture-velocity depth profile of a station run: F*S above the shallow
// taper, F between the tapers, F*D below the deep taper, linear in between.
struct RuptureVelocityProfile {
  float fraction, shallow, deep;             // F, S, D
  float z1, z2, z3, z4;                      // taper depths, km
  float f_times_s, f_times_d;                // F*S, F*D
  float one_minus_s, z2_minus_z1;            // 1 - S, z2 - z1
  float d_minus_one, z4_minus_z3;            // D - 1, z4 - z3
};
RuptureVelocityProfile rupture_velocity_profile(const SimulationState& state);
float rupture_velocity_factor(const RuptureVelocityProfile& profile, float depth_km);

// Piecewise-linear path duration in s at distance_km; 0 up to the first knot.
float path_duration(std::span<const PathDurationKnot> table, float distance_km);

// ((R - x) * s + y + T_src) * 2.12 with T_src = sqrt(moment_ratio) / fc0.
float subfault_duration(float path_duration_s, float r0, float fc_coef, float vs_k, float pi_dl, float moment_ratio);

// The subfault at 1-based (i along strike, j down dip); outside the grid is an
// internal error "subfault ({i},{j}) is outside the {n_along}x{n_down} grid".
const Subfault& subfault_at(const SegmentGeometry& segment, uint64_t i, uint64_t j);

// Take-off angle of a traced ray from its ray parameter: asin(p vs), pi/2 when
// p vs > 1, mirrored to pi - angle for odd (up-going) types.
float traced_takeoff(float ray_parameter, float vs_k, int32_t ray_type);

// The part of a ray's series that lands inside the record.
struct SummationWindow {
  int32_t first_record_sample;  // s1 - 1
  int32_t first_series_sample;  // o = s1 - start
  int32_t count;                // 0: nothing to add
};
// n: the ray's transform length; start: 1-based start sample of the series.
SummationWindow summation_window(int32_t start, uint64_t n, uint64_t n_time);

// Transform length of a ray: min(fast_length(2 T_sub / dt), fast_length(2 max(remaining, 1))).
uint64_t ray_transform_length(float subfault_duration_s, float dt, int32_t start, uint64_t n_time);

// ---------------------------------------------------------------- station pipeline

// Buffers of one segment, sized by its largest transform length N and reused by
// every subfault, ray and component of the segment.
struct SegmentBuffers {
  explicit SegmentBuffers(uint64_t n);
  std::span<std::complex<float>> spectrum(int c, uint64_t n) { return {spectra.data() + c * length, n}; }
  std::span<float> series_row(int c, uint64_t n) { return {series.data() + c * length, n}; }

  std::vector<std::complex<float>> spectra;  // 3 x N
  std::vector<float> series;                 // 3 x N
  std::vector<float> coefficients;           // K
  std::array<float, kSiteKnotCount> site_knots{};
  // Site gain curves by (source layer, transform length), the only two things
  // they depend on within a station; filled on first use.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<float>> gains;
  SpectrumWorkspace workspace;
  RayPath ray_path;
  uint64_t length;  // N
};

// Everything one ray's synthesis reads besides the prepared state.
struct RayInputs {
  SegmentMechanism mechanism;
  float azimuth_rad;
  float kappa_s;
  std::span<const float> u, v;  // the station's uniforms
  uint64_t layer;               // source layer k
  float vs_k, rho_k;
  float fc;
  float duration_s;  // T_sub, also the window duration
  SubfaultScaling scaling;
  float path_km, tstar_s, takeoff_rad;
};

// The three component series of one ray (090, 000, vertical) into
// buf.series_row(c, plan.n): shaped noise, site gain, radiation coefficients and
// inverse synthesis, drawing 3n normals then 2 x 5000 uniforms from `ray`.
void synthesize_ray(const SimulationState& state, const RayInputs& in, SegmentBuffers& buf, const SpectrumPlan& plan,
                    RandomStream& ray);

struct StationRequest {
  float longitude_deg;
  float latitude_deg;
  float kappa_s;
  float q_frequency_exponent;
};

// Rows 090, 000, vertical, each n_time samples, cm/s^2.
struct StationRecord {
  uint64_t n_time = 0;
  std::vector<float> samples;  // 3 * n_time, C order
};

// No error result: anything that goes wrong is an InternalError.
StationRecord simulate_station(const SimulationState& state, const StationRequest& request, uint64_t station_seed);

}  // namespace brontide
