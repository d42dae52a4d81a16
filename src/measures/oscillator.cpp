// Notation: w = omega (rad/s), z = zeta (damping ratio), wd = w sqrt(1 - z^2)
// (damped angular frequency), e = exp(-z w dt), s, c = sin, cos(wd dt);
// x, v = relative displacement and velocity; a = ground acceleration.
//
// The coefficients are Nigam & Jennings' (1969) closed form. Their excitation
// terms subtract quantities of order 1/(w^3 dt) to leave a result of order
// dt^2: in double precision the cancellation costs about log10(1/(w dt))^2
// digits, which leaves better than 1e-9 relative accuracy for w dt > 1e-3
// (10 s at dt = 0.01 s); a record sampled far finer than its longest period
// loses more.
#include "oscillator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>
#include <utility>

namespace brontide::measures {

StepCoefficients step_coefficients(double w, double z, double dt) {
  const double sq = std::sqrt(1.0 - z * z);
  const double wd = w * sq;
  const double e = std::exp(-z * w * dt);
  const double s = std::sin(wd * dt);
  const double c = std::cos(wd * dt);
  const double r = z / sq;
  const double w2 = w * w;
  const double w3 = w2 * w;
  const double k1 = (2.0 * z * z - 1.0) / (w2 * dt);
  const double k2 = 2.0 * z / (w3 * dt);
  StepCoefficients k{};
  k.a11 = e * (r * s + c);
  k.a12 = e * s / wd;
  k.a21 = -(w / sq) * e * s;
  k.a22 = e * (c - r * s);
  k.b11 = e * ((k1 + z / w) * s / wd + (k2 + 1.0 / w2) * c) - k2;
  k.b12 = -e * (k1 * s / wd + k2 * c) - 1.0 / w2 + k2;
  k.b21 = e * ((k1 + z / w) * (c - r * s) - (k2 + 1.0 / w2) * (wd * s + z * w * c)) + 1.0 / (w2 * dt);
  k.b22 = -e * (k1 * (c - r * s) - k2 * (wd * s + z * w * c)) - 1.0 / (w2 * dt);
  return k;
}

std::size_t ring_steps(double period_s, double zeta, double dt) {
  const double damped_period = period_s / std::sqrt(1.0 - zeta * zeta);
  return static_cast<std::size_t>(std::ceil(0.5 * damped_period / dt)) + 1;
}

namespace {

double omega_of(double period_s) { return 2.0 * std::numbers::pi / period_s; }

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
void grow(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// sin(pi / 4).
constexpr double kHalfSqrt2 = 0.70710678118654752440;

// A bucket's bound from two of a block's bounds: first * h[sector] +
// second * h[sector + 1].
struct SectorTerm {
  std::size_t sector;
  double first, second;
};

// Samples per block of the peak search's bounds, and blocks per group.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kGroup = 32;
// Neighbouring angles sharing the bounds of the peak search.
constexpr std::size_t kBucket = 10;

// The two horizontal responses of one period over m samples: x and v hold
// (a, b) pairs, top the summary of each block (see summarise).
struct Response {
  StepCoefficients k;
  std::size_t m;
  double *x, *v, *top;
  const double* e;  // the two records interleaved (a then b), padded with zeros
  std::size_t n_blocks() const { return (m + kBlock - 1) / kBlock; }
};

// Two doubles, one per horizontal component, as one vector (SSE2 on x86-64,
// NEON on arm64): each lane does the operations of the scalar step, in its
// order (the build contracts nothing into fused multiply-adds).
typedef double Pair __attribute__((vector_size(16)));

struct PairCoefficients {
  Pair a11, a12, a21, a22, b11, b12, b21, b22;
  explicit PairCoefficients(const StepCoefficients& k)
      : a11{k.a11, k.a11}, a12{k.a12, k.a12}, a21{k.a21, k.a21}, a22{k.a22, k.a22},
        b11{k.b11, k.b11}, b12{k.b12, k.b12}, b21{k.b21, k.b21}, b22{k.b22, k.b22} {}
};

inline Pair load(const double* p) {
  Pair v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, Pair v) { __builtin_memcpy(p, &v, sizeof v); }
// |x| lane by lane: the sign bits cleared.
inline Pair abs_pair(Pair x) {
  typedef long long Bits __attribute__((vector_size(16)));
  const Bits magnitude{0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  return reinterpret_cast<Pair>(reinterpret_cast<Bits>(x) & magnitude);
}

// Comparisons of Pairs give Mask (all bits set where true).
typedef long long Mask __attribute__((vector_size(16)));
// Samples a block's vector pass may read past its end (the responses are
// padded with as many).
constexpr std::size_t kPad = 4;
inline Pair splat(double x) { return Pair{x, x}; }

// One period's oscillators on both components, step by step.
struct Run {
  PairCoefficients k;
  Response* r;
  Pair x{0.0, 0.0}, v{0.0, 0.0};
  std::size_t next_block = 0;  // blocks summarised
  explicit Run(Response* response) : k(response->k), r(response) {
    store(r->x, x);
    store(r->v, v);
  }
  // step() on both components at once, from sample i to i + 1.
  void step(std::size_t i) {
    const double* e = r->e;
    const Pair e0 = load(e + 2 * i), e1 = load(e + 2 * i + 2);
    const Pair ex = k.b11 * e0 + k.b12 * e1;
    const Pair ev = k.b21 * e0 + k.b22 * e1;
    const Pair xn = (k.a11 * x + k.a12 * v) + ex;
    v = (k.a21 * x + k.a22 * v) + ev;
    x = xn;
    store(r->x + 2 * (i + 1), x);
    store(r->v + 2 * (i + 1), v);
  }
  // The blocks whose samples (and the next block's first) are among the
  // first `done`, while they are still in cache: per block, over its samples
  // and the next block's first (which ends its last step), the largest |u|,
  // |t|, |u + t|, |u - t| and squared speed.
  void summarise(std::size_t done) {
    const std::size_t m = r->m, n_blocks = r->n_blocks();
    double* top = r->top;
    for (; next_block < n_blocks; ++next_block) {
      const std::size_t lo = next_block * kBlock, end = std::min(lo + kBlock + 1, m);
      if (end > done) break;
      // As (a, b) pairs: |u| and |t| side by side; u + t and t - u (the
      // rounding of t - u is that of u - t, negated); the squared speed in
      // both lanes (a sum does not depend on the order of its two terms).
      Pair top_ut{0.0, 0.0}, top_sd{0.0, 0.0}, top_s{0.0, 0.0};
      const Pair flip{1.0, -1.0};
      for (std::size_t i = lo; i < end; ++i) {
        const Pair x = load(r->x + 2 * i), v = load(r->v + 2 * i);
        const Pair x_swapped = __builtin_shufflevector(x, x, 1, 0);
        const Pair sd = abs_pair(x + x_swapped * flip);
        const Pair ut = abs_pair(x);
        const Pair v2 = v * v;
        const Pair s2 = v2 + __builtin_shufflevector(v2, v2, 1, 0);
        top_ut = ut > top_ut ? ut : top_ut;
        top_sd = sd > top_sd ? sd : top_sd;
        top_s = s2 > top_s ? s2 : top_s;
      }
      const double t0 = top_ut[0], t1 = top_ut[1], t2 = top_sd[0], t3 = top_sd[1], ts = top_s[0];
      top[next_block] = t0;
      top[n_blocks + next_block] = t1;
      top[2 * n_blocks + next_block] = t2;
      top[3 * n_blocks + next_block] = t3;
      top[4 * n_blocks + next_block] = ts;
    }
  }
};

// Steps between summaries: the responses are summarised while in cache.
constexpr std::size_t kChunk = 1024;

// Responses of r1 and r2 (none: null) to their excitations (Response::e),
// from rest, with their block summaries.
void respond(Response& r1, Response* r2) {
  Run run1(&r1);
  if (r2 == nullptr) {
    for (std::size_t done = 1; done < r1.m;) {
      const std::size_t end = std::min(done + kChunk, r1.m);
      for (std::size_t i = done - 1; i + 1 < end; ++i) run1.step(i);
      done = end;
      run1.summarise(done);
    }
    run1.summarise(r1.m);
    return;
  }
  Run run2(r2);
  const std::size_t common = std::min(r1.m, r2->m);
  std::size_t done = 1;
  while (done < common) {
    const std::size_t end = std::min(done + kChunk, common);
    for (std::size_t i = done - 1; i + 1 < end; ++i) {
      run1.step(i);
      run2.step(i);
    }
    done = end;
    run1.summarise(done);
    run2.summarise(done);
  }
  // The longer one goes on alone.
  for (Run* run : {&run1, &run2}) {
    for (std::size_t d = done; d < run->r->m;) {
      const std::size_t end = std::min(d + kChunk, run->r->m);
      for (std::size_t i = d - 1; i + 1 < end; ++i) run->step(i);
      d = end;
      run->summarise(d);
    }
    run->summarise(run->r->m);
  }
}

// A bucket of neighbouring angles as the peak search sees it: its centre
// direction (c, s) and half-width alpha.
struct Frame {
  double c, s, sin_alpha, cos_alpha;
};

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

#if defined(BRONTIDE_DISPATCH) && defined(__x86_64__) && defined(__GNUC__)
#define BRONTIDE_MEASURES_AVX 1
// The same steps and summaries with AVX registers, on CPUs that have them:
// two periods' (a, b) pairs side by side in one register of four doubles.
// Each lane still does the operations of step() in its order (AVX alone has
// no fused multiply-add), so the responses are those of respond() bit for
// bit; the summaries are maxima, which do not depend on the order they are
// taken in.
typedef double Quad __attribute__((vector_size(32)));
typedef long long QuadBits __attribute__((vector_size(32)));

// The steps of several periods at once, kSlots periods to a register of V
// (here AVX, four doubles: two periods), the two components of a period
// side by side in its slot. The kernel below is written for any width and
// compiled inside the form's function (its helpers are always inlined;
// -Wpsabi would only warn of calls that do not happen). Eight doubles
// (AVX-512) measured slower: their shuffles and arithmetic share a port.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V>
struct Form;
template <>
struct Form<Quad> {
  static constexpr std::size_t kSlots = 2;
  typedef QuadBits Bits;
  [[gnu::always_inline]] static Quad swap(Quad x) { return __builtin_shufflevector(x, x, 1, 0, 3, 2); }
  [[gnu::always_inline]] static Quad gather(const Pair* p) { return __builtin_shufflevector(p[0], p[1], 0, 1, 2, 3); }
  [[gnu::always_inline]] static Quad spread(Pair p) { return __builtin_shufflevector(p, p, 0, 1, 0, 1); }
};

template <class V>
[[gnu::always_inline]] inline V splat_lanes(double x) {
  V v;
  for (std::size_t k = 0; k < sizeof(V) / sizeof(double); ++k) v[k] = x;
  return v;
}
// |x| lane by lane, and x with the sign of every odd lane flipped.
template <class V>
[[gnu::always_inline]] inline V abs_lanes(V x) {
  typedef typename Form<V>::Bits Bits;
  return reinterpret_cast<V>(reinterpret_cast<Bits>(x) & ~reinterpret_cast<Bits>(splat_lanes<V>(-0.0)));
}
template <class V>
[[gnu::always_inline]] inline V flip_odd(V x) {
  typedef typename Form<V>::Bits Bits;
  V sign = splat_lanes<V>(0.0);
  for (std::size_t k = 1; k < sizeof(V) / sizeof(double); k += 2) sign[k] = -0.0;
  return reinterpret_cast<V>(reinterpret_cast<Bits>(x) ^ reinterpret_cast<Bits>(sign));
}

// What the caller does as a period's steps begin (give it buffers) and
// after they end (use and release them); c indexes the periods.
struct Hooks {
  void* context;
  void (*begin)(void* context, std::size_t c);
  void (*end)(void* context, std::size_t c);
};

// kSlots periods' oscillators, each slot's period started at step start of
// the run (a multiple of kBlock, so that blocks are the same for all slots);
// a slot with no period of its own repeats the other slot's (the same
// operations on the same values, stored to the same places). With the
// maxima of the block being stepped through.
template <class V>
struct Run4 {
  V a11, a12, a21, a22, b11, b12, b21, b22;
  V x, v;
  V top_ut, top_sd, top_s;
  Response* slot[Form<V>::kSlots];
  std::size_t start[Form<V>::kSlots];
};

// A sample's terms of its block's summary (as in Run::summarise): |u| and |t|
// side by side, |u + t| and |t - u| (t - u: the sign flip is exact), the
// squared speed in both lanes.
template <class V>
[[gnu::always_inline]] inline void take_lanes(V x, V v, V& top_ut, V& top_sd, V& top_s) {
  const V sd = abs_lanes(x + flip_odd(Form<V>::swap(x)));
  const V ut = abs_lanes(x);
  const V v2 = v * v;
  const V s2 = v2 + Form<V>::swap(v2);
  top_ut = ut > top_ut ? ut : top_ut;
  top_sd = sd > top_sd ? sd : top_sd;
  top_s = s2 > top_s ? s2 : top_s;
}

// The summary of the block the run's block b is for the period in slot k.
template <class V>
[[gnu::always_inline]] inline void flush_slot(const Run4<V>& q, std::size_t k, std::size_t b) {
  const Response& r = *q.slot[k];
  const std::size_t n_blocks = r.n_blocks(), own = b - q.start[k] / kBlock;
  if (own >= n_blocks) return;
  r.top[own] = q.top_ut[2 * k];
  r.top[n_blocks + own] = q.top_ut[2 * k + 1];
  r.top[2 * n_blocks + own] = q.top_sd[2 * k];
  r.top[3 * n_blocks + own] = q.top_sd[2 * k + 1];
  r.top[4 * n_blocks + own] = q.top_s[2 * k];
}

// Each slot's pair to its own place (copied straight from the register, so
// the upper slots need no shuffle of their own).
template <class V, std::size_t... K>
[[gnu::always_inline]] inline void store_slots(double* const* out, const std::size_t* at, const V& x,
                                               std::index_sequence<K...>) {
  (__builtin_memcpy(out[K] + at[K], reinterpret_cast<const double*>(&x) + 2 * K, sizeof(Pair)), ...);
}

// Steps [from, to) of the runs (kRuns of them, with the coefficients,
// states and maxima in registers). Block b takes steps b kBlock to
// (b + 1) kBlock: the sample that ends a block starts the next. kShared:
// every slot has the same excitation and start.
template <class V, std::size_t kRuns, bool kShared>
[[gnu::always_inline]] inline void run_steps(Run4<V>* const* runs, std::size_t from, std::size_t to) {
  constexpr std::size_t S = Form<V>::kSlots;
  Run4<V> r[kRuns];
  const double* e[kRuns][S];
  double *xs[kRuns][S], *vs[kRuns][S];
  std::size_t offset[kRuns][S];
  for (std::size_t j = 0; j < kRuns; ++j) {
    r[j] = *runs[j];
    for (std::size_t k = 0; k < S; ++k) {
      e[j][k] = r[j].slot[k]->e;
      xs[j][k] = r[j].slot[k]->x;
      vs[j][k] = r[j].slot[k]->v;
      offset[j][k] = 2 * r[j].start[k];
    }
  }
  for (std::size_t i = from; i < to;) {
    const std::size_t block_end = (i / kBlock + 1) * kBlock;
    for (const std::size_t stop = std::min(to, block_end); i < stop; ++i) {
      for (std::size_t j = 0; j < kRuns; ++j) {
        Run4<V>& q = r[j];
        V e0, e1;
        if constexpr (kShared) {
          // One excitation for every slot: loaded once into all of them.
          const double* ej = e[j][0] + (2 * i - offset[j][0]);
          e0 = Form<V>::spread(load(ej));
          e1 = Form<V>::spread(load(ej + 2));
        } else {
          Pair p0[S], p1[S];
          for (std::size_t k = 0; k < S; ++k) {
            const double* ek = e[j][k] + (2 * i - offset[j][k]);
            p0[k] = load(ek);
            p1[k] = load(ek + 2);
          }
          e0 = Form<V>::gather(p0);
          e1 = Form<V>::gather(p1);
        }
        const V ex = q.b11 * e0 + q.b12 * e1;
        const V ev = q.b21 * e0 + q.b22 * e1;
        const V xn = (q.a11 * q.x + q.a12 * q.v) + ex;
        q.v = (q.a21 * q.x + q.a22 * q.v) + ev;
        q.x = xn;
        std::size_t at[S];
        for (std::size_t k = 0; k < S; ++k) at[k] = 2 * (i + 1) - offset[j][k];
        store_slots(xs[j], at, q.x, std::make_index_sequence<S>{});
        store_slots(vs[j], at, q.v, std::make_index_sequence<S>{});
        take_lanes(q.x, q.v, q.top_ut, q.top_sd, q.top_s);
      }
    }
    if (i == block_end) {
      for (std::size_t j = 0; j < kRuns; ++j) {
        Run4<V>& q = r[j];
        for (std::size_t k = 0; k < S; ++k) flush_slot(q, k, i / kBlock - 1);
        q.top_ut = q.top_sd = q.top_s = splat_lanes<V>(0.0);
        take_lanes(q.x, q.v, q.top_ut, q.top_sd, q.top_s);
      }
    }
  }
  for (std::size_t j = 0; j < kRuns; ++j) *runs[j] = r[j];
}

// Slot k's lanes of every register of the run from slot from's.
template <class V>
[[gnu::always_inline]] inline void copy_slot(Run4<V>& q, std::size_t k, std::size_t from) {
  for (V* y : {&q.a11, &q.a12, &q.a21, &q.a22, &q.b11, &q.b12, &q.b21, &q.b22, &q.x, &q.v, &q.top_ut, &q.top_sd,
               &q.top_s}) {
    (*y)[2 * k] = (*y)[2 * from];
    (*y)[2 * k + 1] = (*y)[2 * from + 1];
  }
  q.slot[k] = q.slot[from];
  q.start[k] = q.start[from];
}

// Period t from rest into slot k, from step start of the run.
template <class V>
[[gnu::always_inline]] inline void begin_slot(Run4<V>& q, std::size_t k, Response* t, std::size_t start) {
  const StepCoefficients& c = t->k;
  for (std::size_t lane = 2 * k; lane < 2 * k + 2; ++lane) {
    q.a11[lane] = c.a11, q.a12[lane] = c.a12, q.a21[lane] = c.a21, q.a22[lane] = c.a22;
    q.b11[lane] = c.b11, q.b12[lane] = c.b12, q.b21[lane] = c.b21, q.b22[lane] = c.b22;
    q.x[lane] = q.v[lane] = q.top_ut[lane] = q.top_sd[lane] = q.top_s[lane] = 0.0;
  }
  q.slot[k] = t;
  q.start[k] = start;
  store(t->x, Pair{0.0, 0.0});
  store(t->v, Pair{0.0, 0.0});
}

// respond() for every period of r[0..count) (each with its own excitation),
// in two runs of kSlots slots, with the block summaries taken as the samples
// are made. The periods go to the slots in the order given; a slot whose
// period ends takes the next one at the next block boundary (and repeats the
// other slot of its run until then), so that the slots stay busy. At most
// 2 kSlots periods are between their hooks' begin and end at any time.
template <class V>
[[gnu::always_inline]] inline void respond_lanes(Response* r, std::size_t count, const Hooks& hooks) {
  constexpr std::size_t S = Form<V>::kSlots, kRuns = 2;
  Run4<V> runs[kRuns];
  bool busy[kRuns][S] = {};  // the slot runs a period of its own
  std::size_t next = 0;
  for (std::size_t j = 0; j < kRuns; ++j) {
    runs[j].x = runs[j].v = runs[j].top_ut = runs[j].top_sd = runs[j].top_s = splat_lanes<V>(0.0);
    for (std::size_t k = 0; k < S; ++k) {
      runs[j].slot[k] = nullptr;
      runs[j].start[k] = 0;
      if (next < count) {
        hooks.begin(hooks.context, next);
        begin_slot(runs[j], k, &r[next++], 0);
        busy[j][k] = true;
      } else if (busy[j][0]) {
        copy_slot(runs[j], k, 0);
      }
    }
  }
  std::size_t done = 0;
  for (;;) {
    Run4<V>* active[kRuns];
    std::size_t n_active = 0;
    std::size_t end = std::numeric_limits<std::size_t>::max();
    bool waiting = false, shared = true;
    for (std::size_t j = 0; j < kRuns; ++j) {
      bool any = false;
      for (std::size_t k = 0; k < S; ++k) {
        if (busy[j][k]) {
          any = true;
          end = std::min(end, runs[j].start[k] + runs[j].slot[k]->m - 1);
        } else {
          waiting = true;
        }
      }
      if (any) {
        active[n_active++] = &runs[j];
        for (std::size_t k = 0; k < S; ++k) {
          shared = shared && runs[j].slot[k]->e == active[0]->slot[0]->e && runs[j].start[k] == active[0]->start[0];
        }
      }
    }
    if (n_active == 0 && next == count) break;
    // An idle slot takes the next period at the next block boundary.
    if (waiting && next < count) end = std::min(end, (done / kBlock + 1) * kBlock);
    if (n_active == 2) {
      shared ? run_steps<V, 2, true>(active, done, end) : run_steps<V, 2, false>(active, done, end);
    } else if (n_active == 1) {
      shared ? run_steps<V, 1, true>(active, done, end) : run_steps<V, 1, false>(active, done, end);
    }
    done = end;
    for (std::size_t j = 0; j < kRuns; ++j) {
      Run4<V>& q = runs[j];
      // Periods that end here: their last block, then the slot is idle.
      for (std::size_t k = 0; k < S; ++k) {
        if (busy[j][k] && q.start[k] + q.slot[k]->m - 1 == done) {
          flush_slot(q, k, done / kBlock);
          busy[j][k] = false;
          hooks.end(hooks.context, static_cast<std::size_t>(q.slot[k] - r));
        }
      }
      for (std::size_t k = 0; k < S; ++k) {
        if (busy[j][k]) continue;
        if (done % kBlock == 0 && next < count) {
          hooks.begin(hooks.context, next);
          begin_slot(q, k, &r[next++], done);
          busy[j][k] = true;
        }
      }
      // Idle slots repeat a busy one of their run.
      for (std::size_t k = 0; k < S; ++k) {
        if (busy[j][k]) continue;
        for (std::size_t l = 0; l < S; ++l) {
          if (busy[j][l]) {
            copy_slot(q, k, l);
            break;
          }
        }
      }
    }
  }
}

__attribute__((target("avx"))) void respond_avx(Response* r, std::size_t count, const Hooks& hooks) {
  respond_lanes<Quad>(r, count, hooks);
}

// The same 256-bit code with AVX-512VL's 32 vector registers: the eight
// coefficients of each of the two registers in flight and the summaries' running
// maxima stay in registers instead of being reloaded from the stack. Same
// operations, same bits.
__attribute__((target("avx,avx512f,avx512vl"))) void respond_avx512vl(Response* r, std::size_t count,
                                                                       const Hooks& hooks) {
  respond_lanes<Quad>(r, count, hooks);
}

// sample_bounds() four samples at a time.
__attribute__((target("avx"))) void sample_bounds_avx(const double* x, const double* v, std::size_t count,
                                                      const Frame& f, double grown, double slack, double* bound,
                                                      long long* code) {
  const Quad c = splat_lanes<Quad>(f.c), sn = splat_lanes<Quad>(f.s), sin_alpha = splat_lanes<Quad>(f.sin_alpha);
  const Quad cos_alpha = splat_lanes<Quad>(f.cos_alpha), grown4 = splat_lanes<Quad>(grown);
  const Quad slack4 = splat_lanes<Quad>(slack);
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

}  // namespace

void oscillator_response(std::span<const double> acc, double dt, double period_s, double zeta, std::size_t extra,
                         std::span<double> x, std::span<double> v) {
  const std::size_t m = acc.size() + extra;
  if (m == 0) return;
  const StepCoefficients k = step_coefficients(omega_of(period_s), zeta, dt);
  State st{0.0, 0.0};
  x[0] = 0.0;
  v[0] = 0.0;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    st = step(k, st, excitation(acc, i), excitation(acc, i + 1));
    x[i + 1] = st.x;
    v[i + 1] = st.v;
  }
}

void psa_record(std::span<const double> acc, double dt, std::span<const double> periods_s, double zeta,
                std::span<double> out) {
  const std::size_t n = acc.size();
  for (std::size_t p = 0; p < periods_s.size(); ++p) {
    if (n == 0) {
      out[p] = 0.0;
      continue;
    }
    const double w = omega_of(periods_s[p]);
    const StepCoefficients k = step_coefficients(w, zeta, dt);
    const std::size_t m = n + ring_steps(periods_s[p], zeta, dt);
    double xi = 0.0, vi = 0.0, peak = 0.0;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      const auto [xn, vn] = step(k, State{xi, vi}, excitation(acc, i), excitation(acc, i + 1));
      // The velocity changes sign within the step: an extremum lies inside.
      if ((vi <= 0.0) != (vn <= 0.0)) peak = std::max(peak, hermite_peak(xi, vi, xn, vn, dt));
      xi = xn;
      vi = vn;
      peak = std::max(peak, std::abs(xi));
    }
    // A NaN or infinity anywhere in the record leaves a non-finite state for
    // good (the step mixes every input into both state variables).
    out[p] = std::isfinite(xi) && std::isfinite(vi) ? w * w * peak : std::nan("");
  }
}

double hermite_peak(double x0, double v0, double x1, double v1, double h) {
  // p(s) = a s^3 + b s^2 + c s + x0 on s in [0, 1].
  const double c = h * v0;
  const double b = -3.0 * x0 - 2.0 * h * v0 + 3.0 * x1 - h * v1;
  const double a = 2.0 * x0 + h * v0 - 2.0 * x1 + h * v1;
  auto value = [&](double s) { return std::abs(((a * s + b) * s + c) * s + x0); };
  double peak = std::max(std::abs(x0), std::abs(x1));
  // p'(s) = 3a s^2 + 2b s + c.
  const double qa = 3.0 * a, qb = 2.0 * b;
  if (qa == 0.0) {
    if (qb != 0.0) {
      const double s = -c / qb;
      if (s > 0.0 && s < 1.0) peak = std::max(peak, value(s));
    }
    return peak;
  }
  const double disc = qb * qb - 4.0 * qa * c;
  if (disc < 0.0) return peak;
  // The root formula without cancellation.
  const double root = std::sqrt(disc);
  const double t = -0.5 * (qb + std::copysign(root, qb));
  const double s1 = t / qa;
  if (s1 > 0.0 && s1 < 1.0) peak = std::max(peak, value(s1));
  if (t != 0.0) {
    const double s2 = c / t;
    if (s2 > 0.0 && s2 < 1.0) peak = std::max(peak, value(s2));
  }
  return peak;
}

double percentile_linear(std::span<double> values, double percentile) {
  const double rank = percentile / 100.0 * static_cast<double>(values.size() - 1);
  const std::size_t lo = std::min(static_cast<std::size_t>(rank), values.size() - 1);
  const std::size_t hi = std::min(lo + 1, values.size() - 1);
  const double frac = rank - static_cast<double>(lo);
  // The two order statistics around the rank, without sorting the rest: the
  // lo-th in place, the next the smallest of those after it.
  const auto at_lo = values.begin() + static_cast<std::ptrdiff_t>(lo);
  std::nth_element(values.begin(), at_lo, values.end());
  const double value_lo = *at_lo;
  const double value_hi = hi == lo ? value_lo : *std::min_element(at_lo + 1, values.end());
  return value_lo + frac * (value_hi - value_lo);
}

namespace {

// The records interleaved (a then b) into scratch.e, followed by zeros up to
// the longest response, so that the steps need no test for the end of the
// record.
template <class T>
void interleave(std::span<const T> acc_a, std::span<const T> acc_b, double dt, std::span<const double> periods_s,
                double zeta, std::vector<double>& e) {
  const std::size_t n = acc_a.size();
  std::size_t m_most = n;
  for (const double t : periods_s) m_most = std::max(m_most, n + ring_steps(t, zeta, dt));
  grow(e, 2 * m_most);
  double* out = e.data();
  const T* a = acc_a.data();
  const T* b = acc_b.data();
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<double>(a[i]);
    out[2 * i + 1] = static_cast<double>(b[i]);
  }
  std::fill(out + 2 * n, out + 2 * m_most, 0.0);
}

// A pair of records of n samples at step dt, interleaved and padded in e
// (see interleave), the periods computed on it and where their percentiles
// go (out[q * periods.size() + p]).
struct Source {
  std::size_t n;
  double dt;
  std::span<const double> periods;
  std::span<double> out;
  const double* e;
};

// rotd_record on several sources at once: the periods of all of them are
// stepped four at a time, the longest together, whatever source they come
// from.
void rotd_sources(std::span<const Source> sources, std::span<const double> percentiles,
                  std::span<const double> angles_rad, double zeta, RotdScratch& scratch) {
#ifdef BRONTIDE_MEASURES_AVX
  static const bool has_avx = __builtin_cpu_supports("avx") != 0;
  static const bool has_avx512vl = has_avx && __builtin_cpu_supports("avx512f") != 0 &&
                                   __builtin_cpu_supports("avx512vl") != 0;
#endif
  const std::size_t n_angles = angles_rad.size();
  std::vector<double> cs(n_angles), sn(n_angles);
  for (std::size_t j = 0; j < n_angles; ++j) {
    cs[j] = std::cos(angles_rad[j]);
    sn[j] = std::sin(angles_rad[j]);
  }
  // Angles in increasing order modulo pi (theta and theta + pi give the same
  // peak), cut into buckets of up to kBucket neighbours.
  std::vector<std::size_t> order(n_angles);
  std::vector<double> folded(n_angles);
  for (std::size_t j = 0; j < n_angles; ++j) {
    order[j] = j;
    folded[j] = angles_rad[j] - std::numbers::pi * std::floor(angles_rad[j] / std::numbers::pi);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return folded[x] < folded[y]; });
  // The directions in that order: the peaks below are kept in it too (the
  // percentiles do not depend on the order of the peaks).
  std::vector<double> cs_o(n_angles), sn_o(n_angles);
  for (std::size_t o = 0; o < n_angles; ++o) {
    cs_o[o] = cs[order[o]];
    sn_o[o] = sn[order[o]];
  }
  // A bucket's angles lie in [first, last]; each eighth of a turn k (from
  // k pi / 4 to (k + 1) pi / 4) it meets contributes a term: for theta between
  // the directions phi_k and phi_k+1 of two of a block's bounds h_k, h_k+1,
  // e_theta = (sin(phi_k+1 - theta) e_k + sin(theta - phi_k) e_k+1) / sin(pi / 4)
  // with both weights >= 0, so |p . e_theta| <= first h_k + second h_k+1 with
  // the weights' largest values over the part of [first, last] in that eighth.
  struct Bucket {
    std::size_t lo, hi;
    double c, s, sin_alpha, cos_alpha;
    std::vector<SectorTerm> terms;
  };
  std::vector<Bucket> buckets;
  for (std::size_t lo = 0; lo < n_angles; lo += kBucket) {
    const std::size_t hi = std::min(n_angles, lo + kBucket);
    const double first = folded[order[lo]], last = folded[order[hi - 1]];
    const double centre = 0.5 * (first + last), alpha = 0.5 * (last - first);
    Bucket bk{lo, hi, std::cos(centre), std::sin(centre), std::sin(alpha), std::cos(alpha), {}};
    constexpr double eighth = std::numbers::pi / 4.0;
    for (std::size_t k = 0; k < 4; ++k) {
      const double phi0 = eighth * static_cast<double>(k), phi1 = eighth * static_cast<double>(k + 1);
      if (last < phi0 || first > phi1) continue;
      const double from = std::max(first, phi0), to = std::min(last, phi1);
      // Rounded up a little: the weights are bounds.
      bk.terms.push_back({k, std::sin(phi1 - from) / kHalfSqrt2 * (1.0 + 1e-12),
                          std::sin(to - phi0) / kHalfSqrt2 * (1.0 + 1e-12)});
    }
    buckets.push_back(std::move(bk));
  }

