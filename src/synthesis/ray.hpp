// Ray paths through the flat-layered crust: leg lists for a ray type, the ray
// parameter that reaches a given epicentral distance (bisection), travel time,
// path length and t*.
//
// The crust is the prepared layer list: layer 0 is the air layer, at whose
// base the station sits and which no leg enters; the last layer is the
// half-space (thickness 0). Depths are measured from the top of layer 0.
// A ray is a list of straight legs, one per layer crossing, each of one wave
// type; layer counts (whole thicknesses crossed, with the partial legs at the
// source and the station as fractions) turn the sums over legs into sums over
// layers. The ray parameter p (horizontal slowness) is found by bisection to
// 0.01 km in distance, with at most 40 midpoints; a ray that cannot reach the
// distance is replaced by the grazing ray just under the fastest crossed
// velocity.
//
// Ray types: 1 the direct up-going ray, 2 the ray reflected once at the base
// of the crust; each further pair of types adds one surface multiple.
//
// Units: km, km/s, s; p in s/km. Arithmetic in double precision, the results
// rounded to single precision.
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

// One ray of type ray_type (>= 1) from a source at source_depth_km (km below
// the top of layer 0) to the station at the base of layer 0, distance_km away
// horizontally. A negative type is an internal error "ray type {t} is
// negative; th1 would be undefined"; so is a source in layer 0.
RayResult trace_ray(RayPath& path, std::span<const PreparedLayer> layers, float source_depth_km, float distance_km,
                    int32_t ray_type, WaveType wave);

// The source kept at least 0.02 km (the f32 value) from every interface: its
// depth (km) and the index of the layer that holds it.
struct SourcePlacement {
  double depth_km;
  uint64_t layer;
};
SourcePlacement place_source(std::span<const PreparedLayer> layers, float source_depth_km);

// Appends the legs of a ray of the given type leaving source_layer; clears the
// leg lists first. Throws the negative-type error for ray_type < 0.
void build_leg_list(RayPath& path, std::span<const PreparedLayer> layers, uint64_t source_layer, int32_t ray_type,
                    WaveType wave);

// From leg_layers and leg_waves: leg_downward, the two count lists and
// deepest_layer. source_depth and station_depth in km from the top of layer 0.
// An empty leg list is an internal error.
void build_ray_path(RayPath& path, std::span<const PreparedLayer> layers, double source_depth, double station_depth);
// Appends the down-going legs from start_layer to the reflector (the top of the
// first zero-thickness layer below it) and returns the layer where the ray turns.
uint64_t descend_to_reflector(RayPath& path, WaveType wave, std::span<const PreparedLayer> layers,
                              uint64_t start_layer);
// distance - p * sum n h / eta (km).
double distance_residual(const RayPath& path, std::span<const PreparedLayer> layers, double p, double distance);
// p * distance + sum n h eta (s).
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
// Length of the legs (km) and t* (s) with S velocities and S quality factors.
// A first leg in layer 0 is an internal error.
PathLengthTStar path_length_and_t_star(const RayPath& path, std::span<const PreparedLayer> layers,
                                       double source_depth, double p, bool first_leg_down);

}  // namespace brontide
