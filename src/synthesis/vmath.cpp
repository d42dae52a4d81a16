// Vector maths: the choice of form and the baseline forms.
#include "vmath.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core.hpp"

#if defined(BRONTIDE_DISPATCH)
#include <immintrin.h>
#include <sleef.h>

#include "isa/kernels.hpp"
#endif

namespace brontide::vmath {

namespace {

#if defined(BRONTIDE_DISPATCH)

bool cpu_has(Isa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("fma");
    case Isa::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::baseline:
      return true;
  }
  return false;
}

// Without AVX2 + FMA: SLEEF's four-lane functions, dispatched by SLEEF between its
// SSE2 and SSE4.1 code; a last partial group is padded with zeros.
template <typename F>
void four_lanes(const float* x, float* out, size_t n, F f) {
  size_t j = 0;
  for (; j + 4 <= n; j += 4) _mm_storeu_ps(out + j, f(_mm_loadu_ps(x + j)));
  if (j < n) {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f}, r[4];
    for (size_t k = 0; k < n - j; ++k) lanes[k] = x[j + k];
    _mm_storeu_ps(r, f(_mm_loadu_ps(lanes)));
    for (size_t k = 0; k < n - j; ++k) out[j + k] = r[k];
  }
}
void sin_cos_base(const float* x, float* s, float* c, size_t n) {
  four_lanes(x, s, n, [](__m128 a) { return Sleef_sinf4_u10(a); });
  four_lanes(x, c, n, [](__m128 a) { return Sleef_cosf4_u10(a); });
}
void acos_base(const float* x, float* out, size_t n) {
  four_lanes(x, out, n, [](__m128 a) { return Sleef_acosf4_u10(a); });
}
void exp_base(const float* x, float* out, size_t n) {
  four_lanes(x, out, n, [](__m128 a) { return Sleef_expf4_u10(a); });
}

#else  // portable: the C library, one element at a time

bool cpu_has(Isa isa) { return isa == Isa::baseline; }
void sin_cos_base(const float* x, float* s, float* c, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    s[j] = ::sinf(x[j]);
    c[j] = ::cosf(x[j]);
  }
}
void acos_base(const float* x, float* out, size_t n) {
  for (size_t j = 0; j < n; ++j) out[j] = ::acosf(x[j]);
}
void exp_base(const float* x, float* out, size_t n) {
  for (size_t j = 0; j < n; ++j) out[j] = ::expf(x[j]);
}

#endif

struct Table {
  void (*sin_cos)(const float*, float*, float*, size_t);
  void (*acos)(const float*, float*, size_t);
  void (*exp)(const float*, float*, size_t);
};

Table table_for(Isa isa) {
  switch (isa) {
#if defined(BRONTIDE_DISPATCH)
    case Isa::avx512:
      return {isa::sin_cos_avx512, isa::acos_avx512, isa::exp_avx512};
    case Isa::avx2:
      return {isa::sin_cos_avx2, isa::acos_avx2, isa::exp_avx2};
#else
    case Isa::avx512:
    case Isa::avx2:
#endif
    case Isa::baseline:
      break;
  }
  return {sin_cos_base, acos_base, exp_base};
}

// The widest form the CPU supports, or the narrower one BRONTIDE_VECTOR_PATH
// names when the CPU supports it. Read once, on first use (getenv is not safe
// against another thread changing the environment at that moment: the module
// reads it while it loads).
Isa choose() {
  constexpr Isa kWidestFirst[] = {Isa::avx512, Isa::avx2, Isa::baseline};
  const char* asked = std::getenv("BRONTIDE_VECTOR_PATH");
  size_t first = 0;  // the widest form allowed; an unknown name allows all
  for (size_t k = 0; asked != nullptr && k < std::size(kWidestFirst); ++k) {
    if (std::strcmp(asked, isa_name(kWidestFirst[k])) == 0) first = k;
  }
  for (size_t k = first; k < std::size(kWidestFirst); ++k) {
    if (cpu_has(kWidestFirst[k])) return kWidestFirst[k];
  }
  return Isa::baseline;
}

const Table& active() {
  static const Table table = table_for(active_isa());
  return table;
}

const Table& checked(Isa isa) {
  static const Table tables[] = {table_for(Isa::baseline), table_for(Isa::avx2), table_for(Isa::avx512)};
  require(isa_available(isa), "vector maths: the requested instruction set is not available");
  return tables[static_cast<int>(isa)];
}

}  // namespace

Isa active_isa() {
  static const Isa isa = choose();
  return isa;
}

bool isa_available(Isa isa) { return cpu_has(isa); }

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::avx512:
      return "avx512";
    case Isa::avx2:
      return "avx2";
    case Isa::baseline:
      break;
  }
#if defined(BRONTIDE_DISPATCH)
  return "sse";
#else
  return "portable";
#endif
}

void sin_cos(const float* x, float* s, float* c, size_t n) { active().sin_cos(x, s, c, n); }
void acos(const float* x, float* out, size_t n) { active().acos(x, out, n); }
void exp(const float* x, float* out, size_t n) { active().exp(x, out, n); }

void sin_cos(Isa isa, const float* x, float* s, float* c, size_t n) { checked(isa).sin_cos(x, s, c, n); }
void acos(Isa isa, const float* x, float* out, size_t n) { checked(isa).acos(x, out, n); }
void exp(Isa isa, const float* x, float* out, size_t n) { checked(isa).exp(x, out, n); }

}  // namespace brontide::vmath
