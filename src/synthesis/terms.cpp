#include "terms.hpp"

#include <algorithm>
#include <cmath>

#include "fft.hpp"

namespace brontide {

namespace {

constexpr float kDurationFactor = 2.12f;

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

}  // namespace brontide