  // The peaks of one period (p of source so, m samples) from the responses
  // in slot, and its percentiles.
  auto search = [&](const Source& so, std::size_t p, std::size_t m, std::size_t slot) {
    const double dt = so.dt;
    const std::size_t n_periods = so.periods.size();
    const std::span<double> out = so.out;
    const double w = omega_of(so.periods[p]);
    // (a, b) pairs.
    const double* xy = scratch.x[slot].data();
    const double* vxy = scratch.v[slot].data();
    const State sa{xy[2 * (m - 1)], vxy[2 * (m - 1)]}, sb{xy[2 * (m - 1) + 1], vxy[2 * (m - 1) + 1]};
    if (!(std::isfinite(sa.x) && std::isfinite(sa.v) && std::isfinite(sb.x) && std::isfinite(sb.v))) {
      for (std::size_t q = 0; q < percentiles.size(); ++q) out[q * n_periods + p] = std::nan("");
      return;
    }

    // Each angle's peak is the largest of |u| over the samples and, over each
    // step (i, i + 1) where the projected velocity changes sign, of the
    // extreme of the cubic between them (the rule psa follows, so at angle 0
    // with b = 0 the peak is psa's). The continuous peak may lie in another
    // cycle than the largest sample (a crest halfway between two samples
    // stands up to 5 % above them), so every step that may hold it is looked
    // at, not only those beside the largest sample.
    //
    // Bound of a step: on s in [0, 1] the cubic is a convex mix of its end
    // values plus h (s (1 - s)^2 v0 - s^2 (1 - s) v1), so it stays within
    // max(|x0|, |x1|) + h / 4 max(|v0|, |v1|) (for any projection, with the
    // projected values).
    //
    // The samples are cut into blocks. Per block (its samples and the first
    // of the next, which ends its last step) the largest |u|, |t|, |u + t|,
    // |u - t| and speed bound the projections at every angle; per bucket of
    // neighbouring angles, a block whose bound stays below the bucket's
    // smallest peak so far is passed over, and so is a whole group of blocks
    // whose bound (from the group's largest of each) stays below. The block
    // with the largest bound in the group with the largest bound is looked
    // at first, so the peaks are near their final values early.
    // Inside a block, a sample or step whose own bound stays below is not
    // projected either. The peaks are the same as projecting every step: a
    // maximum does not depend on the order it is taken in, and what is passed
    // over cannot beat it.
    scratch.peaks.assign(n_angles, 0.0);
    double* peaks = scratch.peaks.data();
    // Bounds are compared with this margin, which rounding cannot break, and
    // an allowance for the rounding of a projection (relative to the radius,
    // not to the projection, which may be near zero).
    constexpr double margin = 1e-9;
    constexpr double rounding = 1e-12;
    const double quarter_dt = 0.25 * dt;
    const double* pc = cs_o.data();
    const double* ps = sn_o.data();
    // Sample i at the angles order[lo..hi) (peaks[o] is the peak at angle
    // order[o]).
    auto project = [&](std::size_t i, std::size_t lo, std::size_t hi) {
      const double u = xy[2 * i], t = xy[2 * i + 1];
      for (std::size_t o = lo; o < hi; ++o) {
        const double value = std::abs(pc[o] * u + ps[o] * t);
        peaks[o] = peaks[o] < value ? value : peaks[o];
      }
    };
    // Step i at the angles order[lo..hi): the cubic where the projected
    // velocity changes sign (its ends are among the samples).
    auto project_step = [&](std::size_t i, std::size_t lo, std::size_t hi) {
      for (std::size_t o = lo; o < hi; ++o) {
        const double c = pc[o], sj = ps[o];
        const double d0 = c * vxy[2 * i] + sj * vxy[2 * i + 1], d1 = c * vxy[2 * (i + 1)] + sj * vxy[2 * (i + 1) + 1];
        if ((d0 <= 0.0) == (d1 <= 0.0)) continue;
        const double u0 = c * xy[2 * i] + sj * xy[2 * i + 1], u1 = c * xy[2 * (i + 1)] + sj * xy[2 * (i + 1) + 1];
        const double reach_j = std::max(std::abs(u0), std::abs(u1)) + quarter_dt * std::max(std::abs(d0), std::abs(d1));
        if (reach_j * (1.0 + margin) > peaks[o]) peaks[o] = std::max(peaks[o], hermite_peak(u0, d0, u1, d1, dt));
      }
    };

    const std::size_t n_blocks = (m + kBlock - 1) / kBlock;
    const double* top_u = scratch.top[slot].data();
    const double* top_t = top_u + n_blocks;
    const double* top_sum = top_t + n_blocks;
    const double* top_diff = top_sum + n_blocks;
    const double* top_speed2 = top_diff + n_blocks;
    // Per block: h / 4 times the largest speed, and the allowance for
    // rounding, relative to the radius and the speed.
    auto& reach_of = scratch.reach;
    auto& slack_of = scratch.slack;
    reach_of.resize(n_blocks);
    slack_of.resize(n_blocks);
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
      const double speed = std::sqrt(top_speed2[blk]);
      reach_of[blk] = quarter_dt * speed;
      const double radius = 1.1 * std::max(std::max(top_u[blk], top_t[blk]), std::max(top_sum[blk], top_diff[blk]));
      slack_of[blk] = rounding * (radius + dt * speed);
    }
    auto& block_bound = scratch.bounds;
    block_bound.resize(n_blocks + (n_blocks + kGroup - 1) / kGroup);
    // The octagon's bounds along 0, 45, 90, 135 and 180 degrees.
    auto& scaled = scratch.scaled;
    scaled.resize(2 * n_blocks);
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
      scaled[blk] = top_sum[blk] * kHalfSqrt2;
      scaled[n_blocks + blk] = top_diff[blk] * kHalfSqrt2;
    }
    const double* octagon[5] = {top_u, scaled.data(), top_t, scaled.data() + n_blocks, top_u};
    // The same per group of kGroup blocks: the largest of each over the
    // group's blocks. A block's bound below rises with each of them (its
    // weights are not negative, and rounding keeps the order of its
    // operands), so the group's bound is at least each of its blocks'.
    const std::size_t n_groups = (n_blocks + kGroup - 1) / kGroup;
    auto& group_top = scratch.group_top;
    group_top.resize(6 * n_groups);
    double* group_octagon[5] = {group_top.data(), group_top.data() + n_groups, group_top.data() + 2 * n_groups,
                                group_top.data() + 3 * n_groups, group_top.data()};
    double* group_reach = group_top.data() + 4 * n_groups;
    double* group_slack = group_top.data() + 5 * n_groups;
    {
      const double* of[6] = {octagon[0], octagon[1], octagon[2], octagon[3], reach_of.data(), slack_of.data()};
      // The six maxima side by side: independent chains of comparisons.
      for (std::size_t g = 0; g < n_groups; ++g) {
        const std::size_t first = g * kGroup, last = std::min(n_blocks, first + kGroup);
        double top[6] = {};
        for (std::size_t blk = first; blk < last; ++blk) {
          for (std::size_t h = 0; h < 6; ++h) top[h] = std::max(top[h], of[h][blk]);
        }
        for (std::size_t h = 0; h < 6; ++h) group_top[h * n_groups + g] = top[h];
      }
    }

