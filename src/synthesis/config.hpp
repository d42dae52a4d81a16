// The run configuration: what a caller chooses for a whole run besides the slip
// model and the crust. Plain values, all single precision, stored as given (no
// field is checked here; the preparation says what it makes of odd values).
//
// Units: Hz, s, km/s ratios; the rupture-velocity fields are fractions of the
// local S-wave velocity, the corner-frequency fields dimensionless coefficients.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace brontide {

// Path-duration tables, stored as indices 0..4 for the codes 0, 1, 2, 11, 12.
enum class PathDurationModel : uint8_t { code0 = 0, code1 = 1, code2 = 2, code11 = 3, code12 = 4 };

// v <= 0 selects code 0; 1, 2, 11, 12 their own; anything else: nullopt.
inline std::optional<PathDurationModel> path_duration_model_from_code(int32_t v) {
  if (v <= 0) return PathDurationModel::code0;
  switch (v) {
    case 1:
      return PathDurationModel::code1;
    case 2:
      return PathDurationModel::code2;
    case 11:
      return PathDurationModel::code11;
    case 12:
      return PathDurationModel::code12;
    default:
      return std::nullopt;
  }
}

// The earthquake source.
struct SourceParameters {
  float corner_frequency_constant;  // fc coefficient of a segment before its dip/rake boost
  float corner_frequency_alpha;     // weight of the dip/rake boost
  float rupture_velocity_fraction;  // F: rupture velocity / local vs between the tapers
  float rupture_velocity_shallow;   // S: factor on F above the shallow taper
  float rupture_velocity_deep;      // D: factor on F below the deep taper
  float rupture_velocity_sigma;     // log-normal spread of the factor; <= 0: none
};

// The path shared by every station.
struct PathParameters {
  std::vector<int32_t> rayset;  // ray types, in order; 0 is the straight ray
  PathDurationModel path_duration_model = PathDurationModel::code0;
};

// The near-surface parameters shared by every station.
struct SiteParameters {
  float fmax_hz;  // high-frequency limit of the horizontals (the vertical's is at most 15 Hz)
};

// The shape of the record.
struct RecordParameters {
  float duration_s;  // record length, s
  float dt;          // sample interval, s
};

struct HfConfig {
  SourceParameters source;
  PathParameters path;
  SiteParameters site;
  RecordParameters record;
};

}  // namespace brontide
