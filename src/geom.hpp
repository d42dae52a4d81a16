// Subfault centres of a segment placed on the WGS84 ellipsoid, and the
// straight-line geometry from each centre to a station.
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

GeometryGrid subfault_geometry(const SegmentGeometry& segment, float station_latitude_deg,
                               float station_longitude_deg);

// 1-based i (along strike), j (down dip); outside the grid is an internal error
// "subfault ({i},{j}) is outside the {n_along}x{n_down} grid".
const SubfaultGeometry& geometry_at(const GeometryGrid& grid, uint64_t i, uint64_t j);

}  // namespace brontide
