/*
 * Tests turning raw slip-model grids and a layered velocity model into the prepared inputs of a
 * run. A `Grid` helper holds the same values in C or Fortran memory order and hands
 * `build_segment` a byte-strided `GridView`, so each check can be run over both layouts. `segment`
 * and `layer` build valid segments and layers from a few numbers, which later tests feed into the
 * crust chain (`truncate_at_moho`, then `insert_air_layer`, then `widen_layers`) and into dicing,
 * moment-weight, mechanism and taper calculations. Most tests pin exact float results and exact
 * error text, including for NaN, infinity, signed zero and empty input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "input.hpp"

using namespace brontide;

namespace {

// Both precisions are needed: segment grids hold floats, while layer velocities and densities are
// doubles.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A grid stored row-major (C order) or column-major (Fortran order), read
// through the strided view the binding hands over.
struct Grid {
  // Holds rows * cols values in the memory order chosen by `fortran`.
  std::vector<float> data;
  uint64_t rows = 0, cols = 0;
  bool fortran = false;

  // The values must already be in row-major order with rows * cols entries; nothing here checks
  // the count.
  static Grid c_order(uint64_t rows, uint64_t cols, std::vector<float> values) {
    return Grid{std::move(values), rows, cols, false};
  }
  // values given row by row, stored column by column
  static Grid f_order(uint64_t rows, uint64_t cols, const std::vector<float>& row_major) {
    // Element (r, c) moves to c * rows + r. For the 2x2 list {5, -1, 0, 7}, memory becomes {5, 0,
    // -1, 7}.
    Grid g{std::vector<float>(row_major.size()), rows, cols, true};
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t c = 0; c < cols; ++c) g.data[c * rows + r] = row_major[r * cols + c];
    return g;
  }
  static Grid filled(uint64_t rows, uint64_t cols, float v) { return c_order(rows, cols, std::vector<float>(rows * cols, v)); }

  // The view only points into `data`, so the Grid must outlive every use of the view.
  GridView view() const {
    GridView v;
    v.data = reinterpret_cast<const char*>(data.data());
    v.rows = rows;
    v.cols = cols;
    const int64_t f = sizeof(float);
    // Strides are in bytes. A 2x3 grid in C order gets row_stride 12 and col_stride 4; in Fortran
    // order it gets row_stride 4 and col_stride 8.
    v.row_stride = fortran ? f : f * static_cast<int64_t>(cols);
    v.col_stride = fortran ? f * static_cast<int64_t>(rows) : f;
    return v;
  }
};

// Only the subfault length and width vary between calls; every other field is fixed, so tests can
// compare whole segments field by field.
SegmentScalars scalars(float L = 2.0f, float W = 2.0f) {
  SegmentScalars s{};
  s.longitude_deg = -118.5f;
  s.latitude_deg = 34.2f;
  s.strike_deg = 120.0f;
  s.dip_deg = 40.0f;
  s.rake_deg = 100.0f;
  s.top_depth_km = 5.0f;
  s.subfault_length_km = L;
  s.subfault_width_km = W;
  s.hypocentre_along_strike_km = 3.0f;
  s.hypocentre_down_dip_km = 4.0f;
  return s;
}

// Rise and rupture times are 1 and stress drop is 50 everywhere. A failed build is reported
// through EXPECT_TRUE before `value()` is taken, so the error text appears in the test log.
SegmentGeometry segment(uint64_t rows, uint64_t cols, std::vector<float> slips, SegmentScalars sc = scalars()) {
  const Grid slip = Grid::c_order(rows, cols, std::move(slips));
  const Grid ones = Grid::filled(rows, cols, 1.0f);
  const Grid stress = Grid::filled(rows, cols, 50.0f);
  // The four grids go in the order slip, rise time, rupture time, stress drop, which is the order
  // the shape message lists them.
  auto seg = build_segment(sc, slip.view(), ones.view(), ones.view(), stress.view());
  EXPECT_TRUE(seg.ok()) << seg.error();
  return std::move(seg).value();
}

Layer layer(float thickness, double vp, double vs, double density = 2.7, float qp = 200.0f, float qs = 100.0f) {
  // Field order is vp, vs, density, depth_bottom, thickness, qp, qs. depth_bottom starts at 0 and
  // `truncate_at_moho` fills it with running depths.
  return Layer{vp, vs, density, 0.0f, thickness, qp, qs};
}

// Only depth_bottom matters here, because `source_layer` reads bottoms directly and never sums
// thicknesses.
Layer bottomed(float depth_bottom) {
  Layer l = layer(0.0f, 6.0, 3.5);
  l.depth_bottom = depth_bottom;
  return l;
}

}  // namespace

// ---------------------------------------------------------------- segments

TEST(BuildSegment, ShapeMismatchMessage) {
  const Grid a = Grid::filled(2, 3, 1.0f);
  const Grid b = Grid::filled(3, 2, 1.0f);
  // Only the stress grid is 3x2, yet the message gives the shape of all four grids.
  auto r = build_segment(scalars(), a.view(), a.view(), a.view(), b.view());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "slip (2, 3), rise_time_s (2, 3), rupture_time_s (2, 3) and stress_drop_bars (3, 2) must have the same "
            "shape -- they describe the same subfaults");
}

TEST(BuildSegment, ShapeCheckedBeforeStress) {
  const Grid a = Grid::filled(2, 2, 1.0f);
  const Grid nan_stress = Grid::filled(2, 2, kNaNf);
  const Grid other = Grid::filled(2, 1, 1.0f);
  // The stress drops are all NaN, but the rise-time shape error is the one reported, so shapes
  // must be compared before any value check.
  auto r = build_segment(scalars(), a.view(), other.view(), a.view(), nan_stress.view());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "slip (2, 2), rise_time_s (2, 1), rupture_time_s (2, 2) and stress_drop_bars (2, 2) must have the same "
            "shape -- they describe the same subfaults");
}

TEST(BuildSegment, StressCheckReportsFirstFailureInRowMajorOrder) {
  const Grid ones = Grid::filled(2, 2, 1.0f);
  // Row 0 holds 5 and -1, row 1 holds 0 (and 7). In Fortran order the 0 comes
  // before the -1 in memory; the check must still report -1.
  for (bool fortran : {false, true}) {
    // In Fortran order memory holds {5, 0, -1, 7}, so a scan in memory order would stop at 0
    // instead of -1.
    const std::vector<float> row_major = {5.0f, -1.0f, 0.0f, 7.0f};
    const Grid stress = fortran ? Grid::f_order(2, 2, row_major) : Grid::c_order(2, 2, row_major);
    auto r = build_segment(scalars(), ones.view(), ones.view(), ones.view(), stress.view());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "stress_drop_bars must be positive and finite everywhere; got -1") << fortran;
  }
  struct Case {
    float value;
    const char* text;
  };
  // The bad value is printed in shortest form. -0 keeps its sign, NaN is capitalised, and -0.0005
  // is not rounded away.
  const Case bad[] = {{0.0f, "0"}, {-0.0f, "-0"}, {kInff, "inf"}, {kNaNf, "NaN"}, {-0.0005f, "-0.0005"}};
  const Grid one = Grid::filled(1, 1, 1.0f);
  for (const Case& c : bad) {
    const Grid stress = Grid::filled(1, 1, c.value);
    auto r = build_segment(scalars(), one.view(), one.view(), one.view(), stress.view());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("stress_drop_bars must be positive and finite everywhere; got ") + c.text);
  }
  // A positive subnormal stress drop passes.
  const Grid tiny = Grid::filled(1, 1, std::numeric_limits<float>::denorm_min());
  EXPECT_TRUE(build_segment(scalars(), one.view(), one.view(), one.view(), tiny.view()).ok());
}

TEST(BuildSegment, EmptyGrid) {
  // A zero in either dimension is enough to reject the grid.
  for (auto [rows, cols] : {std::pair<uint64_t, uint64_t>{0, 4}, {3, 0}, {0, 0}}) {
    const Grid g = Grid::c_order(rows, cols, {});
    auto r = build_segment(scalars(), g.view(), g.view(), g.view(), g.view());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "a segment needs at least one subfault; got an empty grid");
  }
}

TEST(BuildSegment, RowMajorSubfaultsWhateverTheLayout) {
  // 2 rows down dip, 3 columns along strike; value = 10 * row + column + offset.
  auto values = [](float offset) {
    std::vector<float> v;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) v.push_back(10.0f * r + c + offset);
    return v;
  };
  // Subfault length 3 and width 2, which give half_length 3 * 0.5 * 3 = 4.5 below.
  const SegmentScalars sc = scalars(3.0f, 2.0f);
  for (bool fortran : {false, true}) {
    auto make = [&](float offset) {
      return fortran ? Grid::f_order(2, 3, values(offset)) : Grid::c_order(2, 3, values(offset));
    };
    const Grid slip = make(100.0f), rise = make(200.0f), trup = make(300.0f), stress = make(400.0f);
    auto r = build_segment(sc, slip.view(), rise.view(), trup.view(), stress.view());
    ASSERT_TRUE(r.ok()) << r.error();
    const SegmentGeometry& seg = r.value();
    EXPECT_EQ(seg.n_down, 2u);
    EXPECT_EQ(seg.n_along, 3u);
    ASSERT_EQ(seg.subfaults.size(), 6u);
    for (int row = 0; row < 2; ++row) {
      for (int col = 0; col < 3; ++col) {
        // Subfaults are stored by row down dip, then by column, at row * n_along + col.
        const Subfault& sf = seg.subfaults[row * 3 + col];
        const float v = 10.0f * row + col;
        EXPECT_EQ(sf.slip, v + 100.0f);
        EXPECT_EQ(sf.rise_time_s, v + 200.0f);
        EXPECT_EQ(sf.rupture_time_s, v + 300.0f);
        EXPECT_EQ(sf.stress_drop_bars, v + 400.0f);
      }
    }
    EXPECT_EQ(seg.half_length, 4.5f);  // 3 * 0.5 * 3
    EXPECT_EQ(seg.scalars.subfault_length_km, 3.0f);
    EXPECT_EQ(seg.scalars.subfault_width_km, 2.0f);
    EXPECT_EQ(seg.scalars.longitude_deg, -118.5f);
    EXPECT_EQ(seg.scalars.latitude_deg, 34.2f);
    EXPECT_EQ(seg.scalars.strike_deg, 120.0f);
    EXPECT_EQ(seg.scalars.dip_deg, 40.0f);
    EXPECT_EQ(seg.scalars.rake_deg, 100.0f);
    EXPECT_EQ(seg.scalars.top_depth_km, 5.0f);
    EXPECT_EQ(seg.scalars.hypocentre_along_strike_km, 3.0f);
    EXPECT_EQ(seg.scalars.hypocentre_down_dip_km, 4.0f);
  }
}

TEST(BuildSegment, HalfLengthSteps) {
  // (f32)n_along * 0.5 * L, rounded after each step.
  const SegmentGeometry one = segment(1, 1, {1.0f}, scalars(2.7f, 1.0f));
  // With one column: 1 * 0.5 * 2.7 rounded to float.
  EXPECT_EQ(one.half_length, 0.5f * 2.7f);
  const SegmentGeometry seven = segment(1, 7, std::vector<float>(7, 1.0f), scalars(0.3f, 1.0f));
  EXPECT_EQ(seven.half_length, 7.0f * 0.5f * 0.3f);
}

TEST(BuildSlipModel, CountsAndHypocentreDepth) {
  // An empty segment list is rejected before any depth is computed.
  EXPECT_EQ(build_slip_model({}).error(), "a slip model needs at least one segment");

  SegmentScalars a = scalars();
  a.top_depth_km = 2.0f;
  a.dip_deg = 30.0f;
  a.hypocentre_down_dip_km = 10.0f;
  SegmentScalars b = scalars();
  b.top_depth_km = 1.0f;
  b.dip_deg = 90.0f;
  b.hypocentre_down_dip_km = 3.0f;
  // A 2x3 grid plus a 4x1 grid gives 10 subfaults.
  auto model = build_slip_model({segment(2, 3, std::vector<float>(6, 1.0f), a), segment(4, 1, {1, 1, 1, 1}, b)});
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model.value().segments.size(), 2u);
  EXPECT_EQ(model.value().subfault_count, 10u);
  // Depth is top + sin(dip) * down-dip distance. Segment a gives 2 + 0.5 * 10 = 7 and segment b
  // gives 1 + 1 * 3 = 4, so the maximum is 7. The float degree-to-radian constant makes the
  // expectation match bit for bit.
  const float expected = 2.0f + std::sin(30.0f * 0.017453292f) * 10.0f;
  EXPECT_EQ(model.value().max_hypocentre_depth_km, expected);

  // Starts from 0 (never negative); a NaN candidate is ignored.
  SegmentScalars shallow = scalars();
  // This segment's candidate is -3 + sin(40°) * 0 = -3, which is below the starting value 0.
  shallow.top_depth_km = -3.0f;
  shallow.hypocentre_down_dip_km = 0.0f;
  SegmentScalars nan_dip = scalars();
  nan_dip.dip_deg = kNaNf;
  auto m2 = build_slip_model({segment(1, 1, {1.0f}, shallow), segment(1, 1, {1.0f}, nan_dip)});
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2.value().max_hypocentre_depth_km, 0.0f);
}

// ---------------------------------------------------------------- crust

TEST(TruncateAtMoho, KeepsLayersAboveTheMoho) {
  // Thicknesses 1, 2, 5, 10 give running bottoms 1, 3, 8, 18. The S speeds are 2.0, 3.0, 4.5 and
  // 4.6.
  const std::vector<Layer> given = {layer(1, 3.5, 2.0, 2.2, 100, 50), layer(2, 5.2, 3.0, 2.5, 200, 100),
                                    layer(5, 7.8, 4.5, 2.9, 300, 150), layer(10, 8.0, 4.6, 3.0, 400, 200)};
  struct Case {
    double vs_moho;
    std::vector<float> bottoms;
    std::vector<float> thicknesses;
  };
  // With vs_moho 4.5 the third layer reaches it. That layer is kept as the half-space, with the
  // bottom of the layer above (3) and thickness 0. When no layer reaches vs_moho (5.0, NaN, inf),
  // all four are kept and only the last one's thickness is zeroed.
  const Case cases[] = {
      {4.5, {1, 3, 3}, {1, 2, 0}},
      {5.0, {1, 3, 8, 18}, {1, 2, 5, 0}},
      {kNaN, {1, 3, 8, 18}, {1, 2, 5, 0}},
      {kInf, {1, 3, 8, 18}, {1, 2, 5, 0}},
      {3.0, {1, 1}, {1, 0}},
  };
  for (const Case& c : cases) {
    auto r = truncate_at_moho(given, c.vs_moho);
    ASSERT_TRUE(r.ok()) << c.vs_moho;
    const auto& kept = r.value();
    ASSERT_EQ(kept.size(), c.bottoms.size()) << c.vs_moho;
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].depth_bottom, c.bottoms[i]) << c.vs_moho << " layer " << i;
      EXPECT_EQ(kept[i].thickness, c.thicknesses[i]) << c.vs_moho << " layer " << i;
      EXPECT_EQ(kept[i].vp, given[i].vp);
      EXPECT_EQ(kept[i].vs, given[i].vs);
      EXPECT_EQ(kept[i].density, given[i].density);
      EXPECT_EQ(kept[i].qp, given[i].qp);
      EXPECT_EQ(kept[i].qs, given[i].qs);
    }
  }
}

TEST(TruncateAtMoho, Errors) {
  EXPECT_EQ(truncate_at_moho({}, 4.5).error(), "velocity model has no layers");
  const std::vector<Layer> given = {layer(1, 3.5, 2.0), layer(2, 5.2, 3.0)};
  // The first layer's vs of 2.0 counts as reaching vs_moho 2.0 exactly, so the comparison is vs >=
  // vs_moho.
  EXPECT_EQ(truncate_at_moho(given, 2.0).error(),
            "the first layer already reaches vs_moho = 2 km/s, so there is no model above the Moho to simulate");
  EXPECT_EQ(truncate_at_moho(given, 1.5).error(),
            "the first layer already reaches vs_moho = 1.5 km/s, so there is no model above the Moho to simulate");
  EXPECT_EQ(truncate_at_moho(given, -kInf).error(),
            "the first layer already reaches vs_moho = -inf km/s, so there is no model above the Moho to simulate");
  // A NaN first-layer vs never reaches the Moho.
  const std::vector<Layer> nan_first = {layer(1, 3.5, kNaN), layer(2, 5.2, 3.0)};
  EXPECT_TRUE(truncate_at_moho(nan_first, 2.0).ok());
}

TEST(TruncateAtMoho, DepthsAddInSinglePrecision) {
  const std::vector<Layer> given = {layer(0.1f, 3.5, 2.0), layer(0.2f, 5.2, 3.0), layer(0.3f, 6.0, 3.2)};
  auto r = truncate_at_moho(given, 9.0);
  ASSERT_TRUE(r.ok());
  // The sum is rounded to float after each addition, which can differ from adding the same values
  // in double.
  const float d1 = 0.1f + 0.2f;
  EXPECT_EQ(r.value()[1].depth_bottom, d1);
  EXPECT_EQ(r.value()[2].depth_bottom, d1 + 0.3f);
}

TEST(AirLayer, InsertedOnANormalModel) {
  // vs_moho 9 is above every layer's vs, so both layers survive.
  auto truncated = truncate_at_moho(std::vector<Layer>{layer(1, 3.5, 2.0, 2.2, 120, 60), layer(2, 6.0, 3.5)}, 9.0);
  ASSERT_TRUE(truncated.ok());
  const std::vector<Layer> with_air = insert_air_layer(truncated.value());
  ASSERT_EQ(with_air.size(), 3u);
  const Layer& air = with_air[0];
  // These doubles are exactly the floats 0.001f and 0.0005f widened, so the air constants are held
  // in single precision.
  EXPECT_EQ(air.vp, 0.0010000000474974513);
  EXPECT_EQ(air.vs, 0.0005000000237487257);
  EXPECT_EQ(air.density, 0.0010000000474974513);
  EXPECT_EQ(air.depth_bottom, 0.0001f);
  EXPECT_EQ(air.thickness, 0.0001f);
  // The air layer copies its Q values from the first real layer.
  EXPECT_EQ(air.qp, 120.0f);
  EXPECT_EQ(air.qs, 60.0f);
  // The real layers keep their depths.
  EXPECT_EQ(with_air[1].depth_bottom, 1.0f);
  EXPECT_EQ(with_air[1].thickness, 1.0f);
  EXPECT_EQ(with_air[2].depth_bottom, 3.0f);
  EXPECT_EQ(with_air[2].thickness, 0.0f);

  const std::vector<PreparedLayer> prepared = widen_layers(with_air);
  ASSERT_EQ(prepared.size(), 3u);
  // Depths widen from float exactly, so 0.0001f becomes its double value, not 0.0001.
  EXPECT_EQ(prepared[0].depth_bottom, static_cast<double>(0.0001f));
  EXPECT_EQ(prepared[0].thickness, static_cast<double>(0.0001f));
  EXPECT_EQ(prepared[1].vp, 3.5);
  EXPECT_EQ(prepared[1].vs, 2.0);
  EXPECT_EQ(prepared[1].density, 2.2);
  EXPECT_EQ(prepared[1].qp, 120.0f);
  EXPECT_EQ(prepared[1].qs, 60.0f);
}

TEST(AirLayer, ThresholdsAreStrict) {
  struct Case {
    float depth_bottom;
    double vp;
    bool inserted;
  };
  // Air is inserted only when the first bottom is strictly above 0.001 and vp is strictly above
  // 0.01. NaN fails both tests.
  const Case cases[] = {
      {1.0f, 3.5, true},      {0.0005f, 3.5, false}, {0.001f, 3.5, false}, {0.0011f, 3.5, true},
      {1.0f, 0.005, false},   {1.0f, 0.01, false},   {1.0f, 0.0101, true}, {kNaNf, 3.5, false},
      {1.0f, kNaN, false},
  };
  for (const Case& c : cases) {
    // vs is half of vp in every case, so vp alone decides the vp threshold.
    Layer l = layer(c.depth_bottom, c.vp, 0.5 * c.vp);
    l.depth_bottom = c.depth_bottom;
    const std::vector<Layer> out = insert_air_layer({l, layer(0, 6.0, 3.5)});
    EXPECT_EQ(out.size(), c.inserted ? 3u : 2u) << c.depth_bottom << " " << c.vp;
    if (!c.inserted) {
      // 2.7 is the default density from `layer`; the air layer would carry 0.001.
      EXPECT_EQ(out[0].density, 2.7);  // the user's layer, not the air
    }
  }
  EXPECT_TRUE(insert_air_layer({}).empty());
}

TEST(SourceLayer, FirstBottomAtOrBelowTheDepth) {
  // The bottoms 0.0001, 1, 3, 3 include a duplicate to test which index wins.
  const std::vector<Layer> layers = {bottomed(0.0001f), bottomed(1.0f), bottomed(3.0f), bottomed(3.0f)};
  const std::vector<PreparedLayer> prepared = widen_layers(layers);
  struct Case {
    float depth;
    uint64_t index;
  };
  // The result is the first layer whose bottom is at or below the depth. 1.0 gives 1 (equal
  // counts), and 3.0 gives 2 (first of the duplicates). 3.5, NaN and inf match nothing and fall to
  // the last index; 0 and negative depths give 0.
  const Case cases[] = {{0.5f, 1}, {3.0f, 2}, {3.5f, 3}, {0.0f, 0}, {-2.0f, 0}, {1.0f, 1}, {kNaNf, 3}, {kInff, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(source_layer(c.depth, layers), c.index) << c.depth;
    EXPECT_EQ(source_layer(c.depth, prepared), c.index) << c.depth;
  }
  // An empty layer list has no last index to fall back on, so it throws.
  EXPECT_THROW(source_layer(1.0f, std::span<const Layer>{}), InternalError);
}

TEST(VsMax, LargestAsSinglePrecisionIgnoringNaN) {
  auto prepared = [](std::vector<double> vs) {
    std::vector<Layer> layers;
    for (double v : vs) layers.push_back(layer(1, 6.0, v));
    return widen_layers(layers);
  };
  // Each vs is converted to float before the maximum is taken.
  EXPECT_EQ(vs_max(prepared({0.0005, 2.0, 4.6, 3.5})), 4.6f);
  EXPECT_EQ(vs_max(prepared({kNaN, 2.0, kNaN})), 2.0f);
  // The maximum starts at the lowest finite float. NaN and -inf never compare greater than it, so
  // it is returned unchanged.
  EXPECT_EQ(vs_max(prepared({kNaN})), -3.4028235e38f);
  EXPECT_EQ(vs_max(prepared({-kInf})), -3.4028235e38f);
  // 1e300 overflows to float infinity, which then becomes the maximum.
  EXPECT_EQ(vs_max(prepared({1e300})), kInff);  // converted to f32 before comparing
}

// ---------------------------------------------------------------- slip-model preparation

TEST(CheckDicing, Messages) {
  const std::string tail =
      "; every segment must be diced the same way because the subfault size is one quantity for the whole run";
  auto seg = [](float L, float W) { return segment(1, 1, {1.0f}, scalars(L, W)); };

  // Only the first mismatch is reported, and every segment is compared with segment 0.
  EXPECT_EQ(check_dicing(std::vector{seg(2, 1.5f), seg(2, 2)}),
            "segment 1 has subfault_width_km = 2 km, but segment 0 has 1.5 km" + tail);
  EXPECT_EQ(check_dicing(std::vector{seg(2, 1.5f), seg(2, 2), seg(3, 1.5f)}),
            "segment 1 has subfault_width_km = 2 km, but segment 0 has 1.5 km" + tail);
  // NaN never equals NaN, so two NaN lengths count as a mismatch.
  EXPECT_EQ(check_dicing(std::vector{seg(kNaNf, 1), seg(kNaNf, 1)}),
            "segment 1 has subfault_length_km = NaN km, but segment 0 has NaN km" + tail);
  // Length is checked before width; later segments are reached.
  EXPECT_EQ(check_dicing(std::vector{seg(2, 1), seg(2, 1), seg(0.1f, 3)}),
            "segment 2 has subfault_length_km = 0.1 km, but segment 0 has 2 km" + tail);

  // A single segment has nothing to be compared with, so even NaN sizes pass.
  EXPECT_FALSE(check_dicing(std::vector{seg(kNaNf, kNaNf)}).has_value());
  EXPECT_FALSE(check_dicing(std::vector{seg(2, 1.5f), seg(2, 1.5f), seg(2, 1.5f)}).has_value());
  // -0 equals 0 under IEEE comparison.
  EXPECT_FALSE(check_dicing(std::vector{seg(0.0f, 1), seg(-0.0f, 1)}).has_value());
}

TEST(SubfaultSize, SqrtOfLengthTimesWidth) {
  auto seg = [](float L, float W) { return segment(1, 1, {1.0f}, scalars(L, W)); };
  // The result is the float mean of sqrt(L * W) over the segments: a sum, then a division by the
  // count.
  EXPECT_EQ(subfault_size(std::vector{seg(2, 2)}), 2.0f);
  EXPECT_EQ(subfault_size(std::vector{seg(3, 1.7f)}), std::sqrt(3.0f * 1.7f));
  EXPECT_EQ(subfault_size(std::vector{seg(3, 1.7f), seg(3, 1.7f), seg(3, 1.7f)}),
            (std::sqrt(3.0f * 1.7f) + std::sqrt(3.0f * 1.7f) + std::sqrt(3.0f * 1.7f)) / 3.0f);
  // The sum starts from -0.0: only a run of -0.0 roots keeps the sign.
  EXPECT_TRUE(std::signbit(subfault_size(std::vector{seg(-0.0f, 1.0f)})));
  // -0 + 0 rounds to +0, so one positive-zero root clears the sign.
  EXPECT_FALSE(std::signbit(subfault_size(std::vector{seg(0.0f, 1.0f)})));
}

TEST(MomentWeights, SingleSubfault) {
  // One layer below the air layer: vs 3.5, density 2.7; L = W = 2.
  const std::vector<Layer> layers =
      insert_air_layer(truncate_at_moho(std::vector<Layer>{layer(30, 6.0, 3.5, 2.7)}, 9.0).value());
  const std::vector<SegmentGeometry> segs = {segment(1, 1, {100.0f}, scalars(2.0f, 2.0f))};
  const MomentWeights mw = moment_weights(segs, layers);
  // vs² * density * L * W = 12.25 * 2.7 * 4 = 132.3, so raw = 100 * 132.3.
  const float mu_area = static_cast<float>(3.5 * 3.5 * 2.7 * 2.0 * 2.0);
  const float raw = 100.0f * mu_area;
  EXPECT_EQ(mw.raw_sum, raw);
  EXPECT_EQ(mw.n_active, 1u);
  ASSERT_EQ(mw.weights.size(), 1u);
  ASSERT_EQ(mw.weights[0].size(), 1u);
  // The weight is raw * n_active / active sum, which is 1 for a lone active subfault.
  EXPECT_EQ(mw.weights[0][0], 1.0f);

  const float dl = subfault_size(segs);
  const auto scaling = moment_scaling(segs, dl, mw.raw_sum, mw.n_active);
  // The expected subevent moment is stress drop 50 times dl³ (dl = 2) times 1e21. The ratio
  // divides raw * 1e20 by weight times subevent moment.
  const float subevent = 50.0f * 2.0f * 2.0f * 2.0f * 1e21f;
  EXPECT_EQ(scaling[0][0].subevent_moment, subevent);
  EXPECT_EQ(scaling[0][0].moment_ratio, (raw * 1e20f) / (1.0f * subevent));
}

TEST(MomentWeights, InactiveSubfaultsAndRowDepths) {
  // Slips 0 and 200 on one row: one active subfault.
  const std::vector<Layer> layers =
      insert_air_layer(truncate_at_moho(std::vector<Layer>{layer(30, 6.0, 3.5, 2.7)}, 9.0).value());
  // A slip of 0 gives raw 0, which is not above the activity threshold.
  const MomentWeights mw = moment_weights(std::vector{segment(1, 2, {0.0f, 200.0f})}, layers);
  EXPECT_EQ(mw.n_active, 1u);
  EXPECT_EQ(mw.weights[0][0], 0.0f);
  EXPECT_EQ(mw.weights[0][1], 1.0f);

  // Each row takes the layer at its centre depth: dip 90, W 2, top 0 puts the
  // rows' centres at 1, 3 and 5 km, in layers bottoming at 2, 4 and the half-space.
  const std::vector<Layer> stack = insert_air_layer(
      truncate_at_moho(std::vector<Layer>{layer(2, 4.0, 2.0, 2.0), layer(2, 5.0, 3.0, 2.5), layer(0, 6.0, 3.5, 2.8)},
                       9.0)
          .value());
  SegmentScalars sc = scalars(1.5f, 2.0f);
  sc.dip_deg = 90.0f;
  sc.top_depth_km = 0.0f;
  // The three rows centre at 1, 3 and 5 km. After the air layer the bottoms are 0.0001, 2, 4 and
  // 4, so 5 km matches no bottom and takes the last layer.
  const std::vector<SegmentGeometry> segs = {segment(3, 2, {1, 2, 1, 1, 1e-6f, 1}, sc)};
  const MomentWeights rows = moment_weights(segs, stack);
  auto mu = [](double vs, double rho) { return static_cast<float>(vs * vs * rho * 1.5 * 2.0); };
  const float raw[6] = {1 * mu(2.0, 2.0), 2 * mu(2.0, 2.0), 1 * mu(3.0, 2.5),
                        1 * mu(3.0, 2.5), 1e-6f * mu(3.5, 2.8), 1 * mu(3.5, 2.8)};
  float raw_sum = 0.0f;
  float active_sum = 0.0f;
  for (float v : raw) raw_sum += v;
  // A subfault is active when raw exceeds 0.001. The 1e-6 slip gives about 3.4e-5 and is left out.
  // raw_sum still includes it, and the factor 5 / active_sum scales all six weights.
  for (float v : raw)
    if (v > 0.001f) active_sum += v;
  EXPECT_EQ(rows.raw_sum, raw_sum);
  EXPECT_EQ(rows.n_active, 5u);
  const float factor = 5.0f / active_sum;
  for (int k = 0; k < 6; ++k) EXPECT_EQ(rows.weights[0][k], raw[k] * factor) << k;
}

TEST(MomentWeights, NoActiveSubfaultGivesNaNWeights) {
  const std::vector<Layer> layers =
      insert_air_layer(truncate_at_moho(std::vector<Layer>{layer(30, 6.0, 3.5, 2.7)}, 9.0).value());
  // No slip is positive, so the factor is 0 / 0, NaN, which spreads to every weight.
  const MomentWeights mw = moment_weights(std::vector{segment(1, 2, {0.0f, -5.0f})}, layers);
  EXPECT_EQ(mw.n_active, 0u);
  EXPECT_TRUE(std::isnan(mw.weights[0][0]));
}

TEST(Mechanism, DipAndRakeFactors) {
  struct Case {
    float angle;
    float factor;
  };
  // The factor is 1 up to 45°, 0.5 at 67.5° and 0 from 90° on. Negative and NaN dips give 0.
  const Case dips[] = {{30, 1}, {0, 1}, {45, 1}, {67.5f, 0.5f}, {90, 0}, {95, 0}, {-1, 0}, {kNaNf, 0}};
  for (const Case& c : dips) EXPECT_EQ(dip_factor(c.angle), c.factor) << "dip " << c.angle;
  // Rake is taken modulo one turn (450 and -270 act as 90). The factor is 1 at 90, 0.5 at 45 and
  // 135, and 0 at 0, 180, 270 and for non-finite input.
  const Case rakes[] = {{90, 1},    {45, 0.5f}, {135, 0.5f}, {-90, 0},  {0, 0},      {450, 1},
                        {180, 0},   {-270, 1},  {270, 0},    {-45, 0},  {kNaNf, 0},  {kInff, 0}};
  for (const Case& c : rakes) EXPECT_EQ(rake_factor(c.angle), c.factor) << "rake " << c.angle;
}

TEST(Mechanism, CornerFrequencyCoefficientAndAngles) {
  SegmentScalars sc = scalars();
  sc.strike_deg = 120.0f;
  sc.dip_deg = 67.5f;
  sc.rake_deg = 450.0f;
  const SegmentGeometry seg = segment(1, 1, {1.0f}, sc);
  const SegmentMechanism m = segment_mechanism(seg, 1.68f, 0.3f);
  // Dip 67.5 gives factor 0.5 and rake 450 gives 1, so the boost is 1 + 0.5 * 1 * 0.3 = 1.15. The
  // expression is written in the same order so the float rounding matches.
  EXPECT_EQ(m.fc_coef, 1.68f / (1.0f / (1.0f + 0.5f * 1.0f * 0.3f)));
  EXPECT_EQ(m.strike_rad, 120.0f * 0.017453292f);
  EXPECT_EQ(m.dip_rad, 67.5f * 0.017453292f);
  // Rake stays 450° in radians; it is not wrapped.
  EXPECT_EQ(m.rake_rad, 450.0f * 0.017453292f);  // unnormalised

  sc.rake_deg = 0.0f;  // strike-slip: no boost
  EXPECT_EQ(segment_mechanism(segment(1, 1, {1.0f}, sc), 1.68f, 0.3f).fc_coef, 1.68f);
}

TEST(TaperDepths, DeepTaper) {
  struct Case {
    float h, top, bottom;
  };
  // top = max(h, 15) and bottom = top + 5. An h of 0 or NaN gives 15 to 20.
  const Case cases[] = {{10, 15, 20}, {22, 22, 27}, {15, 15, 20}, {0, 15, 20}, {kNaNf, 15, 20}, {15.5f, 15.5f, 20.5f}};
  for (const Case& c : cases) {
    const TaperDepths t = deep_taper_depths(c.h);
    EXPECT_EQ(t.top_km, c.top) << c.h;
    EXPECT_EQ(t.bottom_km, c.bottom) << c.h;
  }
}
