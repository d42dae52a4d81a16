// Notation
//   lat0, lon0   reference point of the segment (degrees, f32)
//   s_e, s_n     geodesic lengths of one degree east and one degree north (m)
//   E            down-dip distance of a centre from the top edge (km)
//   S            along-strike offset of a centre from the reference point (km)
//   h            horizontal offset of a centre from the top edge, at right
//                angles to strike (km); the down-dip direction is strike + 90
//   s12, azi1    geodesic distance (m) and forward azimuth (deg) centre->station

#include "geom.hpp"

#include <GeographicLib/Geodesic.hpp>

#include <cmath>
#include <string>

#include "core.hpp"

namespace brontide {

namespace {

// 360 - 2^-16: an azimuth rounded to f32 reaches it only as 360 itself.
constexpr double kFullTurnDeg = 359.99998474121094;

}  // namespace

GeodesicInverse geodesic_inverse(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg) {
  // WGS84() is a function-local static: built once, under the language's
  // one-time initialisation guard, and only read afterwards.
  const GeographicLib::Geodesic& wgs84 = GeographicLib::Geodesic::WGS84();
  double s12 = 0, azi1 = 0, azi2 = 0;
  wgs84.Inverse(lat1_deg, lon1_deg, lat2_deg, lon2_deg, s12, azi1, azi2);
  return {s12, azi1};
}

float wrap_azimuth_deg(double azi_deg) {
  if (azi_deg < 0) azi_deg += 360.0;
  return static_cast<float>(azi_deg);
}

bool azimuth_is_full_turn(float azi_deg) { return static_cast<double>(azi_deg) >= kFullTurnDeg; }

float azimuth_rad_from_deg(double azi_deg) {
  const float a = wrap_azimuth_deg(azi_deg);
  if (azimuth_is_full_turn(a)) return 0.0f;
  const float rad = a * kDegToRad;
  return rad >= kTwoPi ? 0.0f : rad;
}

DegreeScales degree_scales(float latitude_deg) {
  const double lat0 = latitude_deg;
  const GeodesicInverse east = geodesic_inverse(lat0, 0.0, lat0, 1.0);
  const GeodesicInverse north = geodesic_inverse(lat0, 0.0, static_cast<double>(latitude_deg + 1.0f), 0.0);

  const float azi_e = wrap_azimuth_deg(east.azi1_deg);
  const float azi_n = wrap_azimuth_deg(north.azi1_deg);
  const float sin_e = azimuth_is_full_turn(azi_e) ? 0.0f : std::sin(azi_e * kPi / 180.0f);
  const float cos_n = azimuth_is_full_turn(azi_n) ? 1.0f : std::cos(azi_n * kPi / 180.0f);

  return {static_cast<float>(east.s12_m / 1000.0) * sin_e, static_cast<float>(north.s12_m / 1000.0) * cos_n};
}

GeometryGrid subfault_geometry(const SegmentGeometry& segment, float station_latitude_deg,
                               float station_longitude_deg) {
  if (segment.n_along == 0) internal_error("subfault_geometry needs a segment with at least one column");
  uint64_t n_records = 0;
  if (__builtin_mul_overflow(segment.n_along, segment.n_down, &n_records))
    internal_error("subfault grid size overflows");

  const float lat0 = segment.scalars.latitude_deg;
  const float lon0 = segment.scalars.longitude_deg;
  const DegreeScales scale = degree_scales(lat0);

  const float strike = segment.scalars.strike_deg * kPi / 180.0f;
  const float dip = segment.scalars.dip_deg * kPi / 180.0f;
  const float sin_strike = std::sin(strike), cos_strike = std::cos(strike);
  const float sin_dip = std::sin(dip), cos_dip = std::cos(dip);

  const float L = segment.scalars.subfault_length_km;
  const float W = segment.scalars.subfault_width_km;
  const double station_lat = station_latitude_deg;
  const double station_lon = station_longitude_deg;

  GeometryGrid grid;
  grid.n_along = segment.n_along;
  grid.n_down = segment.n_down;
  grid.records.resize(n_records);

  for (uint64_t i = 0; i < segment.n_down; ++i) {
    const float E = static_cast<float>(i) * W + W / 2.0f;
    const float depth = E * sin_dip + segment.scalars.top_depth_km;
    const float h = cos_dip * E;
    for (uint64_t j = 0; j < segment.n_along; ++j) {
      const float S = (static_cast<float>(j + 1) - 0.5f) * L - segment.half_length;
      const float east = S * sin_strike + cos_strike * h;
      const float north = cos_strike * S - h * sin_strike;
      const float lon = lon0 + east / scale.east_km;
      const float lat = lat0 + north / scale.north_km;

      const GeodesicInverse g = geodesic_inverse(lat, lon, station_lat, station_lon);

      SubfaultGeometry& r = grid.records[i * segment.n_along + j];
      r.azimuth_rad = azimuth_rad_from_deg(g.azi1_deg);
      r.epicentral_km = static_cast<float>(g.s12_m / 1000.0);
      r.depth_km = depth;
      r.distance_km = std::sqrt(r.epicentral_km * r.epicentral_km + depth * depth);
      r.straight_takeoff_rad = kPi - std::atan2(r.epicentral_km, depth);
    }
  }
  return grid;
}

const SubfaultGeometry& geometry_at(const GeometryGrid& grid, uint64_t i, uint64_t j) {
  const uint64_t k = grid_index(i, j, grid.n_along, grid.n_down);
  require(k < grid.records.size(), "geometry grid holds fewer records than its shape");
  return grid.records[k];
}

}  // namespace brontide
