// Kernels for AVX2 + FMA (8 single-precision lanes). Compiled with -mavx2 -mfma.
#include <immintrin.h>
#include <sleef.h>

#include "kernels.hpp"

namespace brontide::isa {

namespace {

// Single-precision lanes per 256-bit register; the math kernels step through their input in groups
// of this many elements.
constexpr size_t kW = 8;

// Loads the last n < 8 elements of x into a zero-padded group.
inline __m256 load_tail(const float* x, size_t n) {
  // Zero-initialised so the lanes past n hold 0 and SLEEF gets defined input; copying through this
  // buffer keeps the load from reading past the end of x.
  alignas(32) float lanes[kW] = {};
  for (size_t k = 0; k < n; ++k) lanes[k] = x[k];
  return _mm256_load_ps(lanes);
}

// Writes only the first n lanes of v, so an output with n - j elements left is never written past
// its end; the padded lanes are dropped.
inline void store_tail(float* out, __m256 v, size_t n) {
  alignas(32) float lanes[kW];
  _mm256_store_ps(lanes, v);
  for (size_t k = 0; k < n; ++k) out[k] = lanes[k];
}

}  // namespace

// Whole groups use unaligned loads and stores. A remainder of 1..7 elements goes through load_tail
// and store_tail, and n = 0 writes nothing. For n = 19, two groups cover elements 0..15 and the
// tail covers 16..18.
void sin_cos_avx2(const float* x, float* s, float* c, size_t n) {
  size_t j = 0;
  for (; j + kW <= n; j += kW) {
    const Sleef___m256_2 r = Sleef_sincosf8_u10avx2(_mm256_loadu_ps(x + j));
    _mm256_storeu_ps(s + j, r.x);
    _mm256_storeu_ps(c + j, r.y);
  }
  if (j < n) {
    const Sleef___m256_2 r = Sleef_sincosf8_u10avx2(load_tail(x + j, n - j));
    store_tail(s + j, r.x, n - j);
    store_tail(c + j, r.y, n - j);
  }
}

void acos_avx2(const float* x, float* out, size_t n) {
  size_t j = 0;
  for (; j + kW <= n; j += kW) _mm256_storeu_ps(out + j, Sleef_acosf8_u10avx2(_mm256_loadu_ps(x + j)));
  if (j < n) store_tail(out + j, Sleef_acosf8_u10avx2(load_tail(x + j, n - j)), n - j);
}

void exp_avx2(const float* x, float* out, size_t n) {
  size_t j = 0;
  for (; j + kW <= n; j += kW) _mm256_storeu_ps(out + j, Sleef_expf8_u10avx2(_mm256_loadu_ps(x + j)));
  if (j < n) store_tail(out + j, Sleef_expf8_u10avx2(load_tail(x + j, n - j)), n - j);
}

namespace {

// The low 64 bits of a * b in each lane.
inline __m256i mul64(__m256i a, __m256i b) {
  // _mm256_mul_epu32 multiplies the low 32 bits of each 64-bit lane. With a = ah*2^32 + al, the
  // product mod 2^64 is al*bl + ((ah*bl + al*bh) << 32). The ah*bh term lies wholly above bit 63,
  // and the shift also discards the cross terms' upper halves.
  const __m256i lo = _mm256_mul_epu32(a, b);
  const __m256i c1 = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), b);
  const __m256i c2 = _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32));
  return _mm256_add_epi64(lo, _mm256_slli_epi64(_mm256_add_epi64(c1, c2), 32));
}

// The XSH-RR outputs of four states, in lane order.
inline __m128i pcg_output4(__m256i s) {
  const __m256i low32 = _mm256_set1_epi64x(0xffffffff);
  // Xorshift of the state, shifted right by 27 and kept to its low 32 bits.
  const __m256i xs = _mm256_and_si256(_mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(s, 18), s), 27), low32);
  // The state's top five bits give a rotation count of 0..31.
  const __m256i r = _mm256_srli_epi64(s, 59);
  // Rotates right within 32 bits. For r = 0 the left shift by 32 moves every bit above bit 31,
  // where the mask on the next line clears it, so xs comes out unchanged.
  const __m256i left = _mm256_sllv_epi64(xs, _mm256_sub_epi64(_mm256_set1_epi64x(32), r));
  const __m256i rot = _mm256_and_si256(_mm256_or_si256(_mm256_srlv_epi64(xs, r), left), low32);
  // Gathers the low 32-bit word of each 64-bit lane (dwords 0, 2, 4, 6) into the lower 128 bits.
  const __m256i packed = _mm256_permutevar8x32_epi32(rot, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  return _mm256_castsi256_si128(packed);
}

}  // namespace

// The 16 states are held as four registers of four. out[16g + 4v + k] is the output of lane 4v +
// k, taken from the state before it is advanced. The advanced states are written back, so a later
// call continues the same streams.
void pcg_lanes_avx2(uint64_t* lanes, uint64_t mult, uint64_t plus, uint32_t* out, size_t groups) {
  static_assert(kPcgLanesAvx2 == 16);
  __m256i s[4];
  for (int v = 0; v < 4; ++v) s[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 4 * v));
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(mult));
  const __m256i p = _mm256_set1_epi64x(static_cast<long long>(plus));
  for (size_t g = 0; g < groups; ++g) {
    for (int v = 0; v < 4; ++v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * g + 4 * v), pcg_output4(s[v]));
      s[v] = _mm256_add_epi64(mul64(s[v], m), p);
    }
  }
  for (int v = 0; v < 4; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4 * v), s[v]);
}

// Each 64-bit word supplies a layer from its low 8 bits. Its top 52 bits become the mantissa of a
// double whose exponent field puts the value in [2, 4); subtracting 3 gives u in [-1, 1). The draw
// is x = u * X[layer], accepted when |x| < X[layer + 1], so layer 255 reads X[256].
void ziggurat_common_avx2(const uint64_t* bits, const double* X, float* x, uint8_t* accept, size_t n) {
  const __m256i layer_mask = _mm256_set1_epi64x(0xff);
  const __m256i exponent = _mm256_set1_epi64x(0x4000000000000000LL);
  const __m256d three = _mm256_set1_pd(3.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + i));
    const __m256i layer = _mm256_and_si256(b, layer_mask);
    const __m256d u = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(b, 12), exponent)), three);
    const __m256d xx = _mm256_mul_pd(u, _mm256_i64gather_pd(X, layer, 8));
    const __m256d edge = _mm256_i64gather_pd(X + 1, layer, 8);
    // The andnot with -0.0 clears the sign bit, giving |x|. movemask puts lane k's comparison
    // result in bit k.
    const int ok = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, xx), edge, _CMP_LT_OQ));
    _mm_storeu_ps(x + i, _mm256_cvtpd_ps(xx));
    for (int k = 0; k < 4; ++k) accept[i + k] = static_cast<uint8_t>((ok >> k) & 1);
  }
  // A scalar loop handles the last n mod 4 draws with the same u, x and accept as the vector loop.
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
