// Quarter-wavelength site amplification: log amplification at the site knots,
// interpolation onto a transform's bins, and application to a spectrum.
#pragma once

#include <complex>
#include <cstdint>
#include <span>

#include "input.hpp"

namespace brontide {

// out[i] = ln of the amplification at knot frequency exp(knot_logs[i]), for a
// source in layer k (>= 1). Layer 0 (air) is skipped.
void quarter_wavelength_log_amplification(std::span<const PreparedLayer> layers, uint64_t k,
                                          std::span<const float> knot_logs, std::span<float> out);

// out[t] = exp of the piecewise-linear interpolation of (knots, values) at
// targets[t]; flat outside the knots. out.size() is K.
void interpolate_log_curve(std::span<const float> targets, std::span<const float> knots,
                           std::span<const float> values, std::span<float> out);

// Multiplies bins 0..n/2 by gain (n/2 + 1 values) and mirrors the conjugates.
void apply_gain_curve(std::span<std::complex<float>> row, uint64_t n, std::span<const float> gain);

}  // namespace brontide
