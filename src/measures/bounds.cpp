// The peak search's bounds on a block of samples: see bounds.hpp for the
// contract. Notation: u, t the displacement's components, vu, vt the
// velocity's; c, s the bucket's centre direction, alpha its half-width.
#include "bounds.hpp"

#include <cstring>

namespace brontide::measures::detail {

namespace {

// sample_bounds' arithmetic on lanes of V (one sample a lane; Bits: V's lanes
// as 64-bit integers): u, t the displacement's components, vu, vt the
// velocity's; writes one bound and one sign code per lane.
template <class V, class Bits>
[[gnu::always_inline]] inline void bound_and_sign(V u, V t, V vu, V vt, V c, V sn, V sin_alpha, V cos_alpha, V grown,
                                                  V slack, double* bound, long long* code) {
  // |x| lane by lane: the sign bits cleared (written out: a function returning
  // a 256-bit vector would be one compiled without AVX).
  const Bits magnitude = Bits{} + 0x7fffffffffffffffLL;
  const V along_centre = c * u + sn * t, across_centre = sn * u - c * t;
  const V b = (reinterpret_cast<V>(reinterpret_cast<Bits>(along_centre) & magnitude) +
               reinterpret_cast<V>(reinterpret_cast<Bits>(across_centre) & magnitude) * sin_alpha) *
                  grown +
              slack;
  __builtin_memcpy(bound, &b, sizeof b);
  const V along = c * vu + sn * vt;
  const V across = reinterpret_cast<V>(reinterpret_cast<Bits>(sn * vu - c * vt) & magnitude);
  const V a = reinterpret_cast<V>(reinterpret_cast<Bits>(along) & magnitude);
  const V tiny = V{} + 1e-12, zero = V{};
  const Bits settled = a * cos_alpha > across * sin_alpha + tiny * (a + across);
  const Bits sign = settled & ((along > zero) ? Bits{} + 1 : Bits{} + 2);
  __builtin_memcpy(code, &sign, sizeof sign);
}

}  // namespace

// Per sample of count (from the (a, b) pairs x and v): the bound of its
// displacement over the bucket, (|p . e_c| + |p . e_perp| sin(alpha)) grown +
// slack; and the sign of the velocity where it has one over the whole bucket:
// where |v . e_c| cos(alpha) beats |v . e_perp| sin(alpha) (with room for
// rounding), v . e_theta has the sign of v . e_c for every theta in the
// bucket (code 1 positive, 2 negative, 0 it may change). Two samples at a
// time; may read and write up to kPad - 1 samples past count.
void sample_bounds(const double* x, const double* v, std::size_t count, const Frame& f, double grown, double slack,
                   double* bound, long long* code) {
  const Pair c = splat(f.c), sn = splat(f.s), sin_alpha = splat(f.sin_alpha), cos_alpha = splat(f.cos_alpha);
  const Pair grown2 = splat(grown), slack2 = splat(slack);
  for (std::size_t j = 0; j < count; j += 2) {
    const double* p = x + 2 * j;
    const double* q = v + 2 * j;
    const Pair p0 = load(p), p1 = load(p + 2), q0 = load(q), q1 = load(q + 2);
    const Pair u = __builtin_shufflevector(p0, p1, 0, 2), t = __builtin_shufflevector(p0, p1, 1, 3);
    const Pair vu = __builtin_shufflevector(q0, q1, 0, 2), vt = __builtin_shufflevector(q0, q1, 1, 3);
    bound_and_sign<Pair, Mask>(u, t, vu, vt, c, sn, sin_alpha, cos_alpha, grown2, slack2, bound + j, code + j);
  }
}

#ifdef BRONTIDE_MEASURES_AVX
typedef double Quad __attribute__((vector_size(32)));
typedef long long QuadBits __attribute__((vector_size(32)));
// The helpers are always inlined into the AVX function; -Wpsabi would only
// warn of calls that do not happen.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
[[gnu::always_inline]] inline Quad splat_quad(double x) { return Quad{x, x, x, x}; }
}  // namespace

// sample_bounds() four samples at a time.
__attribute__((target("avx"))) void sample_bounds_avx(const double* x, const double* v, std::size_t count,
                                                      const Frame& f, double grown, double slack, double* bound,
                                                      long long* code) {
  const Quad c = splat_quad(f.c), sn = splat_quad(f.s), sin_alpha = splat_quad(f.sin_alpha);
  const Quad cos_alpha = splat_quad(f.cos_alpha), grown4 = splat_quad(grown);
  const Quad slack4 = splat_quad(slack);
  for (std::size_t j = 0; j < count; j += 4) {
    const double* p = x + 2 * j;
    const double* q = v + 2 * j;
    // Samples j and j + 2, j + 1 and j + 3: unpacking their halves gives
    // the four samples' components in order.
    const Quad p02 = __builtin_shufflevector(load(p), load(p + 4), 0, 1, 2, 3);
    const Quad p13 = __builtin_shufflevector(load(p + 2), load(p + 6), 0, 1, 2, 3);
    const Quad q02 = __builtin_shufflevector(load(q), load(q + 4), 0, 1, 2, 3);
    const Quad q13 = __builtin_shufflevector(load(q + 2), load(q + 6), 0, 1, 2, 3);
    const Quad u = __builtin_shufflevector(p02, p13, 0, 4, 2, 6), t = __builtin_shufflevector(p02, p13, 1, 5, 3, 7);
    const Quad vu = __builtin_shufflevector(q02, q13, 0, 4, 2, 6), vt = __builtin_shufflevector(q02, q13, 1, 5, 3, 7);
    bound_and_sign<Quad, QuadBits>(u, t, vu, vt, c, sn, sin_alpha, cos_alpha, grown4, slack4, bound + j, code + j);
  }
}
#endif

}  // namespace brontide::measures::detail
