// Vector maths over float arrays: sines and cosines, arc cosines and natural
// exponentials, element by element, single precision.
//
// With SLEEF (the default build on x86-64) every element goes through SLEEF's
// 1-ulp functions (u10) in their fused-multiply-add form: 16 lanes with
// AVX-512 (F, DQ, VL, BW), 8 lanes with AVX2 + FMA. The two forms (and SLEEF's scalar FMA code)
// give the same bits for every input, so the results do not depend on which one
// the CPU selects. A CPU without AVX2 + FMA (x86-64 before about 2013) runs
// SLEEF's own dispatched SSE2/SSE4.1 code, which differs from the FMA forms in
// the last bit for a small share of inputs.
// The portable build (BRONTIDE_PORTABLE, no SLEEF) calls the C library's sinf,
// cosf, acosf and expf instead.
//
// In every form an element's result depends on its value alone, never on its
// position, on its neighbours or on the length of the array (partial groups are
// padded). The form is chosen once per process, on first use: the widest the CPU
// supports, or a narrower one named by the environment variable
// BRONTIDE_VECTOR_PATH (avx2, or sse for the forms without AVX2 + FMA), so that
// one machine can run and compare two forms; a name the build or the CPU cannot
// take is ignored, and isa_name(active_isa()) always tells the form in use.
#pragma once

#include <cstddef>

// Marks a function whose loops are worth compiling for wider vectors: GCC
// builds an AVX-512 (F), an AVX2 and a baseline copy and the dynamic loader
// picks one for the CPU. Only for code whose results cannot depend on the copy:
// element-wise IEEE arithmetic (no contraction into FMA, no reassociation, as
// everywhere in this project) and sums in a fixed order. Not under
// ThreadSanitizer: the copies are chosen by resolvers that the dynamic loader
// runs while it relocates the program, before the sanitizer's runtime is up,
// and an instrumented resolver crashes there; the baseline copy alone gives the
// same bits.
#if defined(BRONTIDE_DISPATCH) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define BRONTIDE_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define BRONTIDE_VECTOR_CLONES
#endif

namespace brontide::vmath {

enum class Isa { baseline, avx2, avx512 };

// The form in use (see above; baseline in the portable build).
// The other vector kernels (random streams, spectra) follow the same choice.
Isa active_isa();
// Whether the CPU and the build support a form (for tests and benchmarks).
bool isa_available(Isa isa);
// avx512, avx2; the baseline form is named for what it runs, which differs
// between builds: sse (SLEEF's SSE2/SSE4.1 code) or portable (the C library).
const char* isa_name(Isa isa);

// s[i] = sin x[i], c[i] = cos x[i]; out[i] = acos x[i]; out[i] = exp x[i].
void sin_cos(const float* x, float* s, float* c, size_t n);
void acos(const float* x, float* out, size_t n);
void exp(const float* x, float* out, size_t n);

// The same through a given form, which must be available.
void sin_cos(Isa isa, const float* x, float* s, float* c, size_t n);
void acos(Isa isa, const float* x, float* out, size_t n);
void exp(Isa isa, const float* x, float* out, size_t n);

}  // namespace brontide::vmath
