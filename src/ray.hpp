// Ray paths through the flat-layered crust: leg lists for a ray type, the ray
// parameter that reaches a given epicentral distance (bisection), travel time,
// path length and t*.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "input.hpp"

namespace brontide {

enum class WaveType : uint8_t { S = 1, P = 2 };  // any other code counts as S

// Scratch reused from ray to ray; each trace overwrites it.
struct RayPath {
  std::vector<uint64_t> leg_layers;
  std::vector<WaveType> leg_waves;
  std::vector<uint8_t> leg_downward;
  std::vector<float> p_leg_counts;
  std::vector<float> s_leg_counts;
  uint64_t deepest_layer = 0;
};

struct RayResult {
  float ray_parameter;  // s/km
  float travel_time;    // s
  float path_length;    // km, 0 replaced by 0.001
  float t_star;         // s
};

RayResult trace_ray(RayPath& path, std::span<const PreparedLayer> layers, float source_depth_km, float distance_km,
                    int32_t ray_type, WaveType wave);

void build_ray_path(RayPath& path, std::span<const PreparedLayer> layers, double source_depth, double station_depth);
uint64_t descend_to_reflector(RayPath& path, WaveType wave, std::span<const PreparedLayer> layers,
                              uint64_t start_layer);
double distance_residual(const RayPath& path, std::span<const PreparedLayer> layers, double p, double distance);
double ray_travel_time(const RayPath& path, std::span<const PreparedLayer> layers, double p, double distance);

struct RayParameter {
  double p;
  double travel_time;
};
RayParameter find_ray_parameter(const RayPath& path, std::span<const PreparedLayer> layers, double distance);

struct PathLengthTStar {
  double length;
  float t_star;
};
PathLengthTStar path_length_and_t_star(const RayPath& path, std::span<const PreparedLayer> layers,
                                       double source_depth, double p, bool first_leg_down);

}  // namespace brontide
