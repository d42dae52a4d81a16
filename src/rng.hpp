// Deterministic random streams and the seed tree of a station.
//
// A stream is a 64-bit state plus a mode: `pcg32` (PCG32, XSH-RR output) or
// `fixture` (SplitMix64). The same seeds and the same calls give the same bits on
// every build: a change that alters a stream is a format change, not a fix.
#pragma once

#include <array>
#include <cstdint>

namespace brontide {

enum class StreamMode : uint64_t { pcg32 = 0, fixture = 1 };

struct RandomStream {
  StreamMode mode = StreamMode::pcg32;
  uint64_t state = 0;
  uint64_t increment = 1;  // always odd; unused by `fixture`
};

inline constexpr uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;

// Reads ARVELO_FIXTURE_RNG: present (even empty) selects `fixture`.
RandomStream stream_for_station(uint64_t seed);
RandomStream child_stream(uint64_t seed, StreamMode mode);

uint64_t mix64(uint64_t z);
uint32_t next_u32(RandomStream& s);
uint64_t next_u64(RandomStream& s);
float uniform_f32(RandomStream& s);  // [0, 1), 24 random bits
float normal_f32(RandomStream& s);   // ziggurat in f64, rounded to f32

// The ziggurat tables (257 entries each), for tests.
const std::array<double, 257>& ziggurat_x();
const std::array<double, 257>& ziggurat_f();

}  // namespace brontide
