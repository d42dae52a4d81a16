// Frequency-dependent radiation coefficients of a double-couple source: the
// vertical component (SV pattern times sin of the take-off angle, averaged over
// random directions) and the two horizontals (SH/SV projected on the component,
// exact at low frequency, RMS over perturbed angles at high frequency).
//
// Angles in radians: strike phi_s, dip delta, rake lambda, azimuth az, take-off
// theta from the downward vertical (above pi/2 is up-going).
#pragma once

#include <cstdint>
#include <span>

#include "rng.hpp"

namespace brontide {

struct RadiationPattern {
  float sh;
  float sv;
};
// R_SH and R_SV for phi = az - strike, single precision, evaluated left to right.
RadiationPattern radiation_pattern(float strike, float dip, float rake, float az, float takeoff);

// Vertical: writes out[k] for every bin frequency; draws nothing (u, v are the
// station's uniforms). n_directions must not exceed u.size().
void radiation_coefficients(float strike, float dip, float rake, float az, float takeoff,
                            std::span<const float> frequencies, std::span<const float> u, std::span<const float> v,
                            uint64_t n_directions, std::span<float> out);

// One horizontal component with angle component_angle (-pi/2 for 090, 0 for 000):
// draws 5 * perturbation_count uniforms from the ray stream.
void horizontal_coefficients(float strike, float dip, float rake, float az, float takeoff, float component_angle,
                             std::span<const float> frequencies, uint64_t perturbation_count, RandomStream& ray,
                             std::span<float> out);

// The weight of the perturbed RMS against the exact projection in a horizontal
// coefficient at frequency f (Hz): 0 up to 0.5 Hz, ln(2 f) / ln 4 up to 2 Hz,
// then 1 (also for NaN).
float rms_weight(float f);

// Both horizontal components of a ray, 090 (component angle -pi/2) then 000
// (0), each drawing its 5 * perturbation_count uniforms in that order: the
// same values as the two horizontal_coefficients calls, with the two mean
// squares summed side by side. rms_weights[k] is rms_weight of bin k's
// frequency; squares is scratch of at least perturbation_count values.
void horizontal_coefficients_pair(float strike, float dip, float rake, float az, float takeoff,
                                  std::span<const float> rms_weights, uint64_t perturbation_count, RandomStream& ray,
                                  std::span<float> squares, std::span<float> out_090, std::span<float> out_000);

namespace detail {
// The flat trigonometric passes of the two functions above: sines and cosines
// (or arc cosines) of x through the vector maths of vmath.hpp (SLEEF u10, or the
// C library's functions in the portable build). An
// element's result depends only on its value, not on its position or on
// x.size(). Outputs have x.size() values.
void vector_sin_cos(std::span<const float> x, std::span<float> sines, std::span<float> cosines);
void vector_acos(std::span<const float> x, std::span<float> out);
}  // namespace detail

}  // namespace brontide
