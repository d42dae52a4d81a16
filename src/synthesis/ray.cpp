// Notation
//   j, k      layer indices; layer 0 is the air layer, the last the half-space
//   h_j       thickness of layer j (km); depths are measured from the top of layer 0
//   a, b      source depth (placed) and station depth (= h_0), km
//   n_j       count of layer thicknesses crossed by the legs of one wave type
//   p         ray parameter, horizontal slowness (s/km)
//   eta       vertical slowness sqrt(1/v^2 - p^2) (s/km)
//   theta     angle of a leg from the vertical, sin(theta) = p v
//   X         epicentral distance (km)

#include "ray.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core.hpp"

namespace brontide {

namespace {

// The single-precision constants applied in double precision.
constexpr double kSourceMargin = static_cast<double>(0.02f);  // 0.019999999552965164 km
constexpr double kSinCap = static_cast<double>(0.999999f);    // 0.9999989867210388
constexpr double kLengthFloor = static_cast<double>(0.001f);  // 0.0010000000474974513 km

constexpr double kSlownessMargin = 1e-9;  // s/km below 1/v_max
constexpr double kDistanceTolerance = 0.01;  // km
constexpr int kMaxMidpoints = 40;

inline bool is_p(WaveType w) { return w == WaveType::P; }

inline std::vector<float>& counts_for(RayPath& path, WaveType w) {
  return is_p(w) ? path.p_leg_counts : path.s_leg_counts;
}

inline void append_leg(RayPath& path, uint64_t layer, WaveType wave) {
  path.leg_layers.push_back(layer);
  path.leg_waves.push_back(wave);
}

// Up-going legs k, k - 1, ..., 1.
inline void append_up(RayPath& path, uint64_t k, WaveType wave) {
  for (uint64_t j = k; j >= 1; --j) append_leg(path, j, wave);
}

// Depth of the top of layer r: thicknesses of layers first..r - 1, summed in order.
inline double top_depth(std::span<const PreparedLayer> layers, uint64_t first, uint64_t r) {
  double top = 0.0;
  for (uint64_t i = first; i < r; ++i) top += layers[i].thickness;
  return top;
}

// The partial leg at one end of the ray: the part of layer r that the leg
// does not cross, as a fraction of the layer, comes off the layer's count.
// That part lies between the layer's top and depth, or between depth and the
// layer's base when from_base is set.
inline void trim_end(std::vector<float>& counts, std::span<const PreparedLayer> layers, uint64_t r, double depth,
                     bool from_base) {
  const double h = layers[r].thickness;
  double e = depth - top_depth(layers, 0, r);
  if (from_base) e = h - e;
  counts[r] = static_cast<float>(static_cast<double>(counts[r]) - e / h);
}

// 1 / cos(theta) for a leg at slowness p in a layer of velocity v; rays at or
// past grazing get sin(theta) = 0.999999 rather than an infinite length.
inline double secant(double p, double v) {
  double sin_theta = p * v;
  if (sin_theta >= 1.0) sin_theta = kSinCap;
  return 1.0 / std::sqrt(1.0 - sin_theta * sin_theta);
}

inline void check_counts(const RayPath& path, std::span<const PreparedLayer> layers) {
  require(path.deepest_layer < layers.size() && path.p_leg_counts.size() == layers.size() &&
              path.s_leg_counts.size() == layers.size(),
          "ray path counts do not match the layer list");
}

}  // namespace

SourcePlacement place_source(std::span<const PreparedLayer> layers, float source_depth_km) {
  double z = source_depth_km;
  double z_b = 0.0;
  for (uint64_t j = 0; j < layers.size(); ++j) {
    z_b += layers[j].thickness;
    if (z_b <= z && z - z_b < kSourceMargin) z = z_b + kSourceMargin;
    if (z_b > z) {
      // Applied last: in a layer thinner than 40 m the move up wins. It never
      // leaves the layer: a source this close to the base is at least 20 m below
      // the top, or was moved there, and a layer thinner than 20 m is passed by.
      if (z_b - z < kSourceMargin) z = z_b - kSourceMargin;
      return {z, j};
    }
  }
  // Below every interface (or NaN): just above the base of the deepest layer
  // of positive thickness. When that layer is thinner than 20 m this would be
  // above its top, outside the layer named, and the partial legs of the ray would
  // come out negative (records of 1e6 cm/s^2, or NaN): the source is held at the
  // layer's top instead.
  double total = 0.0;
  double deepest_top = 0.0;
  uint64_t deepest = 0;
  for (uint64_t j = 0; j < layers.size(); ++j) {
    if (layers[j].thickness > 0) {
      deepest_top = top_depth(layers, 0, j);
      total += layers[j].thickness;
      deepest = j;
    }
  }
  return {std::max(total - kSourceMargin, deepest_top), deepest};
}

uint64_t descend_to_reflector(RayPath& path, WaveType wave, std::span<const PreparedLayer> layers,
                              uint64_t start_layer) {
  const uint64_t n_layers = layers.size();
  if (n_layers < 2 || start_layer > n_layers - 2) return start_layer;
  for (uint64_t j = start_layer;; ++j) {
    append_leg(path, j, wave);
    if (layers[j + 1].thickness == 0.0) return j;
    if (j == n_layers - 2) return n_layers - 1;
  }
}

void build_leg_list(RayPath& path, std::span<const PreparedLayer> layers, uint64_t source_layer, int32_t ray_type,
                    WaveType wave) {
  if (ray_type < 0) internal_error("ray type " + std::to_string(ray_type) + " is negative; th1 would be undefined");
  path.leg_layers.clear();
  path.leg_waves.clear();

  const bool odd = ray_type % 2 == 1;
  if (odd) {
    append_up(path, source_layer, wave);
  } else {
    append_up(path, descend_to_reflector(path, wave, layers, source_layer), wave);
  }
  const int32_t multiples = odd ? (ray_type - 1) / 2 : (ray_type - 2) / 2;
  // Each surface multiple adds at most two legs per layer. A type whose leg list
  // would pass this bound is no ray anyone traces; building it would only
  // exhaust the memory of the process.
  constexpr uint64_t kMaxLegs = uint64_t{1} << 24;
  if (multiples > 0 && static_cast<uint64_t>(multiples) * 2 * layers.size() > kMaxLegs) {
    internal_error("ray type " + std::to_string(ray_type) + " needs more legs than can be traced");
  }
  for (int32_t m = 0; m < multiples; ++m) {
    append_up(path, descend_to_reflector(path, wave, layers, 1), wave);
  }
}

void build_ray_path(RayPath& path, std::span<const PreparedLayer> layers, double source_depth, double station_depth) {
  const uint64_t n_legs = path.leg_layers.size();
  if (n_legs == 0) internal_error("build_ray_path needs at least one ray segment");
  require(path.leg_waves.size() == n_legs, "ray path has leg lists of different lengths");

  path.p_leg_counts.assign(layers.size(), 0.0f);
  path.s_leg_counts.assign(layers.size(), 0.0f);
  uint64_t deepest = 0;
  for (uint64_t k = 0; k < n_legs; ++k) {
    const uint64_t j = path.leg_layers[k];
    require(j < layers.size(), "ray leg outside the layer list");
    counts_for(path, path.leg_waves[k])[j] += 1.0f;
    if (j > deepest) deepest = j;
  }

  // Direction of the first leg: a ray that crosses its first layer an even
  // number of times has turned inside it, so it ends on the side it started
  // from; the parity flips when the ray leaves that layer upwards for good.
  const uint64_t first = path.leg_layers.front();
  const uint64_t last = path.leg_layers.back();
  path.leg_downward.resize(n_legs);
  if (n_legs == 1) {
    path.leg_downward[0] = station_depth >= source_depth ? 1 : 0;
  } else {
    uint64_t n_first = 0;
    for (uint64_t k = 0; k < n_legs; ++k) n_first += path.leg_layers[k] == first ? 1 : 0;
    path.leg_downward[0] = ((n_first % 2 == 0) != (last > first)) ? 1 : 0;
  }
  // A reflection: two legs in a row in the same layer.
  for (uint64_t k = 1; k < n_legs; ++k) {
    const bool flip = path.leg_layers[k] == path.leg_layers[k - 1];
    path.leg_downward[k] = flip ? static_cast<uint8_t>(1 - path.leg_downward[k - 1]) : path.leg_downward[k - 1];
  }

  // Station end first, then source end; both may trim the same layer.
  trim_end(counts_for(path, path.leg_waves.back()), layers, last, station_depth, path.leg_downward.back() != 0);
  trim_end(counts_for(path, path.leg_waves.front()), layers, first, source_depth, path.leg_downward.front() == 0);
  path.deepest_layer = deepest;
}

double distance_residual(const RayPath& path, std::span<const PreparedLayer> layers, double p, double distance) {
  check_counts(path, layers);
  const double p2 = p * p;
  double sum = 0.0;
  for (uint64_t j = 0; j <= path.deepest_layer; ++j) {
    const PreparedLayer& layer = layers[j];
    const double n_p = path.p_leg_counts[j];
    const double n_s = path.s_leg_counts[j];
    if (n_p != 0) sum += n_p * layer.thickness / std::sqrt(1.0 / (layer.vp * layer.vp) - p2);
    if (n_s != 0) sum += n_s * layer.thickness / std::sqrt(1.0 / (layer.vs * layer.vs) - p2);
  }
  return distance - p * sum;
}

double ray_travel_time(const RayPath& path, std::span<const PreparedLayer> layers, double p, double distance) {
  check_counts(path, layers);
  const double p2 = p * p;
  double sum = 0.0;
  for (uint64_t j = 0; j <= path.deepest_layer; ++j) {
    const PreparedLayer& layer = layers[j];
    const double n_p = path.p_leg_counts[j];
    const double n_s = path.s_leg_counts[j];
    if (n_p > 0) sum += n_p * layer.thickness * std::sqrt(1.0 / (layer.vp * layer.vp) - p2);
    if (n_s > 0) sum += n_s * layer.thickness * std::sqrt(1.0 / (layer.vs * layer.vs) - p2);
  }
  return p * distance + sum;
}

RayParameter find_ray_parameter(const RayPath& path, std::span<const PreparedLayer> layers, double distance) {
  check_counts(path, layers);
  // The fastest crossed velocity bounds p; a NaN velocity is passed over.
  double v_max = 0.0;
  for (uint64_t j = 0; j <= path.deepest_layer; ++j) {
    if (path.p_leg_counts[j] > 0 && layers[j].vp > v_max) v_max = layers[j].vp;
    if (path.s_leg_counts[j] > 0 && layers[j].vs > v_max) v_max = layers[j].vs;
  }
  const double p_hi = 1.0 / v_max - kSlownessMargin;

  double p = p_hi;
  const double r_hi = distance_residual(path, layers, p_hi, distance);
  if (r_hi < 0) {
    // The residual falls with p: bisect on [0, p_hi] until the ray lands
    // within the tolerance, or take the 40th midpoint as it is.
    double lo = 0.0, hi = p_hi;
    p = p_hi / 2;
    double r = distance_residual(path, layers, p, distance);
    for (int midpoints = 1; !(std::fabs(r) <= kDistanceTolerance) && midpoints < kMaxMidpoints; ++midpoints) {
      if (r > 0) {
        lo = p;
      } else {
        hi = p;
      }
      p = (lo + hi) / 2;
      r = distance_residual(path, layers, p, distance);
    }
  }
  // Otherwise (residual not negative, or NaN) even the flattest admissible ray
  // falls short of the distance: the grazing ray is used.
  return {p, ray_travel_time(path, layers, p, distance)};
}

PathLengthTStar path_length_and_t_star(const RayPath& path, std::span<const PreparedLayer> layers,
                                       double source_depth, double p, bool first_leg_down) {
  require(!path.leg_layers.empty(), "path_length_and_t_star needs at least one ray segment");
  const uint64_t s = path.leg_layers.front();
  if (s == 0) internal_error("ray path starts in layer 0: the source lies in the air layer");
  require(s < layers.size(), "ray leg outside the layer list");

  // Depths here leave layer 0 out: the top of layer s is the sum of layers 1..s-1.
  const double top = top_depth(layers, 1, s);
  const double h_s = layers[s].thickness;
  const double d = first_leg_down ? top + h_s - source_depth : source_depth - top;

  const PreparedLayer& first = layers[s];
  double length = d * secant(p, first.vs);
  float t_star = static_cast<float>(length / first.vs / static_cast<double>(first.qs));
  for (uint64_t k = 1; k < path.leg_layers.size(); ++k) {
    const uint64_t j = path.leg_layers[k];
    require(j < layers.size(), "ray leg outside the layer list");
    const PreparedLayer& layer = layers[j];
    const double leg = secant(p, layer.vs) * layer.thickness;
    length += leg;
    t_star = static_cast<float>(leg / layer.vs / static_cast<double>(layer.qs) + static_cast<double>(t_star));
  }
  if (length == 0.0) length = kLengthFloor;
  return {length, t_star};
}

RayResult trace_ray(RayPath& path, std::span<const PreparedLayer> layers, float source_depth_km, float distance_km,
                    int32_t ray_type, WaveType wave) {
  const SourcePlacement source = place_source(layers, source_depth_km);
  build_leg_list(path, layers, source.layer, ray_type, wave);
  const double station_depth = layers.empty() ? 0.0 : layers[0].thickness;
  build_ray_path(path, layers, source.depth_km, station_depth);
  const RayParameter ray = find_ray_parameter(path, layers, static_cast<double>(distance_km));
  const PathLengthTStar lt = path_length_and_t_star(path, layers, source.depth_km, ray.p, ray_type % 2 == 0);
  return {static_cast<float>(ray.p), static_cast<float>(ray.travel_time), static_cast<float>(lt.length), lt.t_star};
}

}  // namespace brontide
