// Oscillator kernels against closed-form responses and a brute-force RotD.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "oscillator.hpp"
#include "series.hpp"

namespace bm = brontide::measures;

namespace {

struct Case {
  double period_s, dt, zeta;
};

class Exact : public ::testing::TestWithParam<Case> {};

// A ramp a(t) = c t is linear between any samples, so the recursion must
// reproduce the closed form at every sample whatever dt is, even dt > T / 10:
//   x(t) = -c / w^2 [t - 2z/w + e^{-z w t} (2z/w cos wd t + (2z^2 - 1)/wd sin wd t)].
TEST_P(Exact, RampMatchesClosedForm) {
  const auto [period, dt, z] = GetParam();
  const double w = 2 * std::numbers::pi / period, wd = w * std::sqrt(1 - z * z), c = 3.0;
  const std::size_t n = 400;
  std::vector<double> acc(n), x(n), v(n);
  for (std::size_t i = 0; i < n; ++i) acc[i] = c * static_cast<double>(i) * dt;
  bm::oscillator_response(acc, dt, period, z, 0, x, v);
  double worst = 0, scale = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * dt;
    const double exact =
        -c / (w * w) *
        (t - 2 * z / w + std::exp(-z * w * t) * (2 * z / w * std::cos(wd * t) + (2 * z * z - 1) / wd * std::sin(wd * t)));
    worst = std::max(worst, std::abs(x[i] - exact));
    scale = std::max(scale, std::abs(exact));
  }
  EXPECT_LT(worst, 1e-9 * scale);
}

// A constant a0 from rest: x(t) = -a0 / w^2 [1 - e^{-z w t} (cos wd t + z / sqrt(1 - z^2) sin wd t)],
// and the peak of |x| (PSA / w^2) is the first overshoot, 1 + e^{-z pi / sqrt(1 - z^2)}.
TEST_P(Exact, StepMatchesClosedFormAndOvershoot) {
  const auto [period, dt, z] = GetParam();
  const double w = 2 * std::numbers::pi / period, wd = w * std::sqrt(1 - z * z), a0 = 2.0;
  const std::size_t n = static_cast<std::size_t>(3 * period / dt) + 10;
  std::vector<double> acc(n, a0), x(n), v(n);
  bm::oscillator_response(acc, dt, period, z, 0, x, v);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * dt;
    const double exact =
        -a0 / (w * w) * (1 - std::exp(-z * w * t) * (std::cos(wd * t) + z / std::sqrt(1 - z * z) * std::sin(wd * t)));
    ASSERT_NEAR(x[i], exact, 1e-9 * a0 / (w * w)) << "sample " << i;
  }
  // The peak between samples is found when ten samples span a period.
  if (dt <= period / 10) {
    const double periods[] = {period};
    double psa = 0;
    bm::psa_record(acc, dt, periods, z, std::span<double>(&psa, 1));
    EXPECT_NEAR(psa / a0, 1 + std::exp(-z * std::numbers::pi / std::sqrt(1 - z * z)), 1e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(Oscillator, Exact,
                         ::testing::Values(Case{0.1, 0.001, 0.05}, Case{1.0, 0.005, 0.05}, Case{10.0, 0.01, 0.02},
                                           Case{0.05, 0.02, 0.05}, Case{2.0, 0.01, 0.0}, Case{0.3, 0.002, 0.7}));

// The candidate filter of rotd_record must not change a single bit against
// projecting every sample, including the free vibration after the record.
TEST(Rotd, EqualsBruteForceProjection) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  const std::size_t n = 1500;
  const double dt = 0.01, z = 0.05;
  std::vector<double> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double envelope = std::exp(-std::pow((static_cast<double>(i) - 500.0) / 200.0, 2));
    a[i] = envelope * normal(gen);
    b[i] = envelope * (0.6 * normal(gen) + 0.3 * a[i]);
  }
  const std::vector<double> periods{0.05, 0.1, 0.13, 0.2, 1.0, 3.0};
  const std::vector<double> percentiles{0, 37.5, 50, 100};
  std::vector<double> angles(180);
  for (std::size_t j = 0; j < 180; ++j) angles[j] = static_cast<double>(j) * std::numbers::pi / 180;
  std::vector<double> out(periods.size() * percentiles.size());
  bm::RotdScratch scratch;
  bm::rotd_record(a, b, dt, periods, percentiles, angles, z, scratch, out);

  for (std::size_t p = 0; p < periods.size(); ++p) {
    const std::size_t m = n + bm::ring_steps(periods[p], z, dt);
    std::vector<double> xa(m), va(m), xb(m), vb(m);
    bm::oscillator_response(a, dt, periods[p], z, m - n, xa, va);
    bm::oscillator_response(b, dt, periods[p], z, m - n, xb, vb);
    // Each angle's peak over continuous time, by the rule psa follows: every
    // sample, and the cubic of every step over which the velocity changes sign.
    std::vector<double> peaks(180, 0.0);
    for (std::size_t j = 0; j < 180; ++j) {
      const double c = std::cos(angles[j]), s = std::sin(angles[j]);
      auto u = [&](std::size_t i) { return c * xa[i] + s * xb[i]; };
      auto du = [&](std::size_t i) { return c * va[i] + s * vb[i]; };
      for (std::size_t i = 0; i + 1 < m; ++i) {
        peaks[j] = std::max({peaks[j], std::abs(u(i)), std::abs(u(i + 1))});
        if ((du(i) <= 0.0) != (du(i + 1) <= 0.0)) {
          peaks[j] = std::max(peaks[j], bm::hermite_peak(u(i), du(i), u(i + 1), du(i + 1), dt));
        }
      }
    }
    const double w = 2 * std::numbers::pi / periods[p];
    for (std::size_t q = 0; q < percentiles.size(); ++q) {
      std::vector<double> copy = peaks;
      EXPECT_EQ(out[q * periods.size() + p], w * w * bm::percentile_linear(copy, percentiles[q]))
          << "period " << periods[p] << " percentile " << percentiles[q];
    }
  }
}

