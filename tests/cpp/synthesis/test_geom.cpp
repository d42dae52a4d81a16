#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core.hpp"
#include "geom.hpp"

using namespace brontide;

namespace {


SegmentGeometry make_segment(float lat, float lon, uint64_t n_along, uint64_t n_down, float strike, float dip,
                             float top, float length, float width) {
  SegmentGeometry s;
  s.scalars.latitude_deg = lat;
  s.scalars.longitude_deg = lon;
  s.n_along = n_along;
  s.n_down = n_down;
  s.scalars.strike_deg = strike;
  s.scalars.dip_deg = dip;
  s.scalars.top_depth_km = top;
  s.scalars.subfault_length_km = length;
  s.scalars.subfault_width_km = width;
  s.half_length = static_cast<float>(n_along) * 0.5f * length;
  s.subfaults.resize(n_along * n_down);
  return s;
}

struct GeodesicCase {
  const char* name;
  double lat1, lon1, lat2, lon2;
  double s12_m, azi1_deg;
};

// Independently known geodesics on WGS84: a degree of latitude and of longitude
// at the equator (the latter a * pi / 180), cardinal azimuths, and Karney's
// JFK -> LHR example.
const GeodesicCase kGeodesics[] = {
    {"degree_of_latitude_at_equator", 0, 0, 1, 0, 110574.38855780, 0.0},
    {"degree_of_longitude_at_equator", 0, 0, 0, 1, 111319.49079327, 90.0},
    {"due_west", 0, 0, 0, -1, 111319.49079327, -90.0},
    {"due_south", 0, 0, -1, 0, 110574.38855780, 180.0},
    {"jfk_to_lhr", 40.6, -73.8, 51.6, -0.5, 5551759.40031868, 51.19888284},
};

}  // namespace

TEST(GeodesicInverse, MatchesKnownGeodesics) {
  for (const GeodesicCase& c : kGeodesics) {
    SCOPED_TRACE(c.name);
    const GeodesicInverse g = geodesic_inverse(c.lat1, c.lon1, c.lat2, c.lon2);
    EXPECT_NEAR(g.s12_m, c.s12_m, 1e-3);
    EXPECT_NEAR(g.azi1_deg, c.azi1_deg, 1e-7);
  }
}

TEST(DegreeScales, EquatorUsesTheCardinalGeodesics) {
  const DegreeScales s = degree_scales(0.0f);
  EXPECT_EQ(s.east_km, static_cast<float>(111319.49079327357 / 1000));
  EXPECT_EQ(s.north_km, static_cast<float>(110574.38855779878 / 1000));
  // Away from the equator a degree of longitude shrinks roughly with cos(lat).
  const DegreeScales s60 = degree_scales(60.0f);
  EXPECT_NEAR(s60.east_km, 55.8, 0.1);
  EXPECT_NEAR(s60.north_km, 111.4, 0.1);
}

TEST(AzimuthRadFromDeg, WrapsIntoOneTurn) {
  struct Case {
    double deg;
    float rad;
  };
  const Case cases[] = {
      {0.0, 0.0f},
      {90.0, 90.0f * kDegToRad},
      {180.0, 180.0f * kDegToRad},
      {-90.0, 270.0f * kDegToRad},
      {-179.5, 180.5f * kDegToRad},
      {359.9999, 359.9999f * kDegToRad},
      // Just west of north: 359.99999999 in double, 360 once rounded to f32,
      // which is due north and not a value near 2 pi.
      {-1e-8, 0.0f},
      {-1e-5, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deg);
    const float rad = azimuth_rad_from_deg(c.deg);
    EXPECT_EQ(rad, c.rad);
    EXPECT_GE(rad, 0.0f);
    EXPECT_LT(rad, 6.2831855f);
  }
  EXPECT_EQ(wrap_azimuth_deg(-1e-8), 360.0f);
  EXPECT_TRUE(azimuth_is_full_turn(360.0f));
  EXPECT_FALSE(azimuth_is_full_turn(std::nextafter(360.0f, 0.0f)));
}

TEST(SubfaultGeometry, StationAboveCentre) {
  // One subfault, vertical: the centre lies under the reference point to
  // within far less than a single-precision step of longitude.
  const SegmentGeometry seg = make_segment(35.0f, 10.0f, 1, 1, 0.0f, 90.0f, 2.0f, 4.0f, 6.0f);
  const GeometryGrid grid = subfault_geometry(seg, 35.0f, 10.0f);
  const SubfaultGeometry& g = geometry_at(grid, 1, 1);
  EXPECT_EQ(g.epicentral_km, 0.0f);
  EXPECT_FLOAT_EQ(g.depth_km, 5.0f);
  EXPECT_EQ(g.distance_km, g.depth_km);
  EXPECT_EQ(g.straight_takeoff_rad, 3.1415927f);
}

