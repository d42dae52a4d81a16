// Fourier transform utilities: fast lengths, the unnormalised in-place complex
// transform (FFTW single precision behind a per-thread plan cache) and the
// baseline correction of a sampled series.
#pragma once

#include <complex>
#include <cstdint>
#include <span>

namespace brontide {

// Smallest m >= max(n, 2) of the form c * 2^a, c in {1, 3, 5, 7}, a >= 1.
uint64_t fast_length(uint64_t n);

// Forward: X[k] = sum_j x[j] exp(-2 pi i jk/n); inverse: exp(+2 pi i jk/n).
// No scaling in either direction. n must be even. Same input, same bits, on any
// thread and at any buffer address.
void transform_in_place(std::complex<float>* data, uint64_t n, bool forward);

// Adds a straight line (from sample 2 on) so that the double integral of the
// series ends at rest. n >= 2.
void baseline_correct(std::span<float> x, float dt);

}  // namespace brontide
