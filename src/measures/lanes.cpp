// The oscillator steps of RotD, in vector lanes: see lanes.hpp for the
// contract. Notation: x, v the displacement and velocity as (a, b) pairs
// (the two horizontal components), u, t their components; a block is kBlock
// steps, summarised while its samples are still in cache.
#include "lanes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace brontide::measures::detail {

namespace {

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

}  // namespace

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

#ifdef BRONTIDE_MEASURES_AVX
namespace {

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

}  // namespace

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
#endif

}  // namespace brontide::measures::detail
