// The responses of many periods' oscillators to a pair of horizontal records,
// stepped as independent chains in vector lanes (internal to RotD).
//
// Contract: respond() (SSE2 / NEON pairs, one period's two components to a
// register) and respond_avx() / respond_avx512vl() (two periods to an AVX
// register; x86-64 only, BRONTIDE_MEASURES_AVX, on CPUs that have it) write
// each Response's x and v, (a, b) pairs for samples 0..m-1 from rest, and its
// block summaries (top: per block of kBlock steps, over its samples and the
// next block's first, the largest |u|, |t|, |u + t|, |u - t| and squared
// speed, five arrays of n_blocks()). Every lane does step()'s operations in
// its order, so all three give the same bits, whichever periods share a
// register. The buffers are padded by kPad samples for the peak search's
// vector loads. The AVX forms hand out periods through Hooks: begin(c) before
// period c's first step (set its buffers), end(c) after its last (use them).
#pragma once

#include <cstddef>

#include "oscillator.hpp"
#include "step.hpp"

namespace brontide::measures::detail {

// Samples per block of the peak search's bounds, and blocks per group.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kGroup = 32;
// Neighbouring angles sharing the bounds of the peak search.
constexpr std::size_t kBucket = 10;

// The two horizontal responses of one period over m samples: x and v hold
// (a, b) pairs, top the summary of each block (see the contract above).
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

// What the caller does as a period's steps begin (give it buffers) and
// after they end (use and release them); c indexes the periods.
struct Hooks {
  void* context;
  void (*begin)(void* context, std::size_t c);
  void (*end)(void* context, std::size_t c);
};

// Responses of r1 and r2 (none: null) to their excitations (Response::e),
// from rest, with their block summaries.
void respond(Response& r1, Response* r2);

#if defined(BRONTIDE_DISPATCH) && defined(__x86_64__) && defined(__GNUC__)
#define BRONTIDE_MEASURES_AVX 1
// respond() for every period of r[0..count) (each with its own excitation),
// the periods in the order given, with AVX registers (and AVX-512VL's 32 of
// them): at most four periods are between their hooks' begin and end at once.
__attribute__((target("avx"))) void respond_avx(Response* r, std::size_t count, const Hooks& hooks);
__attribute__((target("avx,avx512f,avx512vl"))) void respond_avx512vl(Response* r, std::size_t count,
                                                                       const Hooks& hooks);
#endif

}  // namespace brontide::measures::detail
