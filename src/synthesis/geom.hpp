// Subfault centres of a segment placed on the WGS84 ellipsoid, and the
// straight-line geometry from each centre to a station.
//
// Centres are placed in a local flat-earth frame around the segment's reference
// point (the surface point above the middle of the top edge), with kilometres
// per degree of longitude and latitude taken from two geodesics on the
// ellipsoid at the reference latitude. Distance and azimuth from each centre to
// the station then come from the geodesic inverse problem (Karney 2013,
// "Algorithms for geodesics", J. Geodesy 87, 43-55, through GeographicLib),
// accurate to about 15 nm.
//
// All steps are single precision except the geodesic solutions, which are
// double and rounded to single precision where they are used.
//
// Units: degrees at the interface (latitude, longitude, strike, dip), radians
// in the records; km for lengths and depths; metres from the geodesic solver.
#pragma once

#include <cstdint>
#include <vector>

#include "input.hpp"

namespace brontide {

struct SubfaultGeometry {
  float distance_km;           // straight line, centre to station
  float azimuth_rad;           // at the subfault towards the station, [0, 2 pi)
  float straight_takeoff_rad;  // pi - atan2(epicentral, depth), from the downward vertical
  float epicentral_km;         // ellipsoidal, surface point above the centre to station
  float depth_km;              // depth of the centre
};

struct GeometryGrid {
  std::vector<SubfaultGeometry> records;  // row-major: row = down dip, column = along strike
  uint64_t n_along = 0;
  uint64_t n_down = 0;
};

struct GeodesicInverse {
  double s12_m;     // distance, metres
  double azi1_deg;  // forward azimuth at point 1, (-180, 180]
};
// WGS84 geodesic inverse problem (Karney); the ellipsoid is built once per process.
GeodesicInverse geodesic_inverse(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg);

// A geodesic azimuth (degrees, as the solver gives it) brought into [0, 360)
// by adding 360 to a negative value in double precision, then rounded to f32.
float wrap_azimuth_deg(double azi_deg);

// True when a wrapped f32 azimuth is within rounding of a full turn
// (>= 359.99998474121094 deg), which the geometry treats as due north.
bool azimuth_is_full_turn(float azi_deg);

// A geodesic azimuth (degrees) as the record's azimuth_rad in [0, 2 pi):
// wrapped, rounded to f32, times 0.017453292f; a full turn and any result
// >= 6.2831855f become 0.
float azimuth_rad_from_deg(double azi_deg);

// Kilometres per degree of longitude (east_km) and latitude (north_km) at a
// reference latitude, from the geodesics (lat0, 0)->(lat0, 1) and
// (lat0, 0)->(lat0 + 1, 0), each projected on its cardinal direction.
struct DegreeScales {
  float east_km;
  float north_km;
};
DegreeScales degree_scales(float latitude_deg);

// One record per subfault of the segment, for a station at the given latitude
// and longitude (degrees). A segment with no columns is an internal error.
GeometryGrid subfault_geometry(const SegmentGeometry& segment, float station_latitude_deg,
                               float station_longitude_deg);

// 1-based i (along strike), j (down dip); outside the grid is an internal error
// "subfault ({i},{j}) is outside the {n_along}x{n_down} grid".
const SubfaultGeometry& geometry_at(const GeometryGrid& grid, uint64_t i, uint64_t j);

}  // namespace brontide
