// Fourier transform utilities: fast lengths, the transform against a direct DFT,
// its conventions, cache and reproducibility, and the baseline correction.
#include "fft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <set>
#include <thread>
#include <vector>

#include "core.hpp"

namespace brontide {
namespace {

using cf = std::complex<float>;
using cd = std::complex<double>;

// ---------------------------------------------------------------------------
// fast_length

TEST(FastLength, RecordedValues) {
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {0, 2},    {1, 2},    {2, 2},    {3, 4},    {4, 4},     {5, 6},     {7, 8},     {9, 10},    {13, 14},
      {17, 20},  {21, 24},  {25, 28},  {29, 32},  {33, 40},   {161, 192}, {225, 256}, {257, 320}, {1000, 1024},
      {1025, 1280}, {uint64_t{1} << 63, uint64_t{1} << 63}, {(uint64_t{1} << 62) + 1, 5 * (uint64_t{1} << 60)}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(fast_length(n), expected) << "n = " << n;
}

TEST(FastLength, SmallestCandidateUpTo100000) {
  // Independent oracle: every c * 2^a (a >= 1) below 2^20, sorted.
  std::set<uint64_t> candidates;
  for (uint64_t c : {1, 3, 5, 7}) {
    for (uint64_t m = 2 * c; m < (uint64_t{1} << 20); m *= 2) candidates.insert(m);
  }
  for (uint64_t n = 0; n <= 100000; ++n) {
    const uint64_t expected = *candidates.lower_bound(std::max<uint64_t>(n, 2));
    ASSERT_EQ(fast_length(n), expected) << "n = " << n;
  }
}

TEST(FastLength, BeyondTwoToThe63IsAnInternalError) {
  for (uint64_t n : {(uint64_t{1} << 63) + 1, ~uint64_t{0}}) {
    try {
      fast_length(n);
      ADD_FAILURE() << "no error for n = " << n;
    } catch (const InternalError& e) {
      EXPECT_NE(std::string(e.what()).find("overflows the 64-bit size type"), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// transform_in_place against the direct DFT

std::vector<cf> test_signal(size_t n, uint32_t salt) {
  // A deterministic, irregular signal with a non-zero mean.
  std::vector<cf> x(n);
  uint32_t h = 2166136261u ^ salt;
  for (size_t j = 0; j < n; ++j) {
    h = (h ^ static_cast<uint32_t>(j)) * 16777619u;
    const float re = static_cast<float>(h % 2001) / 1000.0f - 0.7f;
    h = (h ^ 0x9e37u) * 16777619u;
    const float im = static_cast<float>(h % 2001) / 1000.0f - 1.0f;
    x[j] = cf(re, im);
  }
  return x;
}

std::vector<cd> direct_dft(const std::vector<cf>& x, bool forward) {
  const size_t n = x.size();
  const double sign = forward ? -1.0 : 1.0;
  std::vector<cd> out(n);
  for (size_t k = 0; k < n; ++k) {
    cd sum = 0;
    for (size_t j = 0; j < n; ++j) {
      const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += cd(x[j]) * cd(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

// ||a - b|| / ||b||
template <class A, class B>
double relative_error(const std::vector<A>& a, const std::vector<B>& b) {
  double diff = 0, norm = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff += std::norm(cd(a[i]) - cd(b[i]));
    norm += std::norm(cd(b[i]));
  }
  return std::sqrt(diff / norm);
}

class TransformLength : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TransformLength, MatchesTheDirectDftInBothDirections) {
  const uint64_t n = GetParam();
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "inverse");
    std::vector<cf> x = test_signal(n, 1);
    const std::vector<cd> expected = direct_dft(x, forward);
    transform_in_place(x.data(), n, forward);
    EXPECT_LT(relative_error(x, expected), 2e-6 * std::log2(static_cast<double>(n)) + 1e-6);
  }
}

TEST_P(TransformLength, ForwardThenInverseGivesNTimesTheInput) {
  const uint64_t n = GetParam();
  const std::vector<cf> x = test_signal(n, 2);
  std::vector<cf> y = x;
  transform_in_place(y.data(), n, true);
  transform_in_place(y.data(), n, false);
  std::vector<cf> scaled(n);
  for (size_t j = 0; j < n; ++j) scaled[j] = x[j] * static_cast<float>(n);
  EXPECT_LT(relative_error(y, scaled), 4e-6 * std::log2(static_cast<double>(n)) + 1e-6);
}

TEST_P(TransformLength, RealInputGivesAHermitianSpectrum) {
  const uint64_t n = GetParam();
  std::vector<cf> x = test_signal(n, 3);
  for (cf& v : x) v = cf(v.real(), 0.0f);
  transform_in_place(x.data(), n, true);
  std::vector<cf> mirrored(n);
  for (size_t k = 0; k < n; ++k) mirrored[k] = std::conj(x[(n - k) % n]);
  EXPECT_LT(relative_error(x, mirrored), 2e-6 * std::log2(static_cast<double>(n)) + 1e-6);
}

// The real transforms against the direct DFT: r2c gives the K non-negative bins
// of the real series, and c2r of those bins gives the real part of the inverse
// of the whole Hermitian spectrum (the imaginary parts of bins 0 and n/2 do not
// count); a round trip gives n times the series.
TEST_P(TransformLength, RealTransformsMatchTheDirectDft) {
  const uint64_t n = GetParam(), K = n / 2 + 1;
  std::vector<cf> x = test_signal(n, 4);
  std::vector<float> real(n);
  for (size_t j = 0; j < n; ++j) {
    real[j] = x[j].real();
    x[j] = cf(real[j], 0.0f);
  }
  const std::vector<cd> spectrum = direct_dft(x, true);
  std::vector<cf> bins(K);
  const std::vector<float> kept = real;
  transform_real_forward(real.data(), bins.data(), n);
  EXPECT_EQ(real, kept);  // the input is left alone
  EXPECT_LT(relative_error(bins, std::vector<cd>(spectrum.begin(), spectrum.begin() + K)),
            2e-6 * std::log2(static_cast<double>(n)) + 1e-6);

  std::vector<cf> half = test_signal(K, 6);
  std::vector<cf> full(n);
  for (size_t k = 0; k < n; ++k) full[k] = k < K ? half[k] : std::conj(half[n - k]);
  full[0] = cf(full[0].real(), 0.0f);
  full[n / 2] = cf(full[n / 2].real(), 0.0f);
  const std::vector<cd> series = direct_dft(full, false);
  std::vector<float> out(n);
  transform_real_inverse(half.data(), out.data(), n);
  std::vector<cd> real_part(n);
  for (size_t j = 0; j < n; ++j) real_part[j] = series[j].real();
  EXPECT_LT(relative_error(out, real_part), 2e-6 * std::log2(static_cast<double>(n)) + 1e-6);

  std::vector<float> back(n);
  transform_real_inverse(bins.data(), back.data(), n);
  std::vector<float> scaled(n);
  for (size_t j = 0; j < n; ++j) scaled[j] = kept[j] * static_cast<float>(n);
  EXPECT_LT(relative_error(back, scaled), 4e-6 * std::log2(static_cast<double>(n)) + 1e-6);
}

// Even 7-smooth lengths, including every radix and some mixed ones.
INSTANTIATE_TEST_SUITE_P(SevenSmooth, TransformLength,
                         ::testing::Values(2, 4, 6, 8, 10, 12, 14, 16, 20, 28, 30, 42, 48, 56, 70, 96, 210, 224, 320,
                                           448, 640, 1000, 1024, 1050, 1280, 1792, 2048, 2520, 3072));

TEST(Transform, LengthTwoIsSumAndDifference) {
  for (bool forward : {true, false}) {
    cf x[2] = {cf(1.5f, -2.25f), cf(0.75f, 4.0f)};
    transform_in_place(x, 2, forward);
    EXPECT_EQ(x[0], cf(2.25f, 1.75f));
    EXPECT_EQ(x[1], cf(0.75f, -6.25f));
  }
}

TEST(Transform, OddLengthIsAnInternalError) {
  std::vector<cf> x(9);
  for (uint64_t n : {1, 7, 9}) {
    try {
      transform_in_place(x.data(), n, true);
      ADD_FAILURE() << "no error for n = " << n;
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), "the transform requires an even length, got " + std::to_string(n));
    }
  }
}

TEST(Transform, EmptyBufferIsANoOp) { EXPECT_NO_THROW(transform_in_place(nullptr, 0, true)); }

TEST(Transform, EachLengthAndDirectionIsPreparedOnceInThisThreadsCache) {
  // A fresh thread starts with an empty cache.
  std::thread([] {
    std::vector<cf> x = test_signal(96, 4);
    EXPECT_EQ(transform_cache_size(), 0u);
    transform_in_place(x.data(), 96, true);
    EXPECT_EQ(transform_cache_size(), 1u);
    transform_in_place(x.data(), 96, true);
    EXPECT_EQ(transform_cache_size(), 1u);
    transform_in_place(x.data(), 96, false);  // the other direction is a separate entry
    EXPECT_EQ(transform_cache_size(), 2u);
    transform_in_place(x.data(), 48, false);
    EXPECT_EQ(transform_cache_size(), 3u);
    transform_in_place(x.data(), 96, false);
    EXPECT_EQ(transform_cache_size(), 3u);
  }).join();
}

// ---------------------------------------------------------------------------
// Reproducibility: same input, same bits, wherever and whenever it runs.

bool same_bits(const cf* a, const cf* b, size_t n) { return std::memcmp(a, b, n * sizeof(cf)) == 0; }

const std::vector<uint64_t> kReproLengths = {512, 640, 1000, 1024, 1792, 2048, 3072, 4096};

TEST(Transform, SameBitsAtAnyBufferOffsetAndOnRepeatedCalls) {
  for (uint64_t n : kReproLengths) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(testing::Message() << "n = " << n << (forward ? " forward" : " inverse"));
      const std::vector<cf> x = test_signal(n, 5);
      std::vector<cf> reference = x;
      transform_in_place(reference.data(), n, forward);
      // Offsets of 0 to 3 complex samples cover every alignment of the buffer.
      std::vector<cf> big(n + 8);
      for (size_t offset : {0, 1, 2, 3, 1, 0}) {
        std::fill(big.begin(), big.end(), cf(99.0f, -99.0f));
        std::copy(x.begin(), x.end(), big.begin() + offset);
        transform_in_place(big.data() + offset, n, forward);
        EXPECT_TRUE(same_bits(big.data() + offset, reference.data(), n)) << "offset " << offset;
        // Samples outside the buffer stay untouched.
        for (size_t i = 0; i < offset; ++i) EXPECT_EQ(big[i], cf(99.0f, -99.0f));
        for (size_t i = offset + n; i < big.size(); ++i) EXPECT_EQ(big[i], cf(99.0f, -99.0f));
      }
    }
  }
}

TEST(Transform, RealTransformsGiveTheSameBitsAtAnyBufferOffset) {
  for (uint64_t n : kReproLengths) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    const uint64_t K = n / 2 + 1;
    const std::vector<cf> signal = test_signal(n, 7);
    std::vector<float> x(n);
    for (size_t j = 0; j < n; ++j) x[j] = signal[j].real();
    std::vector<cf> bins(K);
    transform_real_forward(x.data(), bins.data(), n);
    std::vector<cf> scratch = bins;
    std::vector<float> series(n);
    transform_real_inverse(scratch.data(), series.data(), n);
    // Offsets of 0 to 3 floats and 0 to 1 complex samples cover every alignment.
    for (size_t offset : {0, 1, 2, 3, 0}) {
      std::vector<float> xin(n + 4, 99.0f), xout(n + 4, 99.0f);
      std::vector<cf> bout(K + 2, cf(99.0f, -99.0f)), bin(K + 2);
      std::copy(x.begin(), x.end(), xin.begin() + offset);
      transform_real_forward(xin.data() + offset, bout.data() + offset % 2, n);
      EXPECT_TRUE(same_bits(bout.data() + offset % 2, bins.data(), K)) << "forward, offset " << offset;
      EXPECT_EQ(bout[offset % 2 + K], cf(99.0f, -99.0f));
      std::copy(bins.begin(), bins.end(), bin.begin() + offset % 2);
      transform_real_inverse(bin.data() + offset % 2, xout.data() + offset, n);
      EXPECT_EQ(std::memcmp(xout.data() + offset, series.data(), n * sizeof(float)), 0) << "inverse, offset " << offset;
      EXPECT_EQ(xout[offset + n], 99.0f);
    }
  }
}

TEST(Transform, ThreadsTransformingAtOnceGiveTheSameBits) {
  // Serial results on this thread first.
  std::vector<std::vector<cf>> expected;
  for (uint64_t n : kReproLengths) {
    for (bool forward : {true, false}) {
      std::vector<cf> x = test_signal(n, 6);
      transform_in_place(x.data(), n, forward);
      expected.push_back(std::move(x));
    }
  }
  // Then several fresh threads, started together so they plan at the same time,
  // each at a different buffer offset.
  constexpr int kThreads = 4;
  std::barrier start(kThreads);
  std::vector<std::vector<std::vector<cf>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int repeat = 0; repeat < 3; ++repeat) {
        results[t].clear();
        for (uint64_t n : kReproLengths) {
          for (bool forward : {true, false}) {
            std::vector<cf> big(n + 4);
            const std::vector<cf> x = test_signal(n, 6);
            std::copy(x.begin(), x.end(), big.begin() + t);
            transform_in_place(big.data() + t, n, forward);
            results[t].emplace_back(big.begin() + t, big.begin() + t + static_cast<std::ptrdiff_t>(n));
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(same_bits(results[t][i].data(), expected[i].data(), expected[i].size()))
          << "thread " << t << ", case " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// baseline_correct

// Final velocity and displacement of the piecewise-linear series, in f64.
std::pair<double, double> end_state(const std::vector<float>& x, double dt) {
  double v = 0, d = 0;
  for (size_t i = 0; i + 1 < x.size(); ++i) {
    d += dt * v + (2.0 * x[i] + x[i + 1]) * dt * dt / 6.0;
    v += (x[i] + x[i + 1]) * dt / 2.0;
  }
  return {v, d};
}

TEST(BaselineCorrect, TwoSamplesAreLeftUnchanged) {
  std::vector<float> x = {3.5f, -1.25f};
  baseline_correct(x, 0.01f);
  EXPECT_EQ(x, (std::vector<float>{3.5f, -1.25f}));
}

TEST(BaselineCorrect, ThreeSamplesByHand) {
  // v = 1 and d = 1/3 at the end; the line 0.5 - t would bring [0, 0, 2] to
  // rest as [0.5, -0.5, 0.5]; only sample 2 receives it (c1 rounds to
  // -0.99999994 in f32).
  std::vector<float> x = {0.0f, 0.0f, 2.0f};
  baseline_correct(x, 1.0f);
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(x[1], 0.0f);
  EXPECT_FLOAT_EQ(x[2], 0.5f);
}

TEST(BaselineCorrect, ConstantSeriesKeepsSamplesZeroAndOne) {
  std::vector<float> x(500, 2.0f);
  baseline_correct(x, 0.02f);
  EXPECT_EQ(x[0], 2.0f);
  EXPECT_EQ(x[1], 2.0f);
  for (size_t j = 2; j < x.size(); ++j) EXPECT_NE(x[j], 2.0f) << j;
}

TEST(BaselineCorrect, BringsTheSeriesNearlyToRest) {
  // The line is missing only at samples 0 and 1, so the end state shrinks by
  // about the record length in samples.
  const size_t n = 2000;
  const float dt = 0.01f;
  std::vector<float> x(n);
  for (size_t j = 0; j < n; ++j) x[j] = 0.8f + std::sin(0.013f * static_cast<float>(j)) + 0.002f * static_cast<float>(j);
  const auto [v0, d0] = end_state(x, dt);
  baseline_correct(x, dt);
  const auto [v1, d1] = end_state(x, dt);
  EXPECT_LT(std::fabs(v1), 5e-3 * std::fabs(v0));
  EXPECT_LT(std::fabs(d1), 5e-3 * std::fabs(d0));
}

TEST(BaselineCorrect, ThreeTogetherMatchOneByOne) {
  for (size_t n : {2u, 3u, 1000u}) {
    std::vector<float> x[3];
    for (int s = 0; s < 3; ++s) {
      x[s].resize(n);
      for (size_t j = 0; j < n; ++j) x[s][j] = std::sin(0.37f * float(j) + float(s)) + 0.1f * float(s);
    }
    std::vector<float> y[3] = {x[0], x[1], x[2]};
    for (auto& series : x) baseline_correct(series, 0.01f);
    baseline_correct_three({y[0], y[1], y[2]}, 0.01f);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(x[s], y[s]) << n << " series " << s;
  }
  std::vector<float> a(4), b(5), c(4), one(1);
  EXPECT_THROW(baseline_correct_three({a, b, c}, 0.01f), InternalError);
  EXPECT_THROW(baseline_correct_three({one, one, one}, 0.01f), InternalError);
}

// The correction written out step by step, in the order of operations of the
// contract: the bits every faster form must reproduce.
void step_by_step_baseline(std::vector<float>& x, float dt) {
  const size_t n = x.size();
  const float p = dt * 0.5f;
  const float q = dt * p / 3.0f;
  float v = 0.0f, d = 0.0f;
  for (size_t i = 0; i + 1 < n; ++i) {
    d = (d + dt * v) + (2.0f * x[i] + x[i + 1]) * q;
    v = (x[i] + x[i + 1]) * p + v;
  }
  if (n == 2) return;
  const float T = static_cast<float>(n - 1) * dt;
  const float c0 = (v + (-3.0f / T) * d) * (2.0f / T);
  const float c1 = ((2.0f / T) * d - v) * (6.0f / T) / T;
  for (size_t j = 2; j < n; ++j) x[j] = (x[j] + c0) + (static_cast<float>(j) * c1) * dt;
}

// Around the integration's chunk edges (256 steps) and at ray lengths.
TEST(BaselineCorrect, SameBitsAsTheStepByStepRule) {
  for (size_t n : {2u, 3u, 255u, 256u, 257u, 258u, 513u, 4096u, 8192u}) {
    std::vector<float> x(n);
    for (size_t j = 0; j < n; ++j) x[j] = std::sin(0.71f * float(j)) * 1.7f + 0.03f * float(j % 17);
    std::vector<float> expected = x;
    step_by_step_baseline(expected, 0.01f);
    baseline_correct(x, 0.01f);
    EXPECT_EQ(std::memcmp(x.data(), expected.data(), n * sizeof(float)), 0) << n;
  }
}

TEST(BaselineCorrect, FewerThanTwoSamplesIsAnInternalError) {
  std::vector<float> one = {1.0f};
  EXPECT_THROW(baseline_correct(one, 0.01f), InternalError);
  EXPECT_THROW(baseline_correct(std::span<float>(), 0.01f), InternalError);
}

// The stored plans: where this process imported stored wisdom, every fast
// length it covers is planned from it in both directions (a flag or problem
// that differs from the measured one would quietly fall back to
// FFTW_ESTIMATE); lengths beyond it fall back. The identity says which.
TEST(StoredPlans, IdentityNamesThePlansAndWisdomCoversItsLengths) {
  const std::string identity = transform_plan_identity();
  EXPECT_EQ(identity, transform_plan_identity());
  const bool wisdom = identity.find(" wisdom " + transform_machine_kind() + " ") != std::string::npos;
  EXPECT_TRUE(wisdom || identity.ends_with(" estimate " + transform_machine_kind())) << identity;
  const uint64_t covered = stored_plan_max_length();
  EXPECT_EQ(covered > 0, wisdom);
  std::thread([&] {
    for (uint64_t n = 2; n <= covered; n = fast_length(n + 1)) {
      EXPECT_TRUE(real_transform_from_stored_plan(n, true)) << n;
      EXPECT_TRUE(real_transform_from_stored_plan(n, false)) << n;
    }
    EXPECT_FALSE(real_transform_from_stored_plan(fast_length(std::max<uint64_t>(covered, 4096) + 1), true));
  }).join();
}

}  // namespace
}  // namespace brontide