// Ten samples per period of a cosine whose crest falls between two samples:
// the samples alone miss the crest by up to 1 - cos(pi / 10) = 5 %, the cubic by
// at most (w h)^4 / 384 = 4e-4.
TEST(Hermite, FindsTheCrestBetweenSamples) {
  const double w = 2 * std::numbers::pi, h = 0.1;
  for (const double phase : {0.0, 0.02, 0.05, 0.09}) {
    const double t0 = -phase, t1 = h - phase;
    const double peak = bm::hermite_peak(std::cos(w * t0), -w * std::sin(w * t0), std::cos(w * t1),
                                         -w * std::sin(w * t1), h);
    EXPECT_NEAR(peak, 1.0, 5e-4) << "phase " << phase;
  }
  // A monotone step keeps its larger end.
  EXPECT_EQ(bm::hermite_peak(1.0, -1.0, 0.5, -1.0, 0.5), 1.0);
}

TEST(Rotd, NonFiniteRecordGivesNaNAndZeroRecordGivesZero) {
  std::vector<double> a(100, 0.0), b(100, 0.0);
  const std::vector<double> periods{0.5}, percentiles{50, 100}, angles{0.0, 1.0};
  std::vector<double> out(2);
  bm::RotdScratch scratch;
  bm::rotd_record(a, b, 0.01, periods, percentiles, angles, 0.05, scratch, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  b[40] = std::nan("");
  bm::rotd_record(a, b, 0.01, periods, percentiles, angles, 0.05, scratch, out);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
}

// Several pairs of records in one call step their periods side by side (a
// period may share registers with periods of other records, start when
// another ends, or repeat another's lanes once its own end): every output
// must be that of one call per pair, to the bit, including a pair with a NaN
// beside healthy ones and an empty pair.
TEST(Rotd, SeveralRecordsEqualOneCallEach) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  struct Pairing {
    std::size_t n;
    double dt;
    std::vector<double> periods;
    bool nan;
  };
  const std::vector<Pairing> pairs{{2400, 0.01, {0.3, 2.0, 0.1, 5.0, 0.15}, false},
                                   {4799, 0.005, {0.06, 0.08}, false},
                                   {9597, 0.0025, {0.03}, false},
                                   {700, 0.01, {0.2, 1.0}, true},
                                   {0, 0.01, {0.5}, false},
                                   {1201, 0.02, {0.4, 0.7, 1.5, 3.0, 0.25, 0.9, 6.0}, false}};
  const std::vector<double> percentiles{0, 50, 100};
  std::vector<double> angles(180);
  for (std::size_t j = 0; j < 180; ++j) angles[j] = static_cast<double>(j) * std::numbers::pi / 180;
  std::vector<std::vector<float>> a(pairs.size()), b(pairs.size());
  std::vector<std::vector<double>> together(pairs.size());
  std::vector<bm::RotdSource> sources;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const Pairing& pr = pairs[k];
    for (std::size_t i = 0; i < pr.n; ++i) {
      const double envelope = std::exp(-std::pow((static_cast<double>(i) / static_cast<double>(pr.n) - 0.3) / 0.15, 2));
      a[k].push_back(static_cast<float>(envelope * normal(gen)));
      b[k].push_back(static_cast<float>(envelope * (0.5 * normal(gen) + 0.4 * a[k].back())));
    }
    if (pr.nan) a[k][pr.n / 2] = std::nanf("");
    together[k].assign(pr.periods.size() * percentiles.size(), -1.0);
    sources.push_back({a[k], b[k], pr.dt, pr.periods, together[k]});
  }
  bm::RotdScratch scratch;
  bm::rotd_records(sources, percentiles, angles, 0.05, scratch);

  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const Pairing& pr = pairs[k];
    const std::vector<double> ad(a[k].begin(), a[k].end()), bd(b[k].begin(), b[k].end());
    std::vector<double> alone(together[k].size());
    bm::RotdScratch own;
    bm::rotd_record(ad, bd, pr.dt, pr.periods, percentiles, angles, 0.05, own, alone);
    for (std::size_t j = 0; j < alone.size(); ++j) {
      if (pr.nan) {
        EXPECT_TRUE(std::isnan(together[k][j]) && std::isnan(alone[j])) << "pair " << k << " output " << j;
      } else {
        EXPECT_EQ(together[k][j], alone[j]) << "pair " << k << " output " << j;
      }
    }
  }
}

