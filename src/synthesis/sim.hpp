// The station pipeline: one station's three-component record from the prepared
// state (prepare.hpp) and the station's inputs.
//
// The pipeline is a fixed nest: segments in list order; per segment a duration
// pass over every subfault, then the subfaults column by column (rows inner);
// per subfault the rays in rayset order; per ray the three components. Each
// level's random stream comes from the seed tree of rng.hpp, so a station's
// record is a function of the state, the request and the station seed alone.
#pragma once

#include <cstdint>
#include <vector>

#include "config.hpp"
#include "prepare.hpp"
#include "rng.hpp"

namespace brontide {

struct StationRequest {
  float longitude_deg;
  float latitude_deg;
  float kappa_s;               // high-frequency decay, s
  float q_frequency_exponent;  // q of Q(f) ~ f^q: attenuation goes with f^(1 - q)
};

// Rows 090, 000, vertical, each n_time samples, cm/s^2.
struct StationRecord {
  uint64_t n_time = 0;
  std::vector<float> samples;  // 3 * n_time, C order
};

// No error result: anything that goes wrong is an InternalError. Every stream of
// the station runs in `mode`.
StationRecord simulate_station(const SimulationState& state, const StationRequest& request, uint64_t station_seed,
                               StreamMode mode);
// The same, in the mode the environment selects (see environment_stream_mode):
// only for callers that know no other thread changes the environment meanwhile.
StationRecord simulate_station(const SimulationState& state, const StationRequest& request, uint64_t station_seed);

}  // namespace brontide
