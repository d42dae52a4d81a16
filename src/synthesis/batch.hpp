// A batch of stations run through one prepared state: the loop that a caller
// (the Python binding, a C++ program) hands a whole station list to.
//
// Station i of the batch writes rows (c, i) of the output, c = 090, 000,
// vertical, each n_time samples in cm/s^2; a station's record does not depend on
// the batch it is in, its position there or the thread running it. The random
// stream mode is an argument: the batch never reads the process environment, so
// it may run while other threads change it.
//
// Between stations (never inside one) the batch reports progress and asks
// whether to go on: a cancel flag, and an optional poll a caller uses to look for
// interrupts. A stopped batch leaves the rows of the stations it did not finish
// untouched (zero when the caller zeroed them), so finished and unfinished
// stations never mix within a row.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "rng.hpp"
#include "sim.hpp"

namespace brontide {

// The stations of one batch, read in place: five arrays of one length.
struct StationRequests {
  std::span<const float> latitude_deg;
  std::span<const float> longitude_deg;
  std::span<const uint64_t> station_seed;
  std::span<const float> kappa_s;
  std::span<const float> q_frequency_exponent;

  uint64_t size() const { return latitude_deg.size(); }
};

// How a caller watches and stops a batch. Every member is optional.
struct BatchControl {
  std::atomic<uint64_t>* progress = nullptr;  // incremented once per finished station
  const std::atomic<bool>* cancel = nullptr;  // set to stop before the next station
  // Called before every station but the first; returning false stops the batch.
  // It runs on the batch's thread and must not throw.
  bool (*poll)(void* context) noexcept = nullptr;
  void* poll_context = nullptr;
};

enum class BatchStatus { completed, stopped };

// Simulates every station into `out`, shaped (3, requests.size(), state.n_time)
// in C order. The five arrays must have one length and `out` that many rows;
// otherwise, or when a station fails, an InternalError is thrown.
BatchStatus simulate_stations(const SimulationState& state, const StationRequests& requests, StreamMode mode,
                              std::span<float> out, const BatchControl& control = {});

}  // namespace brontide