TEST(SubfaultGeometry, RowDepthIndependentOfColumn) {
  const float dip = 37.0f, top = 1.5f, width = 2.5f;
  const SegmentGeometry seg = make_segment(-20.0f, 150.0f, 5, 4, 123.0f, dip, top, 3.0f, width);
  const GeometryGrid grid = subfault_geometry(seg, -19.5f, 150.3f);
  ASSERT_EQ(grid.records.size(), 20u);
  for (uint64_t j = 1; j <= 4; ++j) {
    const double expected = top + (j - 0.5) * width * std::sin(dip * M_PI / 180.0);
    for (uint64_t i = 1; i <= 5; ++i) {
      const SubfaultGeometry& g = geometry_at(grid, i, j);
      EXPECT_NEAR(g.depth_km, expected, 1e-5);
      EXPECT_EQ(g.depth_km, geometry_at(grid, 1, j).depth_km);
      EXPECT_FLOAT_EQ(g.distance_km, std::hypot(g.epicentral_km, g.depth_km));
      EXPECT_FLOAT_EQ(g.straight_takeoff_rad, static_cast<float>(M_PI - std::atan2(g.epicentral_km, g.depth_km)));
      EXPECT_GT(g.straight_takeoff_rad, static_cast<float>(M_PI / 2));  // up-going
    }
  }
}

TEST(SubfaultGeometry, OneColumnLiesAtRightAnglesToStrike) {
  // Strike north at the equator: the centres lie due east of the reference
  // point, at h = cos(dip) * E, and each sees the station at the reference
  // point due west.
  const float dip = 30.0f, width = 2.0f;
  const SegmentGeometry seg = make_segment(0.0f, 0.0f, 1, 3, 0.0f, dip, 0.5f, 4.0f, width);
  const GeometryGrid grid = subfault_geometry(seg, 0.0f, 0.0f);
  for (uint64_t j = 1; j <= 3; ++j) {
    SCOPED_TRACE(j);
    const SubfaultGeometry& g = geometry_at(grid, 1, j);
    const double h = std::cos(dip * M_PI / 180.0) * (j - 0.5) * width;
    EXPECT_NEAR(g.epicentral_km, h, 1e-5 * h);
    EXPECT_EQ(g.azimuth_rad, 270.0f * kDegToRad);
  }
}

TEST(SubfaultGeometry, ColumnsRunAlongStrikeAboutTheReferencePoint) {
  // Strike east along the equator, vertical dip: the four columns sit at
  // S = -3, -1, 1, 3 km; the station at the reference point is east of the
  // western two and west of the eastern two.
  const SegmentGeometry seg = make_segment(0.0f, 0.0f, 4, 1, 90.0f, 90.0f, 0.0f, 2.0f, 1.0f);
  const GeometryGrid grid = subfault_geometry(seg, 0.0f, 0.0f);
  const double offsets[] = {-3, -1, 1, 3};
  for (uint64_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const SubfaultGeometry& g = geometry_at(grid, i, 1);
    EXPECT_NEAR(g.epicentral_km, std::fabs(offsets[i - 1]), 1e-5);
    EXPECT_EQ(g.azimuth_rad, (offsets[i - 1] < 0 ? 90.0f : 270.0f) * kDegToRad);
  }
}

TEST(SubfaultGeometry, EmptyGridIsInternalError) {
  const SegmentGeometry seg = make_segment(0.0f, 0.0f, 0, 3, 0.0f, 45.0f, 0.0f, 1.0f, 1.0f);
  EXPECT_THROW(subfault_geometry(seg, 1.0f, 1.0f), InternalError);
}

TEST(GeometryAt, IndicesOutsideTheGrid) {
  const SegmentGeometry seg = make_segment(10.0f, 20.0f, 3, 2, 45.0f, 60.0f, 1.0f, 2.0f, 2.0f);
  const GeometryGrid grid = subfault_geometry(seg, 10.5f, 20.5f);
  EXPECT_EQ(&geometry_at(grid, 3, 2), &grid.records[5]);
  EXPECT_EQ(&geometry_at(grid, 2, 1), &grid.records[1]);

  struct Case {
    uint64_t i, j;
    const char* message;
  };
  const Case cases[] = {
      {4, 1, "subfault (4,1) is outside the 3x2 grid"},
      {1, 3, "subfault (1,3) is outside the 3x2 grid"},
      {0, 1, "subfault (0,1) is outside the 3x2 grid"},
      {1, 0, "subfault (1,0) is outside the 3x2 grid"},
  };
  for (const Case& c : cases) {
    try {
      geometry_at(grid, c.i, c.j);
      ADD_FAILURE() << "no error for (" << c.i << "," << c.j << ")";
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
