#include "batch.hpp"

#include <algorithm>

#include "core.hpp"

namespace brontide {

BatchStatus simulate_stations(const SimulationState& state, const StationRequests& requests, StreamMode mode,
                              std::span<float> out, const BatchControl& control) {
  const uint64_t n_station = requests.size();
  const uint64_t n_time = state.n_time;
  require(requests.longitude_deg.size() == n_station && requests.station_seed.size() == n_station &&
              requests.kappa_s.size() == n_station && requests.q_frequency_exponent.size() == n_station,
          "the station arrays of a batch differ in length");
  uint64_t n_values = 0;
  require(!__builtin_mul_overflow(3 * n_station, n_time, &n_values) && out.size() == n_values,
          "the batch output does not hold three rows per station");

  for (uint64_t i = 0; i < n_station; ++i) {
    if (control.cancel != nullptr && control.cancel->load(std::memory_order_relaxed)) return BatchStatus::stopped;
    if (i != 0 && control.poll != nullptr && !control.poll(control.poll_context)) return BatchStatus::stopped;
    const StationRequest request{requests.longitude_deg[i], requests.latitude_deg[i], requests.kappa_s[i],
                                 requests.q_frequency_exponent[i]};
    const StationRecord record = simulate_station(state, request, requests.station_seed[i], mode);
    require(record.n_time == n_time && record.samples.size() == 3 * n_time,
            "a station record does not have three rows of n_time samples");
    for (uint64_t c = 0; c < 3 && n_time != 0; ++c) {
      std::copy_n(record.samples.data() + c * n_time, n_time, out.data() + (c * n_station + i) * n_time);
    }
    if (control.progress != nullptr) control.progress->fetch_add(1, std::memory_order_relaxed);
  }
  return BatchStatus::completed;
}

}  // namespace brontide
