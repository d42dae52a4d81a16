// Fourier transform utilities: fast lengths, the unnormalised in-place complex
// transform and the real-input and real-output transforms (FFTW single
// precision behind a per-thread plan cache) and the baseline correction of a
// sampled series.
//
// Every failure here is a broken precondition of the caller and throws
// InternalError: fast_length above 2^63, an odd transform length, a baseline
// correction of fewer than two samples.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace brontide {

// Smallest m >= max(n, 2) of the form c * 2^a, c in {1, 3, 5, 7}, a >= 1.
// Every result is even and 7-smooth. n > 2^63 has no such length in 64 bits.
uint64_t fast_length(uint64_t n);

// Forward: X[k] = sum_j x[j] exp(-2 pi i jk/n); inverse: exp(+2 pi i jk/n).
// No scaling in either direction. n must be even; n = 0 does nothing. Same
// input, same bits, on any thread and at any buffer address. The prepared
// transform of each (n, direction) is kept in a cache private to the calling
// thread, built on the first call and kept until the thread ends.
void transform_in_place(std::complex<float>* data, uint64_t n, bool forward);

// Real transforms of even length n with the same conventions and the same
// per-thread cache (FFTW's r2c and c2r, with the plans of the wisdom stored for
// this machine kind where it has one for n, else planned with FFTW_ESTIMATE):
// forward_real: bins[k] = sum_j x[j] exp(-2 pi i jk/n) for k = 0 .. n/2 (the
//   other half is the conjugate mirror and is not written); x is n samples and
//   is left unchanged.
// inverse_real: x[j] = sum over all n bins of X[k] exp(+2 pi i jk/n), where
//   X[n-k] = conj(bins[k]); the imaginary parts of bins 0 and n/2 are ignored.
//   bins (n/2 + 1 values) is used as scratch and left undefined.
// Same input, same bits, on any thread and at any buffer address. The rounding
// differs from the complex transform's.
void transform_real_forward(const float* x, std::complex<float>* bins, uint64_t n);
void transform_real_inverse(std::complex<float>* bins, float* x, uint64_t n);

// Number of prepared transforms in the calling thread's cache (for tests).
std::size_t transform_cache_size();

// Which plans the real transforms use in this process: FFTW's version string,
// then "wisdom", the machine kind and a hash of the stored wisdom, or
// "estimate" and the machine kind where no stored wisdom was imported (FFTW's
// estimates choose among the kernels the machine kind offers, so two kinds may
// estimate different plans). Records made under two
// different identities may differ in their last bits; under one identity they
// are the same bits. Imports the stored wisdom if that has not happened yet.
std::string transform_plan_identity();

// The machine kind that selects the stored wisdom: "x86-64" followed by those
// of "-avx", "-avx2" and "-avx512" that both the CPU and the FFTW build offer
// (for example "x86-64-avx" with an FFTW built for SSE2 and AVX), or "other".
std::string transform_machine_kind();

// The longest length the imported stored wisdom covers (it covers every fast
// length up to it); 0 without stored wisdom.
uint64_t stored_plan_max_length();

// Whether the calling thread's real transform of length n and direction came
// from the stored wisdom (prepares it if needed; for tests).
bool real_transform_from_stored_plan(uint64_t n, bool forward);

// Measures (by timing) the plans of the real transforms of every fast length
// from 2 to max_n and returns FFTW's wisdom for them. For the tool that makes
// the stored wisdom: it must be the process's first use of the real
// transforms, and its own later transforms use FFTW_ESTIMATE.
std::string measure_transform_wisdom(uint64_t max_n);

// Computes the straight line c0 + c1 t that brings the double time integral of
// the series (sample interval dt, s) to rest at its end, zero final velocity and
// displacement, and adds it to samples 2 onward; samples 0 and 1 keep their
// values. Single precision throughout. n >= 2; a series of 2 is left unchanged.
void baseline_correct(std::span<float> x, float dt);

// Three series of one length, each corrected exactly as baseline_correct would,
// with their integrations run side by side.
void baseline_correct_three(std::array<std::span<float>, 3> x, float dt);

}  // namespace brontide
