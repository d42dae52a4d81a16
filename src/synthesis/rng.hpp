// Deterministic random streams and the seed tree of a station.
//
// A stream is a 64-bit state plus a mode: `pcg32` (PCG32, XSH-RR output) or
// `fixture` (SplitMix64). The same seeds and the same calls give the same bits on
// every build: a change that alters a stream is a format change, not a fix.
//
// Seed tree of a station (all arithmetic modulo 2^64, G = kGoldenGamma):
//   station stream          stream_for_station(station_seed)
//   segment s seed          segment_seed = mix64(station_seed ^ (s * G))   (seeds subfaults only)
//   subfault (r, c) stream  child_stream(subfault_seed, mode),
//                           subfault_seed = mix64(segment_seed ^ (r * n_along + c))
//   ray k stream            child_stream(ray_seed, mode),
//                           ray_seed = mix64(subfault_seed ^ ((k + 1) * G))
//
// The samplers below sit in the innermost loops (one normal deviate per noise
// sample): they are inline, allocate nothing and take no lock. The common path of
// normal_f32 is one 64-bit draw, one multiplication and one comparison.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vmath.hpp"

namespace brontide {

enum class StreamMode : uint64_t { pcg32 = 0, fixture = 1 };

struct RandomStream {
  StreamMode mode = StreamMode::pcg32;
  uint64_t state = 0;
  uint64_t increment = 1;  // always odd; unused by `fixture`
};

inline constexpr uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;
inline constexpr uint64_t kPcgMultiplier = 0x5851f42d4c957f2dULL;

// Reads ARVELO_FIXTURE_RNG: present (even empty) selects `fixture`. getenv is not
// safe against another thread changing the environment: a caller that runs
// beside Python threads reads the mode once, under the interpreter lock, and
// passes it down.
StreamMode environment_stream_mode();
// child_stream(seed, environment_stream_mode()).
RandomStream stream_for_station(uint64_t seed);
// The same construction in the given mode; never reads the environment.
RandomStream child_stream(uint64_t seed, StreamMode mode);

// SplitMix64 output function; mix64(0) = 0.
inline uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The seed tree, written once: the pipeline derives every seed through these.
// segment: 0-based index in the slip model; subfault: row * n_along + column;
// ray: 0-based index in the rayset.
inline uint64_t segment_seed(uint64_t station_seed, uint64_t segment) {
  return mix64(station_seed ^ (segment * kGoldenGamma));
}
inline uint64_t subfault_seed(uint64_t segment_seed, uint64_t subfault) { return mix64(segment_seed ^ subfault); }
inline uint64_t ray_seed(uint64_t subfault_seed, uint64_t ray) {
  return mix64(subfault_seed ^ ((ray + 1) * kGoldenGamma));
}

// Samplers, defined inline below: next_u32, next_u64, uniform_f32 ([0, 1), 24
// random bits) and normal_f32 (ziggurat in f64, rounded to f32).

// Block samplers: the same values, in the same order, as n calls of next_u32,
// uniform_f32 or normal_f32, and the stream ends where those calls would leave
// it. In pcg32 mode the generator runs as several lanes, each a copy of the
// stream advanced by jump-ahead (vectorised where the CPU allows, chosen at run
// time); the ziggurat's common path is computed for a whole block of draws and
// its rare paths then run in order. The fixture mode runs the plain loop.
void fill_u32(RandomStream& s, uint32_t* out, size_t n);
void fill_uniform_f32(RandomStream& s, float* out, size_t n);
void fill_normal_f32(RandomStream& s, float* out, size_t n);

// The stream after `steps` generator steps (pcg32: next_u32 calls; fixture:
// SplitMix64 outputs), in O(log steps) (Brown 1994).
RandomStream advanced(const RandomStream& s, uint64_t steps);

// The ziggurat tables (257 entries each), for tests.
const std::array<double, 257>& ziggurat_x();
const std::array<double, 257>& ziggurat_f();

namespace detail {

// Layer edges X (decreasing, X[256] = 0) and the density exp(-x^2/2) at them.
extern const std::array<double, 257> kZigguratX;
extern const std::array<double, 257> kZigguratF;

// PCG32 XSH-RR output of a 64-bit state.
inline uint32_t pcg_output(uint64_t s) {
  const auto xs = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
  const auto r = static_cast<int>(s >> 59);
  return std::rotr(xs, r);
}

inline uint64_t splitmix_next(RandomStream& s) {
  s.state += kGoldenGamma;
  return mix64(s.state);
}

inline uint32_t pcg_next(RandomStream& s) {
  const uint32_t out = pcg_output(s.state);  // output first, step second
  s.state = s.state * kPcgMultiplier + s.increment;
  return out;
}

// The rare rest of normal_f32 once the first comparison has failed: the wedge
// test or the tail of layer 0, then fresh draws until one is accepted.
float normal_f32_rejected(RandomStream& s, unsigned layer, double u, double x);

// The common path of the ziggurat for n draws: x[i] = u * X[layer] rounded to
// f32 and accept[i] = 1 when |u * X[layer]| < X[layer + 1], else 0.
void ziggurat_common(vmath::Isa isa, const uint64_t* bits, float* x, uint8_t* accept, size_t n);

// The block samplers through a given vector form, which must be available (the
// public ones use vmath::active_isa()); tests compare every form with the
// one-at-a-time samplers.
void fill_u32(vmath::Isa isa, RandomStream& s, uint32_t* out, size_t n);
void fill_uniform_f32(vmath::Isa isa, RandomStream& s, float* out, size_t n);
void fill_normal_f32(vmath::Isa isa, RandomStream& s, float* out, size_t n);

}  // namespace detail

// pcg32: one generator output; fixture: the high half of next_u64.
inline uint32_t next_u32(RandomStream& s) {
  if (s.mode == StreamMode::fixture) return static_cast<uint32_t>(detail::splitmix_next(s) >> 32);
  return detail::pcg_next(s);
}

// pcg32: two next_u32, low half first; fixture: one SplitMix64 output.
inline uint64_t next_u64(RandomStream& s) {
  if (s.mode == StreamMode::fixture) return detail::splitmix_next(s);
  // Two PCG32 steps, the first draw giving the low half. The second state is
  // also reached in one step, s * m^2 + inc * (m + 1), so that the two outputs
  // do not wait on each other; the bits are those of two next_u32 calls.
  const uint64_t s0 = s.state;
  const uint64_t s1 = s0 * kPcgMultiplier + s.increment;
  s.state = s0 * (kPcgMultiplier * kPcgMultiplier) + s.increment * (kPcgMultiplier + 1);
  return (uint64_t{detail::pcg_output(s1)} << 32) | detail::pcg_output(s0);
}

// [0, 1) with 24 random bits, computed in f32.
inline float uniform_f32(RandomStream& s) {
  // Both modes keep the top 24 bits of their natural output; the product is exact.
  const uint32_t top24 = s.mode == StreamMode::fixture ? static_cast<uint32_t>(detail::splitmix_next(s) >> 40)
                                                       : detail::pcg_next(s) >> 8;
  return static_cast<float>(top24) * 0x1p-24f;
}

// Standard normal deviate computed in f64 and rounded to f32: ziggurat with 256
// layers (Marsaglia and Tsang 2000, in the ZIGNOR form of Doornik 2005). The low
// 8 bits of one draw pick the layer, its top 52 bits give u in [-1, 1).
inline float normal_f32(RandomStream& s) {
  const uint64_t bits = next_u64(s);
  const auto layer = static_cast<unsigned>(bits & 0xff);
  const double u = std::bit_cast<double>((bits >> 12) | 0x4000000000000000ULL) - 3.0;
  const double x = u * detail::kZigguratX[layer];
  if (std::fabs(x) < detail::kZigguratX[layer + 1]) return static_cast<float>(x);
  return detail::normal_f32_rejected(s, layer, u, x);
}

}  // namespace brontide
