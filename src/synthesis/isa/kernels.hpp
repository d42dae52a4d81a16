// Per-instruction-set kernels, each compiled in its own translation unit with
// that unit's -m flags and called only after a run-time check of the CPU.
// These units include nothing but intrinsics and SLEEF, so no inline function
// compiled for a wider instruction set can be shared with the baseline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brontide::isa {

// SLEEF u10 (FMA forms) over n elements; a last partial group is padded with 0.
void sin_cos_avx2(const float* x, float* s, float* c, size_t n);
void acos_avx2(const float* x, float* out, size_t n);
void exp_avx2(const float* x, float* out, size_t n);
void sin_cos_avx512(const float* x, float* s, float* c, size_t n);
void acos_avx512(const float* x, float* out, size_t n);
void exp_avx512(const float* x, float* out, size_t n);

// PCG32 as L lanes (L = kPcgLanesAvx2 or kPcgLanesAvx512): lane i holds the
// stream's state at position i of a group; each group writes the L outputs
// out[g * L + i] and advances every lane by L steps (state * mult + plus). The
// lanes' states are read from and written back to `lanes`.
inline constexpr size_t kPcgLanesAvx2 = 16;
inline constexpr size_t kPcgLanesAvx512 = 32;
void pcg_lanes_avx2(uint64_t* lanes, uint64_t mult, uint64_t plus, uint32_t* out, size_t groups);
void pcg_lanes_avx512(uint64_t* lanes, uint64_t mult, uint64_t plus, uint32_t* out, size_t groups);

// The ziggurat's common path (see detail::ziggurat_common) for n draws; X is
// the table of 257 layer edges. accept[i] is 1 when draw i is accepted, else 0.
void ziggurat_common_avx2(const uint64_t* bits, const double* X, float* x, uint8_t* accept, size_t n);
void ziggurat_common_avx512(const uint64_t* bits, const double* X, float* x, uint8_t* accept, size_t n);

}  // namespace brontide::isa
