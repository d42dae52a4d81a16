// One oscillator step, as every kernel of the package takes it (internal).
//
// Contract: step() maps the state (x, v) at sample i and the excitation at
// samples i and i + 1 to the state at i + 1 with the eight coefficients of
// step_coefficients(); the vector kernels (lanes.hpp) do these operations in
// this order in every lane, so every path gives the same bits. omega_of() is
// the angular frequency of a period (s); excitation() reads a record followed
// by zeros; grow() lengthens a scratch buffer without shrinking it.
#pragma once

#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

#include "oscillator.hpp"

namespace brontide::measures::detail {

inline double omega_of(double period_s) { return 2.0 * std::numbers::pi / period_s; }

// One step. The excitation terms do not depend on the state, so they are
// summed first, off the chain that carries the state from step to step
// (a multiply and two adds long).
struct State {
  double x, v;
};
inline State step(const StepCoefficients& k, State s, double a0, double a1) {
  const double ex = k.b11 * a0 + k.b12 * a1;
  const double ev = k.b21 * a0 + k.b22 * a1;
  return {(k.a11 * s.x + k.a12 * s.v) + ex, (k.a21 * s.x + k.a22 * s.v) + ev};
}

// The excitation at step i of a record followed by zeros.
inline double excitation(std::span<const double> acc, std::size_t i) { return i < acc.size() ? acc[i] : 0.0; }

// Grows a buffer to at least n values, keeping it when it is long enough (a
// shorter size would value-initialise the values again next time).
inline void grow(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace brontide::measures::detail
