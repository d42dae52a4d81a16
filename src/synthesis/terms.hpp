// The scalar terms of the station pipeline: per subfault (rupture velocity,
// path duration, subfault duration, grid lookup) and per ray (straight-ray
// terms, take-off angle of a traced ray, transform length and the part of the
// ray's series that lands inside the record). All single precision, evaluated in
// the order written; sample indices are signed 32-bit.
//
// Units: km, s, Hz, radians.
#pragma once

#include <cstdint>
#include <span>

#include "input.hpp"
#include "prepare.hpp"

namespace brontide {

// ---------------------------------------------------------------- subfault terms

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

// ---------------------------------------------------------------- ray terms

// The straight ray (type 0): fixed speed and quality factor, whatever the crust.
inline constexpr float kStraightRayQ = 150.0f;
// Its arrival time, s: R * 0.7 / 3.7.
inline float straight_ray_time(float distance_km) { return distance_km * 0.7f / 3.7f; }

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

}  // namespace brontide
