#include "sim.hpp"

namespace brontide {

StationRecord simulate_station(const SimulationState& state, const StationRequest&, uint64_t) {
  // Placeholder until the pipeline lands: an all-zero record.
  StationRecord record;
  record.n_time = state.n_time;
  record.samples.assign(3 * state.n_time, 0.0f);
  return record;
}

}  // namespace brontide
