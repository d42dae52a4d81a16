// Response of a damped single-degree-of-freedom oscillator to ground
// acceleration, and the spectra built from it: pseudo-spectral acceleration of
// one component and the rotated (RotDnn) spectra of two horizontal components.
//
// Method: the exact solution of
//     x'' + 2 zeta omega x' + omega^2 x = -a(t)
// for an excitation a(t) that is linear between samples (Nigam & Jennings 1969,
// "Calculation of response spectra from strong-motion earthquake records",
// BSSA 59(2), 909-922). One step maps (x_i, v_i, a_i, a_{i+1}) to
// (x_{i+1}, v_{i+1}) with eight coefficients that depend only on omega, zeta
// and dt; there is no stability limit on dt, but the result is only as good as
// the piecewise-linear picture of the record: a period shorter than about ten
// samples needs a finer record (the Python layer resamples in the frequency
// domain before calling these kernels).
//
// The oscillator starts at rest at the first sample. After the last sample the
// excitation is zero and the oscillator rings on: the response is followed for
// half a damped period more, which holds the largest free-vibration excursion
// (a damped free vibration's extrema shrink from one half cycle to the next).
//
// Peaks are taken over continuous time, not only at the samples: where the
// velocity changes sign within a step (for RotD, the projected velocity, in
// every step, not only beside the largest sample) the displacement is the
// cubic Hermite interpolant of the exact x and v at the step's ends, and its
// extreme value is used. At ten samples per period the sampled peak alone can be 5 %
// low (1 - cos(pi / 10)); the cubic brings that below 4e-4 ((w dt)^4 / 384).
//
// Pseudo-spectral acceleration is omega^2 max_t |x(t)|, in the units of a.
// RotDnn: for each angle theta in the given list (radians), the peak over time
// of |x_a(t) cos theta + x_b(t) sin theta| is taken from the two oscillator
// responses; the nn-th percentile over angles is interpolated linearly between
// the sorted peaks (the numpy.percentile "linear" rule), then times omega^2.
// With b = 0 the peak at angle 0 is psa's, to the last bit. Steps that cannot
// beat an angle's peak are not projected at that angle (bounds per group of
// blocks and per block of samples, from the largest |u|, |t|, |u + t|,
// |u - t| and speed, and per sample over each bucket of neighbouring angles,
// each allowing for the cubic's reach between samples; see bounds.hpp and
// the peak search in rotd.cpp); the peaks are the same as projecting every
// step. The periods'
// oscillators are stepped several at a time as independent chains (with AVX
// where the CPU has it, chosen at run time), each lane doing the scalar
// step's operations in its order, so the responses do not depend on which
// periods share a register or on the CPU (lanes.hpp).
//
// Files: oscillator.cpp (the coefficients, one oscillator's response, psa,
// the cubic's peak), step.hpp (the step every kernel takes), lanes.hpp/.cpp
// (many periods' steps in vector lanes, with block summaries), bounds.hpp/.cpp
// (the peak search's bounds per block and bucket of angles), rotd.cpp (the
// peak search and RotD), percentile.hpp/.cpp (the percentile rule).
//
// Precision: double throughout. NaN in a record gives NaN for its outputs.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "percentile.hpp"

namespace brontide::measures {

// The eight coefficients of one Nigam-Jennings step.
struct StepCoefficients {
  double a11, a12, a21, a22;  // state transition
  double b11, b12, b21, b22;  // excitation at the start and end of the step
};

// Coefficients for angular frequency omega (rad/s, > 0), damping ratio zeta
// (0 <= zeta < 1) and step dt (s, > 0).
StepCoefficients step_coefficients(double omega, double zeta, double dt);

// Relative displacement and velocity of the oscillator for the whole record
// plus `extra` zero-excitation steps, written to x and v (each acc.size() +
// extra long). Starting from rest.
void oscillator_response(std::span<const double> acc, double dt, double period_s, double zeta, std::size_t extra,
                         std::span<double> x, std::span<double> v);

// Number of zero-excitation steps followed after the record: half a damped
// period, rounded up, plus one.
std::size_t ring_steps(double period_s, double zeta, double dt);

// Pseudo-spectral acceleration of one record at each period, in the units of
// acc; out has periods.size() entries.
void psa_record(std::span<const double> acc, double dt, std::span<const double> periods_s, double zeta,
                std::span<double> out);

// Largest |p(s)| over s in [0, 1] of the cubic Hermite interpolant with
// values x0, x1 and derivatives v0, v1 (per unit time) over a step of h.
double hermite_peak(double x0, double v0, double x1, double v1, double h);

// Scratch space for rotd_record, reused across calls on one thread.
struct RotdScratch {
  std::vector<std::vector<double>> e;  // per pair of records: interleaved, followed by zeros
  // Per period: the responses ((a, b) pairs, padded) and block summaries.
  std::vector<std::vector<double>> x, v, top;
  std::vector<double> bounds, reach, slack, scaled, group_top, peaks;
};

// RotD spectra of one pair of horizontal records (same length and dt):
// out[q * periods.size() + p] is percentile q (0..100) at period p, in the
// units of the records. angles_rad: the rotation angles (at least one).
void rotd_record(std::span<const double> acc_a, std::span<const double> acc_b, double dt,
                 std::span<const double> periods_s, std::span<const double> percentiles,
                 std::span<const double> angles_rad, double zeta, RotdScratch& scratch, std::span<double> out);

// One pair of horizontal records in single precision (their values are
// exact in double) for rotd_records, the periods computed on it and where
// their percentiles go: out[q * periods_s.size() + p].
struct RotdSource {
  std::span<const float> a, b;
  double dt;
  std::span<const double> periods_s;
  std::span<double> out;
};

// rotd_record on several pairs of records at once, each with its own dt
// and periods (the same records resampled for different periods): the
// results are those of one call each, and the oscillators of all the pairs
// are stepped together, which keeps more of them in flight.
void rotd_records(std::span<const RotdSource> sources, std::span<const double> percentiles,
                  std::span<const double> angles_rad, double zeta, RotdScratch& scratch);

}  // namespace brontide::measures
