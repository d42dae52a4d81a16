// The prepared simulation state that a Simulator holds, and how it is built:
// everything about the source, the crust, the path, the site and the record that
// does not depend on the station, computed once and read by every station
// without change (so any number of threads may read it at once).
//
// Units: km, km/s, g/cm^3, s, Hz; moments in dyne*cm; angles in radians.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "config.hpp"
#include "core.hpp"
#include "input.hpp"

namespace brontide {

// One knot of a piecewise-linear path-duration table.
struct PathDurationKnot {
  float distance_km;
  float duration_s;
  float slope_s_per_km;  // slope from this knot to the next (the last knot keeps the one before)
};

inline constexpr uint64_t kSiteKnotCount = 20;

struct SimulationState {
  // slip model
  std::vector<SegmentGeometry> segments;
  std::vector<SegmentMechanism> segment_mechanisms;  // per segment
  // Per subfault, flat over the run: segment s holds entries subfault_offset[s]
  // up to subfault_offset[s + 1], in its row-major subfault order (see
  // segment_subfaults).
  std::vector<uint64_t> subfault_offset;  // segments.size() + 1 entries, the first 0
  std::vector<float> moment_weights;      // normalised moments, mean 1 over the active subfaults
  std::vector<float> subevent_moment;     // stress_drop * dl^3 * 1e21, dyne*cm
  std::vector<float> moment_ratio;        // M0 / (sqrt(n_active) * subevent_moment)
  float dl = 0;                           // subfault size of the run, km
  // velocity
  std::vector<PreparedLayer> layers;  // air layer included
  float vs_max = 0;                   // km/s
  // path
  std::vector<PathDurationKnot> path_duration;
  std::vector<int32_t> rayset;
  // site
  std::array<float, kSiteKnotCount> site_knot_logs{};  // ln of the knot frequencies (Hz), ascending
  uint64_t site_knot_count = kSiteKnotCount;
  float fmax_hz = 0;
  // record
  uint64_t n_time = 0;
  float dt = 0;  // s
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

// The per-subfault arrays of one segment, each n_along * n_down long.
struct SegmentSubfaults {
  std::span<const float> moment_weights;
  std::span<const float> subevent_moment;
  std::span<const float> moment_ratio;
};
// Segment s's slice of the flat arrays; an internal error when s is out of range
// or the slice does not match the segment's grid.
SegmentSubfaults segment_subfaults(const SimulationState& state, uint64_t s);

std::vector<PathDurationKnot> path_duration_table(PathDurationModel model);

// truncf(duration_s / dt) in f32, saturated to u64 (negative and NaN give 0).
uint64_t record_length(float duration_s, float dt);

// The dicing error, or the no-active-subfault error, or the complete state.
// truncated_layers: the VelocityModel1D's list (without the air layer).
Expected<SimulationState> prepare_simulation(const HfConfig& config, const SlipModelData& slip_model,
                                             std::span<const Layer> truncated_layers);

}  // namespace brontide