    for (const Bucket& bk : buckets) {
      const Frame frame{bk.c, bk.s, bk.sin_alpha, bk.cos_alpha};
      // Bounds for this bucket of blocks [from, to) (or of groups) from their
      // octagons |u| <= h0, |u + t| <= h1 sqrt 2, |t| <= h2, |u - t| <= h3
      // sqrt 2 seen along the bucket's angles, term by term (one vector pass
      // each), with the cubic's reach and the rounding allowance.
      auto bounds_of = [&](const double* const* oct, const double* reach, const double* slack, std::size_t from,
                           std::size_t to, double* bb) {
        for (std::size_t j = 0; j < bk.terms.size(); ++j) {
          const SectorTerm& term = bk.terms[j];
          const double* ha = oct[term.sector];
          const double* hb = oct[term.sector + 1];
          const double f = term.first, g = term.second;
          if (j == 0) {
            for (std::size_t blk = from; blk < to; ++blk) bb[blk] = f * ha[blk] + g * hb[blk];
          } else {
            for (std::size_t blk = from; blk < to; ++blk) {
              const double v = f * ha[blk] + g * hb[blk];
              bb[blk] = v > bb[blk] ? v : bb[blk];
            }
          }
        }
        for (std::size_t blk = from; blk < to; ++blk) bb[blk] = (bb[blk] + reach[blk]) * (1.0 + margin) + slack[blk];
      };
      double* bb = block_bound.data();
      double* gb = block_bound.data() + n_blocks;
      // The bucket's smallest peak so far (peaks only grow: a stale value is
      // a lower bound, refreshed after each block projected).
      auto threshold_now = [&] {
        // Four running minima, so the comparisons do not wait on each other.
        double t[4];
        std::fill_n(t, 4, std::numeric_limits<double>::infinity());
        std::size_t o = bk.lo;
        for (; o + 4 <= bk.hi; o += 4) {
          for (std::size_t l = 0; l < 4; ++l) t[l] = std::min(t[l], peaks[o + l]);
        }
        for (; o < bk.hi; ++o) t[0] = std::min(t[0], peaks[o]);
        return std::min(std::min(t[0], t[1]), std::min(t[2], t[3]));
      };
      double threshold = threshold_now();
      auto visit = [&](std::size_t blk) {
        const std::size_t lo = blk * kBlock, hi = std::min(m - 1, lo + kBlock);
        const std::size_t steps = hi - lo;
        const double reach = reach_of[blk] * (1.0 + margin);
        const double slack = slack_of[blk];
        double bound[kBlock + kPad];
        long long sign[kBlock + kPad];
#ifdef BRONTIDE_MEASURES_AVX
        if (has_avx) {
          sample_bounds_avx(xy + 2 * lo, vxy + 2 * lo, steps + 1, frame, 1.0 + margin, slack, bound, sign);
        } else
#endif
        {
          sample_bounds(xy + 2 * lo, vxy + 2 * lo, steps + 1, frame, 1.0 + margin, slack, bound, sign);
        }
        // A sample is looked at where its bound beats the threshold; a step
        // where its ends' bounds (with the cubic's reach) beat it and the
        // velocity may change sign over the step at some angle of the bucket.
        for (std::size_t j = 0; j < steps; ++j) {
          const double here = bound[j], next = bound[j + 1];
          if (here > threshold) project(lo + j, bk.lo, bk.hi);
          if (std::max(here, next) + reach > threshold && (sign[j] == 0 || sign[j] != sign[j + 1]))
            project_step(lo + j, bk.lo, bk.hi);
        }
        // The last sample of the record ends no step; it is no block's next.
        if (hi == m - 1 && bound[steps] > threshold) project(hi, bk.lo, bk.hi);
        threshold = threshold_now();
      };
      // The group with the largest bound first, and in it the block with the
      // largest bound, so the peaks are near their final values early; then
      // every group whose bound beats the threshold, block by block.
      bounds_of(group_octagon, group_reach, group_slack, 0, n_groups, gb);
      const std::size_t first_group = static_cast<std::size_t>(std::max_element(gb, gb + n_groups) - gb);
      std::size_t first = n_blocks;
      if (gb[first_group] > threshold) {
        const std::size_t from = first_group * kGroup, to = std::min(n_blocks, from + kGroup);
        bounds_of(octagon, reach_of.data(), slack_of.data(), from, to, bb);
        first = static_cast<std::size_t>(std::max_element(bb + from, bb + to) - bb);
        if (bb[first] > threshold) visit(first);
      }
      for (std::size_t g = 0; g < n_groups; ++g) {
        if (!(gb[g] > threshold)) continue;
        const std::size_t from = g * kGroup, to = std::min(n_blocks, from + kGroup);
        if (g != first_group) bounds_of(octagon, reach_of.data(), slack_of.data(), from, to, bb);
        for (std::size_t blk = from; blk < to; ++blk) {
          if (blk != first && bb[blk] > threshold) visit(blk);
        }
      }
    }
    const double w2 = w * w;
    for (std::size_t q = 0; q < percentiles.size(); ++q) {
      out[q * n_periods + p] = w2 * percentile_linear(std::span<double>(peaks, n_angles), percentiles[q]);
    }
  };
  // Every period of every source, longest response first.
  struct Chain {
    std::size_t source, p, m;
  };
  std::vector<Chain> chains;
  for (std::size_t src = 0; src < sources.size(); ++src) {
    const Source& so = sources[src];
    for (std::size_t p = 0; p < so.periods.size(); ++p) {
      if (so.n == 0) {
        for (std::size_t q = 0; q < percentiles.size(); ++q) so.out[q * so.periods.size() + p] = 0.0;
        continue;
      }
      chains.push_back({src, p, so.n + ring_steps(so.periods[p], zeta, so.dt)});
    }
  }
  std::stable_sort(chains.begin(), chains.end(), [](const Chain& x, const Chain& y) { return x.m > y.m; });

  // The responses of every period, then their peaks. The two components of
  // a period are the lanes of a vector, and several periods are stepped
  // together as independent chains that keep the floating-point units busy
  // while each waits on its previous step. Each lane does the operations of
  // step(), in its order. Buffers are padded for the peak search's vector
  // loads.
  // Each period takes a buffer from a small pool as its steps begin and
  // gives it back once its peaks are found, right after its steps end, while
  // its responses are still in cache.
  const std::size_t n_chains = chains.size();
  std::vector<Response> responses(n_chains);
  for (std::size_t c = 0; c < n_chains; ++c) {
    const Chain& ch = chains[c];
    const Source& so = sources[ch.source];
    responses[c] = Response{step_coefficients(omega_of(so.periods[ch.p]), zeta, so.dt), ch.m, nullptr, nullptr, nullptr,
                            so.e};
  }
  std::vector<std::size_t> free_buffers, buffer_of(n_chains);
  for (std::size_t b = scratch.x.size(); b-- > 0;) free_buffers.push_back(b);
  auto on_begin = [&](std::size_t c) {
    if (free_buffers.empty()) {
      free_buffers.push_back(scratch.x.size());
      scratch.x.emplace_back();
      scratch.v.emplace_back();
      scratch.top.emplace_back();
    }
    const std::size_t b = free_buffers.back();
    free_buffers.pop_back();
    buffer_of[c] = b;
    Response& re = responses[c];
    grow(scratch.x[b], 2 * (re.m + kPad));
    grow(scratch.v[b], 2 * (re.m + kPad));
    grow(scratch.top[b], 5 * re.n_blocks());
    re.x = scratch.x[b].data();
    re.v = scratch.v[b].data();
    re.top = scratch.top[b].data();
  };
  auto on_end = [&](std::size_t c) {
    const Chain& ch = chains[c];
    search(sources[ch.source], ch.p, ch.m, buffer_of[c]);
    free_buffers.push_back(buffer_of[c]);
  };
