// Intensity measures read from one acceleration record sampled at dt, and
// Konno-Ohmachi smoothing of Fourier amplitude spectra.
//
// The integrals below are trapezoid rules on the samples:
//   - velocity, v_{i+1} = v_i + dt (a_i + a_{i+1}) / 2, starting from rest (no
//     baseline correction); exact for acceleration linear between samples;
//   - the integral of a^2 over a step, dt (a_i^2 + a_{i+1}^2) / 2, which gives
//     Arias intensity (times pi / 2g, applied by the caller) and the Husid
//     curve (its running sum). This is the integral of a^2 for the
//     band-limited record the samples stand for (by Parseval, the sample sum
//     of a^2 dt is the integral of the band-limited signal's square, and the
//     trapezoid differs from it only by half the end samples' squares). The
//     square of the linear interpolant would lose energy near the Nyquist
//     frequency: 6.4 % for a sine of ten samples per period;
//   - the time at which the Husid curve reaches a fraction q of its total is
//     interpolated linearly between the samples that bracket it; significant
//     durations are differences of those times.
//
// Konno & Ohmachi (1998, "Ground-motion characteristics estimated from
// spectral ratio between horizontal and vertical components of microtremor",
// BSSA 88(1), 228-241): the smoothed amplitude at a centre frequency fc is
//   sum_f W(f, fc) A(f) / sum_f W(f, fc),
//   W = [sin(b log10(f / fc)) / (b log10(f / fc))]^4, W = 1 at f = fc,
// over every given frequency f > 0 (frequencies <= 0 carry no weight; a centre
// with no weight at all gives NaN).
//
// Precision: double throughout. NaN in a record gives NaN for its outputs.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace brontide::measures {

// max |a|, in the units of a; 0 for an empty record.
double peak_abs(std::span<const double> acc);

// max |v| of the trapezoid-rule velocity, in the units of a times s.
double peak_velocity(std::span<const double> acc, double dt);

// out[0] = integral of a^2 dt over the record (units of a^2 s);
// out[1 + j] = time (s, from the first sample) at which the running integral
// first reaches fractions[j] (0..1) of the total. A record with zero total
// gives NaN times.
void husid(std::span<const double> acc, double dt, std::span<const double> fractions, std::span<double> out);

// Konno-Ohmachi weights, row c = centres[c], column f = frequencies[f],
// normalised so each row sums to one (a row with no weight is all NaN).
std::vector<double> konno_ohmachi_weights(std::span<const double> frequencies, std::span<const double> centres,
                                          double bandwidth);

// Smoothed spectrum of one record: out[c] = sum_f weights[c, f] amplitudes[f].
void smooth_record(std::span<const double> weights, std::span<const double> amplitudes, std::span<double> out);

}  // namespace brontide::measures
