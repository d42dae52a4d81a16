// Frequency-domain preparation of records for the oscillator kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "resample.hpp"
#include "spectra.hpp"

namespace bm = brontide::measures;

TEST(Resample, FactorGivesTenSamplesPerPeriod) {
  EXPECT_EQ(bm::resampling_factor(0.1, 0.01), 1u);
  EXPECT_EQ(bm::resampling_factor(0.099, 0.01), 2u);
  EXPECT_EQ(bm::resampling_factor(0.05, 0.01), 2u);
  EXPECT_EQ(bm::resampling_factor(0.01, 0.01), 16u);
  EXPECT_EQ(bm::resampling_factor(0.01, 0.005), 8u);
}

// A smooth pulse (spectrum far below Nyquist, where sinc^2 is within 2e-4 of
// one) comes back as itself at every factor, on the finer grid, with the
// original samples in place.
TEST(Resample, SmoothPulseIsItselfOnTheFinerGrid) {
  const std::size_t n = 500;
  const double dt = 0.01, centre = 2.0, sigma = 0.2;
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::exp(-0.5 * std::pow((static_cast<double>(i) * dt - centre) / sigma, 2));
  bm::Resampler r(n);
  r.load(x);
  for (const std::size_t factor : {1u, 2u, 8u, 1u}) {
    const auto y = r.prepared(factor);
    ASSERT_EQ(y.size(), (n - 1) * factor + 1);
    const double fine_dt = dt / static_cast<double>(factor);
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double t = static_cast<double>(i) * fine_dt;
      ASSERT_NEAR(y[i], std::exp(-0.5 * std::pow((t - centre) / sigma, 2)), 3e-4) << "factor " << factor << " i " << i;
    }
  }
}

// Threads with their own scratch give the same spectra as one thread.
TEST(Spectra, ThreadsAgreeWithOneThread) {
  const std::size_t n = 800;
  std::vector<double> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = std::sin(0.37 * static_cast<double>(i)) * std::exp(-0.01 * static_cast<double>(i));
    b[i] = std::cos(0.11 * static_cast<double>(i)) * std::exp(-0.008 * static_cast<double>(i));
  }
  const std::vector<double> periods{0.01, 0.03, 0.2, 1.0}, q{50, 100};
  std::vector<double> angles(180);
  for (std::size_t j = 0; j < 180; ++j) angles[j] = static_cast<double>(j) * std::numbers::pi / 180;
  auto run = [&](std::vector<double>& out) {
    bm::SpectraScratch s(n);
    bm::rotd_band_limited(a, b, 0.01, periods, q, angles, 0.05, s, out);
  };
  std::vector<double> serial(8), t1(8), t2(8);
  run(serial);
  std::thread th1([&] { run(t1); }), th2([&] { run(t2); });
  th1.join();
  th2.join();
  EXPECT_EQ(serial, t1);
  EXPECT_EQ(serial, t2);
  for (double v : serial) EXPECT_TRUE(std::isfinite(v) && v > 0);
}
