/*
 * Tests prepare_simulation, which turns an HfConfig, a slip model and a layered crust into a
 * SimulationState, and also the helpers beside it: path-duration codes, path-duration tables and
 * the single-precision record length. The anonymous-namespace builders make valid inputs and
 * unwrap them: segment() runs build_segment over row-major float grids, slip_model() wraps
 * build_slip_model, crust() cuts four layers with truncate_at_moho, and config() fills fixed
 * parameters. The prepare tests then compare the state against insert_air_layer, moment_weights
 * and moment_scaling run directly, and check which error message comes first for bad models.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "input.hpp"
#include "prepare.hpp"
#include "sim.hpp"

using namespace brontide;

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// slips must hold rows * cols values because each view spans that many; location, strike and
// along-strike hypocentre are fixed, so only slip, subfault size, dip, rake, top depth and
// down-dip hypocentre vary between tests.
SegmentGeometry segment(uint64_t rows, uint64_t cols, std::vector<float> slips, float L, float W, float dip,
                        float rake, float top, float hypo_down_dip) {
  std::vector<float> ones(rows * cols, 1.0f);
  std::vector<float> stress(rows * cols, 30.0f);
  // Row stride is cols floats in bytes and column stride one float, so each vector is read
  // row-major; the view points into v, so v must stay alive until build_segment returns.
  auto view = [rows, cols](const std::vector<float>& v) {
    return GridView{reinterpret_cast<const char*>(v.data()), rows, cols,
                    static_cast<int64_t>(cols * sizeof(float)), static_cast<int64_t>(sizeof(float))};
  };
  SegmentScalars sc{};
  sc.longitude_deg = 140.0f;
  sc.latitude_deg = 37.0f;
  sc.strike_deg = 200.0f;
  sc.dip_deg = dip;
  sc.rake_deg = rake;
  sc.top_depth_km = top;
  sc.subfault_length_km = L;
  sc.subfault_width_km = W;
  sc.hypocentre_along_strike_km = 1.0f;
  sc.hypocentre_down_dip_km = hypo_down_dip;
  auto seg = build_segment(sc, view(slips), view(ones), view(ones), view(stress));
  // EXPECT, not ASSERT, because ASSERT cannot be used in a helper that returns a value; the error
  // text goes into the failure message.
  EXPECT_TRUE(seg.ok()) << seg.error();
  return std::move(seg).value();
}

SlipModelData slip_model(std::vector<SegmentGeometry> segments) {
  auto model = build_slip_model(std::move(segments));
  EXPECT_TRUE(model.ok()) << model.error();
  return std::move(model).value();
}

std::vector<Layer> crust() {
  const std::vector<Layer> given = {
      Layer{3.0, 1.8, 2.1, 0.0f, 2.0f, 150.0f, 75.0f},
      Layer{5.5, 3.2, 2.6, 0.0f, 8.0f, 400.0f, 200.0f},
      Layer{6.5, 3.7, 2.8, 0.0f, 20.0f, 600.0f, 300.0f},
      Layer{8.0, 4.6, 3.3, 0.0f, 0.0f, 1000.0f, 500.0f},
  };
  return truncate_at_moho(given, 4.5).value();
}

// These values reappear in the state checks: 1.68 and 0.4 in fc_coef, 0.8, 0.6, 0.8 and 0.1 as the
// rupture velocity fraction, shallow, deep and sigma, 25 as fmax_hz, and the rayset copied as
// given.
HfConfig config(PathDurationModel model = PathDurationModel::code11, float duration_s = 20.0f, float dt = 0.01f) {
  HfConfig c;
  c.source = SourceParameters{1.68f, 0.4f, 0.8f, 0.6f, 0.8f, 0.1f};
  c.path = PathParameters{{1, 2, -1}, model};
  c.site = SiteParameters{25.0f};
  c.record = RecordParameters{duration_s, dt};
  return c;
}

}  // namespace

// ---------------------------------------------------------------- configuration

TEST(PathDurationModelCode, Mapping) {
  struct Case {
    int32_t code;
    std::optional<PathDurationModel> model;
  };
  // Zero and every negative code shown map to code0; among the positive codes shown, only 1, 2, 11
  // and 12 name a model, and gaps such as 3 or 10 give nullopt.
  const Case cases[] = {
      {0, PathDurationModel::code0},   {-3, PathDurationModel::code0},  {INT32_MIN, PathDurationModel::code0},
      {1, PathDurationModel::code1},   {2, PathDurationModel::code2},   {11, PathDurationModel::code11},
      {12, PathDurationModel::code12}, {3, std::nullopt},               {5, std::nullopt},
      {10, std::nullopt},              {13, std::nullopt},              {INT32_MAX, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path_duration_model_from_code(c.code), c.model) << c.code;
}

// ---------------------------------------------------------------- path duration

TEST(PathDurationTable, ProportionalModels) {
  struct Case {
    PathDurationModel model;
    float slope;
  };
  // Each of these tables is a single row starting at 0 km and 0 s; the models differ only in
  // slope.
  const Case cases[] = {{PathDurationModel::code0, 0.063f}, {PathDurationModel::code1, 0.07f},
                        {PathDurationModel::code2, 0.1f}};
  for (const Case& c : cases) {
    const auto table = path_duration_table(c.model);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].distance_km, 0.0f);
    EXPECT_EQ(table[0].duration_s, 0.0f);
    EXPECT_EQ(table[0].slope_s_per_km, c.slope);
  }
}

TEST(PathDurationTable, PiecewiseModels) {
  const auto t11 = path_duration_table(PathDurationModel::code11);
  ASSERT_EQ(t11.size(), 6u);
  EXPECT_EQ(t11[2].distance_km, 45.0f);
  EXPECT_EQ(t11[2].duration_s, 8.4f);
  EXPECT_EQ(t11[2].slope_s_per_km, 0.03125f);
  // The slopes are compared exactly against float expressions, so the table must compute them in
  // single precision in this order.
  EXPECT_EQ(t11[0].slope_s_per_km, 2.4f / 7.0f);
  EXPECT_EQ(t11[5].distance_km, 270.0f);
  EXPECT_EQ(t11[5].duration_s, 34.2f);
  EXPECT_EQ(t11[5].slope_s_per_km, 0.17684212f);
  // The last two rows share one slope, 0.17684212 s/km.
  EXPECT_EQ(t11[4].slope_s_per_km, 0.17684212f);

  const auto t12 = path_duration_table(PathDurationModel::code12);
  ASSERT_EQ(t12.size(), 8u);
  EXPECT_EQ(t12[3].distance_km, 50.0f);
  EXPECT_EQ(t12[3].slope_s_per_km, 0.0f);
  // (25.1 - 17.5) / (50 - 35) is about 0.507 s/km, the slope from the 35 km row to the 50 km row,
  // where the slope then drops to 0.
  EXPECT_EQ(t12[2].slope_s_per_km, (25.1f - 17.5f) / (50.0f - 35.0f));
  EXPECT_EQ(t12[7].distance_km, 600.0f);
  EXPECT_EQ(t12[7].duration_s, 69.1f);
  EXPECT_EQ(t12[7].slope_s_per_km, (69.1f - 46.0f) / (600.0f - 392.0f));
  EXPECT_EQ(t12[7].slope_s_per_km, t12[6].slope_s_per_km);

  for (const auto* table : {&t11, &t12}) {
    // Distances must strictly increase from each row to the next.
    for (size_t i = 1; i < table->size(); ++i) EXPECT_LT((*table)[i - 1].distance_km, (*table)[i].distance_km);
  }
}

// ---------------------------------------------------------------- record length

TEST(RecordLength, SinglePrecisionTruncation) {
  struct Case {
    float duration_s, dt;
    uint64_t n_time;
  };
  // The count is duration / dt truncated in float: 5.7 / 0.1 gives 56, not 57, and 0.5 / 0.3 gives
  // 1. Negative, NaN, 0/0 and 1/inf give 0. A positive infinite quotient, as in 10/0 or inf/1,
  // saturates to UINT64_MAX, and 1e19 shows the float quotient's rounding carried into the
  // integer.
  const Case cases[] = {
      {20.0f, 0.01f, 2000},       {5.7f, 0.1f, 56},   {10.0f, 0.3f, 33},     {-1.0f, 0.01f, 0},
      {0.0f, 0.0f, 0},            {kNaNf, 0.1f, 0},   {10.0f, 0.0f, UINT64_MAX}, {-10.0f, 0.0f, 0},
      {kInff, 1.0f, UINT64_MAX},  {1.0f, kInff, 0},   {0.5f, 0.3f, 1},       {1e19f, 1.0f, 9999999980506447872ull},
  };
  for (const Case& c : cases) EXPECT_EQ(record_length(c.duration_s, c.dt), c.n_time) << c.duration_s << "/" << c.dt;
}

// ---------------------------------------------------------------- prepare_simulation

TEST(PrepareSimulation, BuildsTheWholeState) {
  const std::vector<float> slips_a = {50.0f, 0.0f, 120.0f, 80.0f, 10.0f, 0.0f};
  const std::vector<float> slips_b = {30.0f, 60.0f};
  // Both segments use 2 x 1.5 km subfaults, so the dicing check passes. Segment a has two zero
  // slips, and b has dip 30 and rake 0.
  const SlipModelData model = slip_model({segment(2, 3, slips_a, 2.0f, 1.5f, 67.5f, 90.0f, 3.0f, 2.0f),
                                          segment(2, 1, slips_b, 2.0f, 1.5f, 30.0f, 0.0f, 4.0f, 1.0f)});
  const std::vector<Layer> layers = crust();
  ASSERT_EQ(layers.size(), 4u);
  const HfConfig cfg = config(PathDurationModel::code11, 5.7f, 0.1f);

  auto result = prepare_simulation(cfg, model, layers);
  ASSERT_TRUE(result.ok()) << result.error();
  const SimulationState& st = result.value();

  // Site knot grid: natural logarithms of the single-precision frequencies.
  ASSERT_EQ(st.site_knot_count, 20u);
  // Knots run from 0.01 to 70 Hz, and index 10 is exactly 1 Hz, so its log is 0.
  EXPECT_EQ(st.site_knot_logs.front(), std::log(0.01f));
  EXPECT_EQ(st.site_knot_logs.back(), std::log(70.0f));
  EXPECT_EQ(st.site_knot_logs[10], 0.0f);  // 1 Hz
  for (size_t i = 1; i < 20; ++i) EXPECT_LT(st.site_knot_logs[i - 1], st.site_knot_logs[i]);

  // Segments copied, path table, record.
  ASSERT_EQ(st.segments.size(), 2u);
  EXPECT_EQ(st.segments[0].subfaults[2].slip, 120.0f);
  EXPECT_EQ(st.path_duration.size(), 6u);
  // 56 follows from the 5.7 s / 0.1 s truncation checked in RecordLength.
  EXPECT_EQ(st.n_time, 56u);
  EXPECT_EQ(st.dt, 0.1f);

  // Layers: air layer in front, widened; vs_max over all of them.
  const std::vector<Layer> with_air = insert_air_layer(layers);
  ASSERT_EQ(st.layers.size(), 5u);
  // The air layer ends at 0.0001 km, taken as a float and widened to double, and its qs equals the
  // first user layer's 75; layers[1] is that user layer, ending at 2 km.
  EXPECT_EQ(st.layers[0].depth_bottom, static_cast<double>(0.0001f));
  EXPECT_EQ(st.layers[0].qs, 75.0f);
  EXPECT_EQ(st.layers[1].depth_bottom, 2.0);
  EXPECT_EQ(st.layers[4].thickness, 0.0);
  EXPECT_EQ(st.vs_max, 4.6f);

  // Slip-model preparation on the list with the air layer.
  const std::vector<SegmentGeometry>& segs = model.segments;
  // dl is the float square root of the subfault area: sqrt(2 * 1.5) is about 1.732.
  EXPECT_EQ(st.dl, std::sqrt(2.0f * 1.5f));
  const MomentWeights mw = moment_weights(segs, with_air);
  // Six active subfaults: the four nonzero slips of a and both of b.
  EXPECT_EQ(mw.n_active, 6u);
  const auto scaling = moment_scaling(segs, st.dl, mw.raw_sum, mw.n_active);
  // Prefix sums of the subfault counts, 6 and 2, give each segment's slice of the flat arrays.
  ASSERT_EQ(st.subfault_offset, (std::vector<uint64_t>{0, 6, 8}));
  for (size_t s = 0; s < 2; ++s) {
    const SegmentSubfaults sub = segment_subfaults(st, s);
    EXPECT_EQ(std::vector<float>(sub.moment_weights.begin(), sub.moment_weights.end()), mw.weights[s]);
    ASSERT_EQ(sub.subevent_moment.size(), segs[s].subfaults.size());
    for (size_t k = 0; k < segs[s].subfaults.size(); ++k) {
      EXPECT_EQ(sub.subevent_moment[k], scaling[s][k].subevent_moment);
      EXPECT_EQ(sub.moment_ratio[k], scaling[s][k].moment_ratio);
    }
  }
  // The active weights average 1.
  float active = 0.0f;
  // The active weights are normalised to sum to their count, here 6.
  for (float v : st.moment_weights) active += v;
  EXPECT_NEAR(active, 6.0f, 1e-5f);

  ASSERT_EQ(st.segment_mechanisms.size(), 2u);
  // With this rake the divisor is 1 / (1 + 0.5 * 0.4) = 1/1.2, so fc_coef is about 2.016; segment
  // 1, with rake 0, keeps 1.68.
  EXPECT_EQ(st.segment_mechanisms[0].fc_coef, 1.68f / (1.0f / (1.0f + 0.5f * 1.0f * 0.4f)));
  EXPECT_EQ(st.segment_mechanisms[1].fc_coef, 1.68f);
  EXPECT_EQ(st.segment_mechanisms[0].dip_rad, 67.5f * 0.017453292f);

  // Hypocentres at 3 + sin(67.5) * 2 and 4 + 0.5: both shallower than 15 km.
  EXPECT_EQ(st.deep_taper_top_km, 15.0f);
  // Both hypocentres, about 4.85 km and 4.5 km deep, are above 15 km, so the deep taper stays at
  // 15 to 20 km.
  EXPECT_EQ(st.deep_taper_bottom_km, 20.0f);

  // Copies and constants.
  EXPECT_EQ(st.rayset, (std::vector<int32_t>{1, 2, -1}));
  EXPECT_EQ(st.fmax_hz, 25.0f);
  EXPECT_EQ(st.rupture_velocity_fraction, 0.8f);
  EXPECT_EQ(st.rupture_velocity_shallow, 0.6f);
  EXPECT_EQ(st.rupture_velocity_deep, 0.8f);
  EXPECT_EQ(st.rupture_velocity_sigma, 0.1f);
  EXPECT_EQ(st.perturbation_count, 1000u);
  EXPECT_EQ(st.window_epsilon, 0.2f);
  EXPECT_EQ(st.window_eta, 0.05f);
  EXPECT_EQ(st.shallow_taper_top_km, 5.0f);
  EXPECT_EQ(st.shallow_taper_bottom_km, 8.0f);
}

TEST(PrepareSimulation, DeepHypocentreMovesTheTaper) {
  // A vertical fault topped at 12 km, with its hypocentre 10 km down dip, puts the hypocentre at
  // 22 km.
  const SlipModelData model = slip_model({segment(1, 1, {100.0f}, 2.0f, 2.0f, 90.0f, 90.0f, 12.0f, 10.0f)});
  ASSERT_EQ(model.max_hypocentre_depth_km, 22.0f);
  auto result = prepare_simulation(config(), model, crust());
  ASSERT_TRUE(result.ok()) << result.error();
  // The taper top moves down to the hypocentre and keeps its 5 km span.
  EXPECT_EQ(result.value().deep_taper_top_km, 22.0f);
  EXPECT_EQ(result.value().deep_taper_bottom_km, 27.0f);
}

TEST(PrepareSimulation, DicingMismatchIsTheFirstError) {
  // Widths 1.5 and 2, and no slip anywhere: the dicing message wins.
  const SlipModelData model = slip_model({segment(1, 1, {0.0f}, 2.0f, 1.5f, 45.0f, 90.0f, 2.0f, 0.5f),
                                          segment(1, 1, {0.0f}, 2.0f, 2.0f, 45.0f, 90.0f, 2.0f, 0.5f)});
  // This model breaks two rules, mixed widths and no slip, and only the dicing message is
  // reported.
  auto result = prepare_simulation(config(), model, crust());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "segment 1 has subfault_width_km = 2 km, but segment 0 has 1.5 km; every segment must be diced the same "
            "way because the subfault size is one quantity for the whole run");
}

TEST(PrepareSimulation, RejectsASlipModelWithoutActiveSubfault) {
  const std::string message =
      "the slip model has no active subfault: every subfault moment is at most 0.001, so nothing would radiate";
  // Zero, negative or NaN, and tiny positive slips must all end in the same no-active-subfault
  // error.
  const std::vector<std::vector<float>> slip_sets = {
      {0.0f, 0.0f, 0.0f},
      {-10.0f, kNaNf, 0.0f},
      {1e-7f, 1e-7f, 1e-7f},  // positive, but every raw moment stays below 0.001
  };
  for (const auto& slips : slip_sets) {
    const SlipModelData model = slip_model({segment(1, 3, slips, 2.0f, 2.0f, 45.0f, 90.0f, 2.0f, 0.5f)});
    auto result = prepare_simulation(config(), model, crust());
    ASSERT_FALSE(result.ok()) << slips[0];
    EXPECT_EQ(result.error(), message);
  }
}

TEST(PrepareSimulation, SingleLayerModelHasNoAirLayer) {
  // A first layer 0.0005 km thick gets no air layer: layer 0 is the user's own.
  const std::vector<Layer> thin = truncate_at_moho(std::vector<Layer>{Layer{3.0, 1.8, 2.1, 0.0f, 0.0005f, 80, 40}}, 4.5).value();
  const SlipModelData model = slip_model({segment(1, 1, {100.0f}, 2.0f, 2.0f, 45.0f, 90.0f, 2.0f, 0.5f)});
  // With duration and dt both 0, n_time is 0, and code0's table has one row.
  auto result = prepare_simulation(config(PathDurationModel::code0, 0.0f, 0.0f), model, thin);
  ASSERT_TRUE(result.ok()) << result.error();
  // The 0.0005 km first layer gets no air layer in front, so layer 0 is still the user's own, with
  // vp 3.
  ASSERT_EQ(result.value().layers.size(), 1u);
  EXPECT_EQ(result.value().layers[0].vp, 3.0);
  EXPECT_EQ(result.value().n_time, 0u);
  EXPECT_EQ(result.value().path_duration.size(), 1u);
}
