// The flat trigonometric passes of the radiation coefficients, declared in
// radiation.hpp (namespace detail): sines and cosines, or arc cosines, of a run
// of single-precision values. Outputs have x.size() values, and an element's
// result depends on its value alone, never on its position or on x.size().
//
// Two builds, selected in one place (the build defines BRONTIDE_LIBMVEC on
// x86-64 with glibc unless BRONTIDE_PORTABLE is set):
//
// - libmvec: the C library's vector maths, four lanes at a time in the SSE2
//   vector ABI. libmvec picks its kernel once per process: the SSE4.1 one on any
//   current x86-64 CPU, a lane-by-lane call of the scalar functions without
//   SSE4.1. The SSE4.1 results differ from scalar sinf/cosf/acosf in the last bit
//   for a good share of angles (within a few ulp), so the records' last bits
//   differ between those two kinds of CPU, as they would between C libraries. A
//   partial group of four is padded with zeros and goes through the same vector
//   function.
// - portable: the scalar sinf, cosf and acosf, element by element. Slower, and
//   the records' last bits differ from the libmvec build's.
#include <algorithm>
#include <cmath>

#include "core.hpp"
#include "radiation.hpp"

#if defined(BRONTIDE_LIBMVEC)
#if !defined(__x86_64__) || !defined(__GLIBC__)
#error "BRONTIDE_LIBMVEC needs x86-64 and glibc"
#endif
#include <immintrin.h>

// libmvec, x86-64 vector ABI 'b' (SSE2 registers, four single-precision lanes).
extern "C" {
__m128 _ZGVbN4v_sinf(__m128 x);
__m128 _ZGVbN4v_cosf(__m128 x);
__m128 _ZGVbN4v_acosf(__m128 x);
}
#endif

namespace brontide::detail {

#if defined(BRONTIDE_LIBMVEC)

void vector_sin_cos(std::span<const float> x, std::span<float> sines, std::span<float> cosines) {
  require(sines.size() == x.size() && cosines.size() == x.size(), "vector_sin_cos: output lengths differ from the input");
  const size_t n = x.size();
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128 a = _mm_loadu_ps(x.data() + j);
    _mm_storeu_ps(sines.data() + j, _ZGVbN4v_sinf(a));
    _mm_storeu_ps(cosines.data() + j, _ZGVbN4v_cosf(a));
  }
  if (j < n) {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f}, s[4], c[4];
    std::copy(x.begin() + j, x.end(), lanes);
    const __m128 a = _mm_loadu_ps(lanes);
    _mm_storeu_ps(s, _ZGVbN4v_sinf(a));
    _mm_storeu_ps(c, _ZGVbN4v_cosf(a));
    std::copy(s, s + (n - j), sines.begin() + j);
    std::copy(c, c + (n - j), cosines.begin() + j);
  }
}

void vector_acos(std::span<const float> x, std::span<float> out) {
  require(out.size() == x.size(), "vector_acos: output length differs from the input");
  const size_t n = x.size();
  size_t j = 0;
  for (; j + 4 <= n; j += 4) _mm_storeu_ps(out.data() + j, _ZGVbN4v_acosf(_mm_loadu_ps(x.data() + j)));
  if (j < n) {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f}, r[4];
    std::copy(x.begin() + j, x.end(), lanes);
    _mm_storeu_ps(r, _ZGVbN4v_acosf(_mm_loadu_ps(lanes)));
    std::copy(r, r + (n - j), out.begin() + j);
  }
}

#else

void vector_sin_cos(std::span<const float> x, std::span<float> sines, std::span<float> cosines) {
  require(sines.size() == x.size() && cosines.size() == x.size(),
          "vector_sin_cos: output lengths differ from the input");
  for (size_t j = 0; j < x.size(); ++j) {
    sines[j] = std::sin(x[j]);
    cosines[j] = std::cos(x[j]);
  }
}

void vector_acos(std::span<const float> x, std::span<float> out) {
  require(out.size() == x.size(), "vector_acos: output length differs from the input");
  for (size_t j = 0; j < x.size(); ++j) out[j] = std::acos(x[j]);
}

#endif

}  // namespace brontide::detail
