#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core.hpp"
#include "ray.hpp"

using namespace brontide;

namespace {

struct LayerSpec {
  float thickness;
  double vp, vs;
  float qs;
};

std::vector<PreparedLayer> make_layers(std::initializer_list<LayerSpec> specs) {
  std::vector<PreparedLayer> layers;
  double bottom = 0;
  for (const LayerSpec& s : specs) {
    bottom += s.thickness;
    layers.push_back({bottom, s.thickness, s.vp, s.vs, 2.7, s.qs, s.qs});
  }
  return layers;
}

// The air layer as the preparation inserts it, a stack of crustal layers and
// the half-space.
const LayerSpec kAir{0.0001f, static_cast<double>(0.001f), static_cast<double>(0.0005f), 100.0f};

std::vector<PreparedLayer> four_layer_crust() {
  return make_layers({kAir, {2, 4.5, 2.6, 100}, {5, 5.5, 3.2, 200}, {10, 6.0, 3.5, 300},
                      {15, 6.6, 3.8, 400}, {0, 8.0, 4.6, 500}});
}

std::vector<uint64_t> legs_of(std::span<const PreparedLayer> layers, uint64_t source_layer, int32_t type) {
  RayPath path;
  build_leg_list(path, layers, source_layer, type, WaveType::S);
  return path.leg_layers;
}

constexpr double kMargin = static_cast<double>(0.02f);

}  // namespace

TEST(LegList, TypesOneToFourFromLayerTwo) {
  // Layers 0 (air), 1 to 4 (crust), 5 (half-space).
  const auto layers = four_layer_crust();
  using V = std::vector<uint64_t>;
  EXPECT_EQ(legs_of(layers, 2, 1), (V{2, 1}));
  EXPECT_EQ(legs_of(layers, 2, 2), (V{2, 3, 4, 4, 3, 2, 1}));
  EXPECT_EQ(legs_of(layers, 2, 3), (V{2, 1, 1, 2, 3, 4, 4, 3, 2, 1}));
  EXPECT_EQ(legs_of(layers, 2, 4), (V{2, 3, 4, 4, 3, 2, 1, 1, 2, 3, 4, 4, 3, 2, 1}));
  // Source just above the reflector: the first two legs share the layer.
  EXPECT_EQ(legs_of(layers, 4, 2), (V{4, 4, 3, 2, 1}));
}

TEST(LegList, ZeroThicknessInnerLayerIsTheReflector) {
  const auto layers = make_layers({kAir, {5, 5.0, 3.0, 100}, {0, 5.5, 3.2, 100}, {10, 6.0, 3.5, 100},
                                   {0, 8.0, 4.6, 100}});
  using V = std::vector<uint64_t>;
  EXPECT_EQ(legs_of(layers, 1, 2), (V{1, 1}));
  EXPECT_EQ(legs_of(layers, 1, 3), (V{1, 1, 1}));
  EXPECT_EQ(legs_of(layers, 3, 1), (V{3, 2, 1}));
  EXPECT_EQ(legs_of(layers, 3, 2), (V{3, 3, 2, 1}));
  EXPECT_EQ(legs_of(layers, 3, 3), (V{3, 2, 1, 1, 1}));
  EXPECT_EQ(legs_of(layers, 3, 4), (V{3, 3, 2, 1, 1, 1}));

  // The ray reflected at the inner interface is the image-source ray at 2 x 5 km.
  RayPath path;
  const RayResult r = trace_ray(path, layers, 3.0f, 12.0f, 2, WaveType::S);
  const double image_depth = 2 * (5.0 + 0.0001) - 3.0 - 0.0001;  // below the station
  EXPECT_NEAR(r.travel_time, std::hypot(12.0, image_depth) / 3.0, 0.01 / 3.0);
}

TEST(LegList, LastLayerOfPositiveThicknessIsEnteredOnce) {
  // Without a half-space the ray turns inside the last layer.
  const auto layers = make_layers({kAir, {5, 5.0, 3.0, 100}, {5, 6.0, 3.5, 100}});
  EXPECT_EQ(legs_of(layers, 1, 2), (std::vector<uint64_t>{1, 2, 1}));
}

