// The peak search's bounds on a block of samples, per bucket of neighbouring
// rotation angles (internal to RotD).
//
// Contract: for a bucket whose angles lie within alpha of a centre direction
// (c, s) (Frame), sample_bounds() gives, per sample j < count of the (a, b)
// pairs x and v, bound[j] >= |p . e_theta| for every angle theta of the
// bucket, as (|p . e_c| + |p . e_perp| sin alpha) grown + slack; and code[j]
// the sign the projected velocity keeps over the whole bucket (1 positive, 2
// negative, 0 it may change sign), decided with room for rounding. Both
// forms (two samples at a time, and four with AVX) give the same values; they
// may read and write up to kPad - 1 samples past count. SectorTerm is a
// bucket's bound from two of a block's summary bounds (see rotd.cpp).
#pragma once

#include <cstddef>

#include "lanes.hpp"

namespace brontide::measures::detail {

// sin(pi / 4).
constexpr double kHalfSqrt2 = 0.70710678118654752440;

// A bucket's bound from two of a block's bounds: first * h[sector] +
// second * h[sector + 1].
struct SectorTerm {
  std::size_t sector;
  double first, second;
};

// A bucket of neighbouring angles as the peak search sees it: its centre
// direction (c, s) and half-width alpha.
struct Frame {
  double c, s, sin_alpha, cos_alpha;
};

void sample_bounds(const double* x, const double* v, std::size_t count, const Frame& f, double grown, double slack,
                   double* bound, long long* code);

#ifdef BRONTIDE_MEASURES_AVX
// sample_bounds() four samples at a time, on CPUs with AVX.
__attribute__((target("avx"))) void sample_bounds_avx(const double* x, const double* v, std::size_t count,
                                                      const Frame& f, double grown, double slack, double* bound,
                                                      long long* code);
#endif

}  // namespace brontide::measures::detail
