/*
 * Tests the spectrum plan, its per-length cache, workspace allocation, and prepare's window and
 * target, without any noise shaping or synthesis. A plan is built for a length and dt, prepare
 * then fills a workspace's window and target from source and attenuation parameters, and each
 * result is checked against closed-form double-precision values or exact equality. Invalid lengths
 * and undersized workspaces must raise InternalError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "core.hpp"
#include "stoc.hpp"

using namespace brontide;

namespace {

// Every plan and prepare call here uses the same epsilon and eta, so the expected exponent
// 1.2531499 stays fixed.
constexpr float kEpsilon = 0.2f;
constexpr float kEta = 0.05f;

// A subfault 30 km away in a hard-rock crust.
SourceSpectrumParams typical_source(float fmax) {
  // fmax is the only parameter, which lets tests move between the kappa and fmax high cuts.
  return SourceSpectrumParams{.path_km = 30.0f,
                              .window_duration_s = 5.0f,
                              .beta = 3.5f,
                              .rho = 2.8f,
                              .fc = 1.2f,
                              .moment = 1.0e22f,
                              .moment_ratio = 1.5f,
                              .fmax = fmax,
                              .tstar_s = 0.02f};
}

}  // namespace

// n = 2 is the smallest valid plan, with bins at 0 and 1/(2 dt) = 50 Hz. DC carries log -inf and
// attenuation power 0; with q = 0.6 the Nyquist power is 50^0.4.
TEST(SpectrumPlan, ShortestPlan) {
  const float dt = 0.01f, q = 0.6f;
  const SpectrumPlan plan = make_spectrum_plan(2, dt, q, kEpsilon, kEta);
  EXPECT_EQ(plan.n, 2u);
  ASSERT_EQ(plan.bin_count, 2u);
  ASSERT_EQ(plan.frequencies.size(), 2u);
  EXPECT_EQ(plan.frequencies[0], 0.0f);
  EXPECT_EQ(plan.frequencies[1], 1.0f / (2.0f * dt));
  EXPECT_EQ(plan.log_frequencies[0], -std::numeric_limits<float>::infinity());
  EXPECT_NEAR(plan.log_frequencies[1], std::log(50.0), 1e-5);
  EXPECT_EQ(plan.attenuation_powers[0], 0.0f);
  EXPECT_NEAR(plan.attenuation_powers[1], std::pow(50.0, 0.4), 1e-5 * std::pow(50.0, 0.4));
  ASSERT_EQ(plan.window_powers.size(), 2u);
  EXPECT_EQ(plan.window_powers[0], 0.0f);
  const double b = 1.2531499;
  EXPECT_NEAR(plan.window_powers[1], std::pow(0.01, b), 1e-6 * std::pow(0.01, b));
}

// Bin k sits at k/(n dt), so with 640 samples at 0.005 s the last of 321 bins is 100 Hz. Window
// powers are per time sample, so that table holds 640 entries.
TEST(SpectrumPlan, GridAndPowers) {
  const float dt = 0.005f, q = 0.3f;
  const uint64_t n = 640;
  const SpectrumPlan plan = make_spectrum_plan(n, dt, q, kEpsilon, kEta);
  ASSERT_EQ(plan.bin_count, n / 2 + 1);
  ASSERT_EQ(plan.frequencies.size(), n / 2 + 1);
  ASSERT_EQ(plan.log_frequencies.size(), n / 2 + 1);
  ASSERT_EQ(plan.attenuation_powers.size(), n / 2 + 1);
  ASSERT_EQ(plan.window_powers.size(), n);
  const double b = 1.2531499;
  for (uint64_t k = 1; k <= n / 2; ++k) {
    const double f = k / (n * 0.005);
    EXPECT_NEAR(plan.frequencies[k], f, 2e-7 * f) << k;
    EXPECT_NEAR(plan.log_frequencies[k], std::log(f), 2e-6) << k;
    EXPECT_NEAR(plan.attenuation_powers[k], std::pow(f, 0.7), 1e-6 * std::pow(f, 0.7)) << k;
  }
  EXPECT_FLOAT_EQ(plan.frequencies[n / 2], 100.0f);  // Nyquist
  for (uint64_t j = 0; j < n; ++j) {
    const double t = j * 0.005;
    EXPECT_NEAR(plan.window_powers[j], std::pow(t, b), 1e-6 * std::pow(t, b)) << j;
  }
}

TEST(SpectrumPlan, WindowShapeExponent) { EXPECT_EQ(window_shape_exponent(0.2f, 0.05f), 1.2531499f); }

// Any odd length, or one below 2, is rejected, and the message must name the length that was
// passed.
TEST(SpectrumPlan, OddOrShortLengthIsInternalError) {
  for (uint64_t n : {0ull, 1ull, 3ull, 1023ull}) {
    try {
      (void)make_spectrum_plan(n, 0.01f, 0.6f, kEpsilon, kEta);
      ADD_FAILURE() << "no error for n = " << n;
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), "a spectrum plan needs an even length of at least 2, got " + std::to_string(n));
    }
  }
}

// After 200 more lengths go in, the first reference must still point at the same plan and keep the
// 42 written into it. A failed lookup for 7 leaves the count at 201.
TEST(SpectrumPlanCache, BuildsOncePerLengthAndReferencesStayValid) {
  SpectrumPlanCache cache = make_plan_cache(0.01f, 0.6f, kEpsilon, kEta);
  EXPECT_TRUE(cache.plans.empty());
  const SpectrumPlan& first = plan_for(cache, 1024);
  const SpectrumPlan expected = make_spectrum_plan(1024, 0.01f, 0.6f, kEpsilon, kEta);
  EXPECT_EQ(first.frequencies, expected.frequencies);
  EXPECT_EQ(first.attenuation_powers, expected.attenuation_powers);
  EXPECT_EQ(first.window_powers, expected.window_powers);

  // Mark the stored plan: a rebuild would wipe the mark.
  cache.plans.at(1024).frequencies[0] = 42.0f;
  for (uint64_t n = 2; n <= 400; n += 2) (void)plan_for(cache, n);  // forces rehashing
  const SpectrumPlan& again = plan_for(cache, 1024);
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(first.frequencies[0], 42.0f);
  EXPECT_EQ(cache.plans.size(), 201u);

  EXPECT_THROW((void)plan_for(cache, 7), InternalError);
  EXPECT_EQ(cache.plans.size(), 201u);
}

// Here the noise buffer is sized like the window, a single n-long series, and every buffer and dt
// start at zero.
TEST(SpectrumWorkspace, StartsZeroed) {
  const SpectrumWorkspace ws = make_workspace(16);
  EXPECT_EQ(ws.window, std::vector<float>(16, 0.0f));
  EXPECT_EQ(ws.target, std::vector<double>(16, 0.0));
  EXPECT_EQ(ws.noise, std::vector<float>(16, 0.0f));
  EXPECT_EQ(ws.dt, 0.0f);
}

// The window t^b exp(-c t) peaks at epsilon * T_w, has fallen to eta of its
// peak at T_w, and has unit energy.
TEST(Prepare, WindowShapeAndUnitEnergy) {
  // The peak is expected at 0.2 * 5 / 0.01 = sample 100 and the eta ratio at 5 / 0.01 = sample
  // 500, with energy summed as window^2 dt.
  const float dt = 0.01f;
  const uint64_t n = 4096;
  const SpectrumPlan plan = make_spectrum_plan(n, dt, 0.6f, kEpsilon, kEta);
  SpectrumWorkspace ws = make_workspace(n);
  prepare(ws, plan, WindowParams{dt, kEpsilon, kEta, 0.04f}, typical_source(25.0f));
  EXPECT_EQ(ws.dt, dt);

  EXPECT_EQ(ws.window[0], 0.0f);
  double energy = 0.0;
  uint64_t peak = 0;
  for (uint64_t j = 0; j < n; ++j) {
    energy += double(ws.window[j]) * ws.window[j] * dt;
    if (ws.window[j] > ws.window[peak]) peak = j;
  }
  EXPECT_NEAR(energy, 1.0, 1e-4);
  EXPECT_EQ(peak, 100u);                                   // epsilon * T_w = 1 s
  EXPECT_NEAR(ws.window[500] / ws.window[100], 0.05, 1e-5);  // eta at T_w = 5 s

  // Repeated multiplication tracks exp(-c t) along the whole record.
  const double b = 1.2531499, c = b / 0.2 / 5.0;
  const double norm = std::sqrt(std::pow(2.0 * c, 2.0 * b + 1.0) / std::tgamma(2.0 * b + 1.0));
  for (uint64_t j : {1u, 10u, 100u, 1000u, 2000u, 4095u}) {
    const double t = j * 0.01;
    const double expected = norm * std::pow(t, b) * std::exp(-c * t);
    EXPECT_NEAR(ws.window[j], expected, 1e-4 * expected) << j;
  }
}

// An independent double-precision evaluation of the target amplitude spectrum.
TEST(Prepare, TargetSpectrum) {
  // Kappa 0 and -1 fall to the cut 1/(1 + f/fmax), while 0.04 and 0.01 use exp(-pi kappa f).
  struct Case {
    float kappa, fmax;
  };
  const float dt = 0.01f, q = 0.6f;
  const uint64_t n = 1024;
  const SpectrumPlan plan = make_spectrum_plan(n, dt, q, kEpsilon, kEta);
  for (const Case cs : {Case{0.0f, 10.0f}, Case{-1.0f, 25.0f}, Case{0.04f, 10.0f}, Case{0.01f, 25.0f}}) {
    SpectrumWorkspace ws = make_workspace(n);
    const SourceSpectrumParams src = typical_source(cs.fmax);
    prepare(ws, plan, WindowParams{dt, kEpsilon, kEta, cs.kappa}, src);
    EXPECT_EQ(ws.target[0], 0.0);
    const double pi = std::numbers::pi;
    const double beta_cm = 3.5e5;
    // The constant of the source term, using density 2.8 and beta converted to 3.5e5 cm/s.
    const double C = double(0.8946f) / (4.0 * pi * 2.8 * beta_cm * beta_cm * beta_cm);
    for (uint64_t k = 1; k <= n / 2; ++k) {
      const double f = plan.frequencies[k];
      const double omega = 2.0 * pi * f, omega_c = 2.0 * pi * 1.2;
      const double source = omega * omega / (1.0 + (omega / omega_c) * (omega / omega_c)) * C * 1.0e22;
      // Dividing by 3.0e6 divides by the 30 km path in centimetres.
      const double anelastic = std::exp(-pi * std::pow(f, 1.0 - double(q)) * 0.02) / 3.0e6;
      const double cut = cs.kappa > 0 ? std::exp(-pi * double(cs.kappa) * f) : 1.0 / (1.0 + f / double(cs.fmax));
      const double fc2 = double(1.2f) * double(1.2f);
      const double H = (f * f + fc2) * 1.5 / (f * f * 1.5 + fc2);
      const double expected = source * anelastic * cut * H;
      EXPECT_NEAR(ws.target[k], expected, 1e-5 * expected) << "kappa " << cs.kappa << " k " << k;
    }
  }
}

// Equal targets for fmax 10 and 25 show that fmax is unused once kappa is positive, and the kappa
// 0 workspace shows the other branch differs.
TEST(Prepare, PositiveKappaIgnoresFmax) {
  const float dt = 0.01f;
  const uint64_t n = 256;
  const SpectrumPlan plan = make_spectrum_plan(n, dt, 0.6f, kEpsilon, kEta);
  SpectrumWorkspace a = make_workspace(n), b = make_workspace(n), c = make_workspace(n);
  prepare(a, plan, WindowParams{dt, kEpsilon, kEta, 0.04f}, typical_source(10.0f));
  prepare(b, plan, WindowParams{dt, kEpsilon, kEta, 0.04f}, typical_source(25.0f));
  prepare(c, plan, WindowParams{dt, kEpsilon, kEta, 0.0f}, typical_source(25.0f));
  EXPECT_EQ(a.target, b.target);
  EXPECT_EQ(a.window, b.window);
  EXPECT_NE(a.target, c.target);
}

// A NaN kappa makes every bin above DC NaN, while DC keeps 0.
TEST(Prepare, NanKappaTakesTheKappaBranch) {
  const uint64_t n = 64;
  const SpectrumPlan plan = make_spectrum_plan(n, 0.01f, 0.6f, kEpsilon, kEta);
  SpectrumWorkspace ws = make_workspace(n);
  prepare(ws, plan, WindowParams{0.01f, kEpsilon, kEta, std::numeric_limits<float>::quiet_NaN()},
          typical_source(25.0f));
  EXPECT_EQ(ws.target[0], 0.0);
  for (uint64_t k = 1; k <= n / 2; ++k) EXPECT_TRUE(std::isnan(ws.target[k])) << k;
}

// A 128-long workspace with a 32-point plan keeps its zeros from sample 32 and bin 17 onward. A
// 30-sample workspace is too small and throws.
TEST(Prepare, UsesOnlyThePlansPrefixAndChecksTheBuffers) {
  const uint64_t N = 128, n = 32;
  const SpectrumPlan plan = make_spectrum_plan(n, 0.01f, 0.6f, kEpsilon, kEta);
  SpectrumWorkspace ws = make_workspace(N);
  prepare(ws, plan, WindowParams{0.01f, kEpsilon, kEta, 0.04f}, typical_source(25.0f));
  for (uint64_t j = n; j < N; ++j) EXPECT_EQ(ws.window[j], 0.0f);
  for (uint64_t k = n / 2 + 1; k < N; ++k) EXPECT_EQ(ws.target[k], 0.0);

  SpectrumWorkspace small = make_workspace(n - 2);
  EXPECT_THROW(prepare(small, plan, WindowParams{0.01f, kEpsilon, kEta, 0.04f}, typical_source(25.0f)),
               InternalError);
}
