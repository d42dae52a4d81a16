// Kernels for AVX-512F (16 single-precision lanes). Compiled with -mavx512f -mfma.
// GCC 12 reports its own _mm512_undefined_* helpers (self-initialised on
// purpose) as maybe-uninitialized once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>
#include <sleef.h>

#include "kernels.hpp"

namespace brontide::isa {

namespace {

// Single-precision lanes per 512-bit register; the math kernels step through their input in groups
// of this many.
constexpr size_t kW = 16;

// Loads the last n < 16 elements of x into a zero-padded group.
inline __m512 load_tail(const float* x, size_t n) {
  // Zero padding gives SLEEF defined input in the unused lanes, and the copy keeps the load from
  // reading past the end of x.
  alignas(64) float lanes[kW] = {};
  for (size_t k = 0; k < n; ++k) lanes[k] = x[k];
  return _mm512_load_ps(lanes);
}

// Writes only the first n lanes, so the padded results never reach out.
inline void store_tail(float* out, __m512 v, size_t n) {
  alignas(64) float lanes[kW];
  _mm512_store_ps(lanes, v);
  for (size_t k = 0; k < n; ++k) out[k] = lanes[k];
}

}  // namespace

// Whole groups of 16 use unaligned loads and stores. A remainder of 1..15 elements goes through
// the padded tail helpers, and n = 0 writes nothing.
void sin_cos_avx512(const float* x, float* s, float* c, size_t n) {
  size_t j = 0;
  for (; j + kW <= n; j += kW) {
    const Sleef___m512_2 r = Sleef_sincosf16_u10avx512f(_mm512_loadu_ps(x + j));
    _mm512_storeu_ps(s + j, r.x);
    _mm512_storeu_ps(c + j, r.y);
  }
  if (j < n) {
    const Sleef___m512_2 r = Sleef_sincosf16_u10avx512f(load_tail(x + j, n - j));
    store_tail(s + j, r.x, n - j);
    store_tail(c + j, r.y, n - j);
  }
}

void acos_avx512(const float* x, float* out, size_t n) {
  size_t j = 0;
  for (; j + kW <= n; j += kW) _mm512_storeu_ps(out + j, Sleef_acosf16_u10avx512f(_mm512_loadu_ps(x + j)));
  if (j < n) store_tail(out + j, Sleef_acosf16_u10avx512f(load_tail(x + j, n - j)), n - j);
}

void exp_avx512(const float* x, float* out, size_t n) {
  size_t j = 0;
  for (; j + kW <= n; j += kW) _mm512_storeu_ps(out + j, Sleef_expf16_u10avx512f(_mm512_loadu_ps(x + j)));
  if (j < n) store_tail(out + j, Sleef_expf16_u10avx512f(load_tail(x + j, n - j)), n - j);
}

// The 32 states are held as four registers of eight. out[32g + 8v + k] comes from lane 8v + k
// before its advance, and the states are written back at the end. _mm512_mullo_epi64 yields the
// low 64 bits of the product directly, so no split multiply like the AVX2 mul64 is needed.
void pcg_lanes_avx512(uint64_t* lanes, uint64_t mult, uint64_t plus, uint32_t* out, size_t groups) {
  static_assert(kPcgLanesAvx512 == 32);
  __m512i s[4];
  for (int v = 0; v < 4; ++v) s[v] = _mm512_loadu_si512(lanes + 8 * v);
  const __m512i m = _mm512_set1_epi64(static_cast<long long>(mult));
  const __m512i p = _mm512_set1_epi64(static_cast<long long>(plus));
  for (size_t g = 0; g < groups; ++g) {
    for (int v = 0; v < 4; ++v) {
      // XSH-RR: the truncating narrowing keeps the low 32 bits of each lane.
      const __m512i t = _mm512_srli_epi64(_mm512_xor_si512(_mm512_srli_epi64(s[v], 18), s[v]), 27);
      const __m256i xs = _mm512_cvtepi64_epi32(t);
      // The rotation count is the state's top five bits, 0..31, narrowed to 32-bit lanes to line
      // up with xs.
      const __m256i r = _mm512_cvtepi64_epi32(_mm512_srli_epi64(s[v], 59));
      // rorv rotates each 32-bit lane right by its own count, which completes the XSH-RR output.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * g + 8 * v), _mm256_rorv_epi32(xs, r));
      s[v] = _mm512_add_epi64(_mm512_mullo_epi64(s[v], m), p);
    }
  }
  for (int v = 0; v < 4; ++v) _mm512_storeu_si512(lanes + 8 * v, s[v]);
}

// This is the same transform as ziggurat_common_avx2, at eight draws per iteration. These gather
// intrinsics take the index vector before the base pointer.
void ziggurat_common_avx512(const uint64_t* bits, const double* X, float* x, uint8_t* accept, size_t n) {
  const __m512i layer_mask = _mm512_set1_epi64(0xff);
  const __m512i exponent = _mm512_set1_epi64(0x4000000000000000LL);
  const __m512d three = _mm512_set1_pd(3.0);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i b = _mm512_loadu_si512(bits + i);
    const __m512i layer = _mm512_and_si512(b, layer_mask);
    const __m512d u = _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(_mm512_srli_epi64(b, 12), exponent)), three);
    const __m512d xx = _mm512_mul_pd(u, _mm512_i64gather_pd(layer, X, 8));
    const __m512d edge = _mm512_i64gather_pd(layer, X + 1, 8);
    // Bit k of the mask is lane k's accept result; an ordered comparison is false if either side
    // is NaN.
    const __mmask8 ok = _mm512_cmp_pd_mask(_mm512_abs_pd(xx), edge, _CMP_LT_OQ);
    _mm256_storeu_ps(x + i, _mm512_cvtpd_ps(xx));
    // maskz_set1_epi8 sets byte k to 1 where bit k of ok is set and to 0 elsewhere. Storing the
    // low 8 bytes writes exactly accept[i..i+7].
    _mm_storel_epi64(reinterpret_cast<__m128i*>(accept + i), _mm_maskz_set1_epi8(ok, 1));
  }
  // A scalar loop handles the last n mod 8 draws with the vector loop's arithmetic.
  for (; i < n; ++i) {
    const uint64_t layer = bits[i] & 0xff;
    const uint64_t ub = (bits[i] >> 12) | 0x4000000000000000ULL;
    double u;
    __builtin_memcpy(&u, &ub, sizeof u);
    const double xx = (u - 3.0) * X[layer];
    x[i] = static_cast<float>(xx);
    accept[i] = __builtin_fabs(xx) < X[layer + 1];
  }
}

}  // namespace brontide::isa