TEST(BuildRayPath, FirstLegDirectionFollowsParity) {
  const auto layers = four_layer_crust();
  for (uint64_t s = 1; s <= 4; ++s) {
    for (int32_t type = 1; type <= 4; ++type) {
      SCOPED_TRACE("source layer " + std::to_string(s) + ", type " + std::to_string(type));
      RayPath path;
      build_leg_list(path, layers, s, type, WaveType::S);
      const double top = layers[s].depth_bottom - layers[s].thickness;
      build_ray_path(path, layers, top + 0.5 * layers[s].thickness, layers[0].thickness);
      EXPECT_EQ(path.leg_downward.front(), type % 2 == 0 ? 1 : 0);
      EXPECT_EQ(path.leg_downward.back(), 0);  // every ray arrives from below
      for (size_t k = 1; k < path.leg_layers.size(); ++k) {
        const bool reflected = path.leg_layers[k] == path.leg_layers[k - 1];
        EXPECT_EQ(path.leg_downward[k] != path.leg_downward[k - 1], reflected);
      }
    }
  }
}

TEST(BuildRayPath, CountsCarryTheFractionalEnds) {
  const auto layers = four_layer_crust();
  const double h0 = layers[0].thickness;
  RayPath path;

  // Type 1 from layer 1: one up-going leg; the count is the part above the source.
  build_leg_list(path, layers, 1, 1, WaveType::S);
  build_ray_path(path, layers, 1.5, h0);
  EXPECT_EQ(path.leg_downward, (std::vector<uint8_t>{0}));
  EXPECT_EQ(path.s_leg_counts[1], static_cast<float>(1.0 - (2.0 - (1.5 - h0)) / 2.0));
  EXPECT_EQ(path.deepest_layer, 1u);

  // Type 2 from layer 3, 4 km below its top: 10 - 4 km down in layer 3, the
  // rest whole.
  build_leg_list(path, layers, 3, 2, WaveType::S);
  const double top3 = h0 + 2 + 5;
  build_ray_path(path, layers, top3 + 4, h0);
  EXPECT_FLOAT_EQ(path.s_leg_counts[3], 2.0f - 0.4f);
  EXPECT_EQ(path.s_leg_counts[4], 2.0f);
  EXPECT_EQ(path.s_leg_counts[2], 1.0f);
  EXPECT_EQ(path.s_leg_counts[1], 1.0f);
  EXPECT_EQ(path.s_leg_counts[5], 0.0f);
  EXPECT_EQ(path.deepest_layer, 4u);
  for (float c : path.p_leg_counts) EXPECT_EQ(c, 0.0f);

  // P legs count in the P list; an unknown code counts as S.
  build_leg_list(path, layers, 2, 1, WaveType::P);
  build_ray_path(path, layers, h0 + 3, h0);
  EXPECT_EQ(path.p_leg_counts[1], 1.0f);
  EXPECT_FLOAT_EQ(path.p_leg_counts[2], 0.2f);
  for (float c : path.s_leg_counts) EXPECT_EQ(c, 0.0f);
  build_leg_list(path, layers, 2, 1, static_cast<WaveType>(7));
  build_ray_path(path, layers, h0 + 3, h0);
  EXPECT_EQ(path.s_leg_counts[1], 1.0f);
  for (float c : path.p_leg_counts) EXPECT_EQ(c, 0.0f);
}