// A linear ramp of acceleration over one step: the trapezoid velocity is
// exact, a dt / 2; the Husid integral of a^2 is the trapezoid on the samples,
// a^2 dt / 2 (the band-limited record's energy, not the ramp's a^2 dt / 3);
// the times at which fractions are reached are interpolated within the step.
TEST(Series, TrapezoidRulesOnTheSamples) {
  const std::vector<double> acc{0.0, 3.0, 3.0, 0.0};
  const double dt = 0.5;
  EXPECT_EQ(bm::peak_abs(acc), 3.0);
  EXPECT_DOUBLE_EQ(bm::peak_velocity(acc, dt), 0.75 + 1.5 + 0.75);
  const std::vector<double> fractions{0.0, 0.5, 1.0};
  std::vector<double> out(4);
  bm::husid(acc, dt, fractions, out);
  EXPECT_DOUBLE_EQ(out[0], 9.0 * 0.5 / 2 + 9.0 * 0.5 + 9.0 * 0.5 / 2);
  EXPECT_DOUBLE_EQ(out[1], 0.0);
  EXPECT_DOUBLE_EQ(out[2], 0.75);  // symmetric record: half the energy at the middle
  EXPECT_DOUBLE_EQ(out[3], 1.5);
}

TEST(Series, KonnoOhmachiWeightsAreNormalisedAndSkipZeroFrequency) {
  const std::vector<double> freqs{0.0, 0.5, 1.0, 2.0, 4.0};
  const std::vector<double> centres{1.0};
  const auto w = bm::konno_ohmachi_weights(freqs, centres, 40.0);
  EXPECT_EQ(w[0], 0.0);
  double sum = 0;
  for (double x : w) sum += x;
  EXPECT_DOUBLE_EQ(sum, 1.0);
  // A flat spectrum stays flat.
  const std::vector<double> flat(5, 2.5);
  double out = 0;
  bm::smooth_record(w, flat, std::span<double>(&out, 1));
  EXPECT_NEAR(out, 2.5, 1e-12);
}

}  // namespace