#ifdef BRONTIDE_MEASURES_AVX
  if (has_avx) {
    struct Both {
      decltype(on_begin)* first;
      decltype(on_end)* last;
    } both{&on_begin, &on_end};
    const Hooks hooks{&both, [](void* b, std::size_t c) { (*static_cast<Both*>(b)->first)(c); },
                      [](void* b, std::size_t c) { (*static_cast<Both*>(b)->last)(c); }};
    if (has_avx512vl) {
      respond_avx512vl(responses.data(), n_chains, hooks);
    } else {
      respond_avx(responses.data(), n_chains, hooks);
    }
  } else
#endif
  {
    for (std::size_t c = 0; c < n_chains; c += 2) {
      const bool two = c + 1 < n_chains;
      on_begin(c);
      if (two) on_begin(c + 1);
      respond(responses[c], two ? &responses[c + 1] : nullptr);
      on_end(c);
      if (two) on_end(c + 1);
    }
  }
}

}  // namespace

void rotd_record(std::span<const double> acc_a, std::span<const double> acc_b, double dt,
                 std::span<const double> periods_s, std::span<const double> percentiles,
                 std::span<const double> angles_rad, double zeta, RotdScratch& scratch, std::span<double> out) {
  if (scratch.e.empty()) scratch.e.resize(1);
  interleave(acc_a, acc_b, dt, periods_s, zeta, scratch.e[0]);
  const Source source{acc_a.size(), dt, periods_s, out, scratch.e[0].data()};
  rotd_sources({&source, 1}, percentiles, angles_rad, zeta, scratch);
}

void rotd_records(std::span<const RotdSource> sources, std::span<const double> percentiles,
                  std::span<const double> angles_rad, double zeta, RotdScratch& scratch) {
  if (scratch.e.size() < sources.size()) scratch.e.resize(sources.size());
  std::vector<Source> prepared;
  prepared.reserve(sources.size());
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const RotdSource& so = sources[k];
    interleave(so.a, so.b, so.dt, so.periods_s, zeta, scratch.e[k]);
    prepared.push_back({so.a.size(), so.dt, so.periods_s, so.out, scratch.e[k].data()});
  }
  rotd_sources(prepared, percentiles, angles_rad, zeta, scratch);
}

}  // namespace brontide::measures