TEST(PlaceSource, KeepsClearOfInterfaces) {
  // Interfaces at 1, 6, 16, 16.03 and 24.03 km; layer 3 is thinner than 40 m.
  const auto layers = make_layers({{1, 1.0, 0.5, 10}, {5, 5.0, 3.0, 100}, {10, 6.0, 3.5, 100},
                                   {0.03f, 6.2, 3.6, 100}, {8, 6.5, 3.7, 100}, {0, 8.0, 4.6, 100}});
  const double thin = static_cast<double>(0.03f);
  struct Case {
    float depth;
    double z;
    uint64_t layer;
  };
  const Case cases[] = {
      {3.0f, 3.0, 1},
      {-1.0f, -1.0, 0},
      {5.99f, 6.0 - kMargin, 1},                 // just above: moved up
      {6.0f, 6.0 + kMargin, 2},                  // on the interface: moved down
      {6.01f, 6.0 + kMargin, 2},                 // just below: moved down
      {16.01f, 16.0 + thin - kMargin, 3},        // thin layer: the move up decides
      {24.02f, 16.0 + thin + 8.0 - kMargin, 4},  // just above the half-space
      {30.0f, 16.0 + thin + 8.0 - kMargin, 4},   // below the deepest layer of positive thickness
      {std::numeric_limits<float>::quiet_NaN(), 16.0 + thin + 8.0 - kMargin, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const SourcePlacement p = place_source(layers, c.depth);
    EXPECT_DOUBLE_EQ(p.depth_km, c.z);
    EXPECT_EQ(p.layer, c.layer);
  }
  EXPECT_EQ(kMargin, 0.019999999552965164);
}

TEST(PlaceSource, StaysInsideLayersThinnerThanTheMargin) {
  // Interfaces at 0.0001 (air), 1, 1.01 and 6.01 km, then 6.015 km (a 5 m layer above the
  // half-space). A source below the crust goes 20 m above the base of the deepest layer,
  // which would be above the top of that 5 m layer, with the partial legs of the ray
  // negative (records of 1e6 cm/s^2, or NaN); it stays at the layer's top instead. A
  // thin layer inside the crust is passed by the move down.
  const auto layers = make_layers({kAir, {1, 1.0, 0.5, 10}, {0.01f, 5.0, 3.0, 100}, {5, 6.0, 3.5, 100},
                                   {0.005f, 6.2, 3.6, 100}, {0, 8.0, 4.6, 100}});
  double top[6] = {0, 0, 0, 0, 0, 0};
  for (int j = 1; j < 6; ++j) top[j] = top[j - 1] + layers[j - 1].thickness;
  struct Case {
    float depth;
    double z;
    uint64_t layer;
  };
  const Case cases[] = {
      {1.005f, top[3] + kMargin, 3},  // inside the 10 m layer: moved down past it
      {6.012f, top[4], 4},            // inside the 5 m layer above the half-space
      {30.0f, top[4], 4},             // below the crust
      {3.0f, 3.0, 3},                 // elsewhere as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const SourcePlacement p = place_source(layers, c.depth);
    EXPECT_EQ(p.depth_km, c.z);
    EXPECT_EQ(p.layer, c.layer);
    // The ray from there has no negative count and a positive, finite length.
    for (int32_t type : {1, 2, 3}) {
      RayPath path;
      const RayResult r = trace_ray(path, layers, c.depth, 20.0f, type, WaveType::S);
      for (float n : path.s_leg_counts) EXPECT_GE(n, 0.0f) << type;
      EXPECT_TRUE(std::isfinite(r.travel_time) && r.travel_time > 0) << type;
      EXPECT_TRUE(r.path_length > 0 && r.t_star >= 0) << type;
    }
  }
}

TEST(PathLength, GrazingLegIsCapped) {
  const auto layers = four_layer_crust();
  RayPath path;
  build_leg_list(path, layers, 1, 1, WaveType::S);
  build_ray_path(path, layers, 1.0, layers[0].thickness);
  const double p = 2.0 / layers[1].vs;  // p v = 2
  const PathLengthTStar lt = path_length_and_t_star(path, layers, 1.0, p, false);
  const double sec = 1.0 / std::sqrt(1.0 - 0.9999989867210388 * 0.9999989867210388);
  EXPECT_DOUBLE_EQ(lt.length, 1.0 * sec);
  EXPECT_FLOAT_EQ(lt.t_star, static_cast<float>(lt.length / 2.6 / 100.0));

  // A source at the top of layer 1 (depths here leave layer 0 out) on a
  // one-leg path: zero length becomes 0.001 km.
  EXPECT_EQ(path_length_and_t_star(path, layers, 0.0, 0.1, false).length, 0.0010000000474974513);
}

TEST(TraceRay, Errors) {
  const auto layers = four_layer_crust();
  struct Case {
    float depth;
    int32_t type;
    const char* message;  // nullptr: any internal error
  };
  const Case cases[] = {
      {5.0f, -1, "ray type -1 is negative; th1 would be undefined"},
      {5.0f, -7, "ray type -7 is negative; th1 would be undefined"},
      // A source in the air layer: type 1 has no leg at all, even types start
      // in layer 0 and the path-length step cannot place the first leg.
      {0.00001f, 1, "build_ray_path needs at least one ray segment"},
      {0.00001f, 2, nullptr},
      {0.00001f, 4, nullptr},
      // Surface multiples without end: refused before the leg list is built.
      {5.0f, INT32_MAX, "ray type 2147483647 needs more legs than can be traced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + ", type " + std::to_string(c.type));
    RayPath path;
    try {
      trace_ray(path, layers, c.depth, 10.0f, c.type, WaveType::S);
      ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
      if (c.message) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // Type 3 from the air layer keeps its surface multiple, which starts in layer 1.
  RayPath path;
  trace_ray(path, layers, 0.00001f, 10.0f, 3, WaveType::S);
  EXPECT_EQ(path.leg_layers, (std::vector<uint64_t>{1, 2, 3, 4, 4, 3, 2, 1}));

  RayPath empty;
  try {
    build_ray_path(empty, layers, 1.0, 0.0001);
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "build_ray_path needs at least one ray segment");
  }
}

// A uniform crust (air, 30 km of one material, half-space): the direct ray is
// the straight line and the reflected ray the straight line from the image of
// the source in the base of the crust, to the bisection's 0.01 km.
TEST(TraceRay, UniformCrustMatchesStraightLines) {
  const double vs = 3.5, vp = 6.0, qs = 200;
  const auto layers = make_layers({kAir, {30, vp, vs, 200}, {0, 8.0, 4.6, 500}});
  const double h0 = layers[0].thickness;
  const float depth = 10.0f;
  struct Case {
    int32_t type;
    WaveType wave;
    double vertical_km;  // from the station to the (image) source
    double length_km;    // vertical extent of the legs as the path length counts it
  };
  const Case cases[] = {
      {1, WaveType::S, depth - h0, depth},
      {2, WaveType::S, 2 * 30.0 - (depth - h0), 2 * 30.0 - depth},
      {1, WaveType::P, depth - h0, 0},
  };
  const float distances[] = {0.0f, 3.0f, 25.0f, 80.0f, 300.0f};
  RayPath path;
  for (const Case& c : cases) {
    const double v = c.wave == WaveType::P ? vp : vs;
    for (float x : distances) {
      SCOPED_TRACE("type " + std::to_string(c.type) + (c.wave == WaveType::P ? " P" : " S") + ", x " +
                   std::to_string(x));
      const RayResult r = trace_ray(path, layers, depth, x, c.type, c.wave);
      const double slant = std::hypot(x, c.vertical_km);
      EXPECT_NEAR(r.travel_time, slant / v, 2 * 0.01 / v);
      EXPECT_NEAR(r.ray_parameter, x / slant / v, 0.01 / (c.vertical_km * v));
      if (c.wave == WaveType::S) {
        EXPECT_NEAR(r.path_length, std::hypot(x, c.length_km), 0.011);
        EXPECT_FLOAT_EQ(r.t_star, static_cast<float>(r.path_length / vs / qs));
      }
      // The bisection stopped within the tolerance.
      EXPECT_LE(std::fabs(distance_residual(path, layers, r.ray_parameter, x)), 0.011);
    }
  }
}

TEST(TraceRay, UnreachableDistanceTakesTheGrazingRay) {
  // The source sits 0.02 km under the top of the fast layer 2, so even p just
  // under 1/4 s/km carries the ray only some 230 km.
  const auto layers = make_layers({kAir, {5, 3.5, 2.0, 100}, {20, 7.0, 4.0, 100}, {0, 8.0, 4.6, 100}});
  RayPath path;
  const float depth = static_cast<float>(0.0001 + 5 + 0.01);
  const RayResult r = trace_ray(path, layers, depth, 1000.0f, 1, WaveType::S);
  const double p_hi = 1.0 / 4.0 - 1e-9;
  EXPECT_EQ(r.ray_parameter, static_cast<float>(p_hi));
  EXPECT_EQ(r.travel_time, static_cast<float>(ray_travel_time(path, layers, p_hi, 1000.0)));
  EXPECT_GT(distance_residual(path, layers, p_hi, 1000.0), 0.0);
}

TEST(TraceRay, ReusesThePathWithoutReallocating) {
  const auto layers = four_layer_crust();
  RayPath path;
  trace_ray(path, layers, 12.0f, 40.0f, 4, WaveType::S);
  const auto* legs = path.leg_layers.data();
  const auto* waves = path.leg_waves.data();
  const auto* down = path.leg_downward.data();
  const auto* s_counts = path.s_leg_counts.data();
  const auto* p_counts = path.p_leg_counts.data();
  for (int32_t type : {1, 2, 3, 4, 1}) {
    trace_ray(path, layers, 12.0f, 40.0f, type, WaveType::S);
    EXPECT_EQ(path.leg_layers.data(), legs);
    EXPECT_EQ(path.leg_waves.data(), waves);
    EXPECT_EQ(path.leg_downward.data(), down);
    EXPECT_EQ(path.s_leg_counts.data(), s_counts);
    EXPECT_EQ(path.p_leg_counts.data(), p_counts);
  }
  // Each trace starts afresh: the last type-1 ray left no trace of the type-4 ray.
  EXPECT_EQ(path.leg_layers, (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(path.s_leg_counts[4], 0.0f);
  EXPECT_EQ(path.deepest_layer, 3u);
}
