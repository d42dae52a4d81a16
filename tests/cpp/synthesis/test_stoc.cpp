/*
 * Tests the stochastic spectrum chain. make_spectrum_plan precomputes per-length frequency grids
 * and power tables, and a cache hands out one stable plan per length. prepare fills a workspace's
 * window and target spectrum from source and path parameters. shape_noise_spectrum, or
 * draw_component_noise followed by shape_drawn_noise, turns a random stream into a scaled half
 * spectrum, which synthesize_component inverts to a tapered time series. Most tests compare
 * against an independent double-precision evaluation; others pin exact bits, random-stream
 * positions, or InternalError on malformed lengths. Each test builds a plan, then prepares, then
 * shapes, because shaping reads the window and target that prepare wrote.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "core.hpp"
#include "fft.hpp"
#include "rng.hpp"
#include "stoc.hpp"

using namespace brontide;

namespace {

// These window shape parameters are shared by every plan and prepare call here. The window peaks
// at kEpsilon times its duration and has fallen to kEta of that peak at the full duration.
// window_shape_exponent(0.2, 0.05) yields the 1.2531499 the tests hard-code.
constexpr float kEpsilon = 0.2f;
constexpr float kEta = 0.05f;

// A subfault 30 km away in a hard-rock crust.
SourceSpectrumParams typical_source(float fmax) {
  // Designated initialisers must follow the struct's member order. Only fmax varies, so tests can
  // tell the kappa and fmax high cuts apart. The reference code below converts to CGS: 3.5 km/s
  // becomes 3.5e5 cm/s and the 30 km path becomes 3.0e6 cm.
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

// For n = 2 the plan has K = n/2 + 1 = 2 bins: DC and Nyquist 1/(2 dt) = 50 Hz. Bin 0 holds log 0
// = -inf and power 0^(1-q) = 0. Attenuation powers are f^(1 - q), here 50^0.4, and window powers
// are t^b at t = j dt.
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

// With n = 640 and dt = 0.005 the grid step is 1/(n dt) = 0.3125 Hz, so bin 320 lands on Nyquist
// at 100 Hz. q = 0.3 makes the attenuation exponent 0.7. Frequency tables have K entries, while
// window powers have n, one per time sample. Tolerances are relative because the values span
// orders of magnitude.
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

// Exact float equality, not a tolerance, so any change in how the exponent is computed shows up
// here.
TEST(SpectrumPlan, WindowShapeExponent) { EXPECT_EQ(window_shape_exponent(0.2f, 0.05f), 1.2531499f); }

// Lengths 0, 1, 3 and 1023 cover zero, below the minimum, odd small and odd large. The message
// text, including the rejected length, is checked verbatim, and ADD_FAILURE catches the case where
// nothing throws.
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

// The cache is keyed by length. The 200 extra even lengths 2..400 grow the map enough to rehash
// it. The returned reference staying at the same address shows that growth does not relocate
// entries. 1024 plus those 200 gives 201 entries, and a rejected odd length adds none.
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

// Every buffer of a fresh workspace is zero. target is double while window and noise are float,
// and the noise buffer is 3n long against n for the window and target.
TEST(SpectrumWorkspace, StartsZeroed) {
  const SpectrumWorkspace ws = make_workspace(16);
  EXPECT_EQ(ws.window, std::vector<float>(16, 0.0f));
  EXPECT_EQ(ws.target, std::vector<double>(16, 0.0));
  EXPECT_EQ(ws.noise, std::vector<float>(3 * 16, 0.0f));  // one series per component
  EXPECT_EQ(ws.dt, 0.0f);
}

// The window t^b exp(-c t) peaks at epsilon * T_w, has fallen to eta of its
// peak at T_w, and has unit energy.
TEST(Prepare, WindowShapeAndUnitEnergy) {
  // With T_w = 5 s and dt = 0.01 the peak is expected at sample 0.2 * 5 / 0.01 = 100 and the eta
  // point at sample 500. Energy is the Riemann sum of window^2 dt.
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
  // The cases cover zero and negative kappa, which the reference sends to the fmax cut, and two
  // positive kappas with different fmax values.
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
    // Casting the float literal 0.8946f, rather than writing a double, makes the reference carry
    // the same rounded constant. The density is 2.8 and beta is 3.5e5 cm/s.
    const double C = double(0.8946f) / (4.0 * pi * 2.8 * beta_cm * beta_cm * beta_cm);
    for (uint64_t k = 1; k <= n / 2; ++k) {
      const double f = plan.frequencies[k];
      const double omega = 2.0 * pi * f, omega_c = 2.0 * pi * 1.2;
      // The source term is omega^2 M0 C / (1 + (omega/omega_c)^2). It is zero at bin 0, matching
      // the exact 0 expected in target[0].
      const double source = omega * omega / (1.0 + (omega / omega_c) * (omega / omega_c)) * C * 1.0e22;
      // exp(-pi f^(1-q) t*) with t* = 0.02 s, divided by the 30 km path expressed in centimetres.
      const double anelastic = std::exp(-pi * std::pow(f, 1.0 - double(q)) * 0.02) / 3.0e6;
      const double cut = cs.kappa > 0 ? std::exp(-pi * double(cs.kappa) * f) : 1.0 / (1.0 + f / double(cs.fmax));
      const double fc2 = double(1.2f) * double(1.2f);
      // H runs from moment_ratio 1.5 at f = 0 toward 1 well above fc = 1.2 Hz. fc is squared from
      // the float 1.2f so it carries the same rounding.
      const double H = (f * f + fc2) * 1.5 / (f * f * 1.5 + fc2);
      const double expected = source * anelastic * cut * H;
      EXPECT_NEAR(ws.target[k], expected, 1e-5 * expected) << "kappa " << cs.kappa << " k " << k;
    }
  }
}

// With kappa > 0, fmax is not read: targets built with fmax 10 and 25 match exactly, while kappa 0
// switches to the fmax cut and differs. The window depends on neither.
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

// A NaN kappa takes the exponential cut, so exp of NaN makes every bin above DC NaN, while bin 0
// still holds 0.
TEST(Prepare, NanKappaTakesTheKappaBranch) {
  const uint64_t n = 64;
  const SpectrumPlan plan = make_spectrum_plan(n, 0.01f, 0.6f, kEpsilon, kEta);
  SpectrumWorkspace ws = make_workspace(n);
  prepare(ws, plan, WindowParams{0.01f, kEpsilon, kEta, std::numeric_limits<float>::quiet_NaN()},
          typical_source(25.0f));
  EXPECT_EQ(ws.target[0], 0.0);
  for (uint64_t k = 1; k <= n / 2; ++k) EXPECT_TRUE(std::isnan(ws.target[k])) << k;
}

// A workspace larger than the plan is written only over the plan's n window samples and K target
// bins, and the rest keeps make_workspace's zeros. One shorter than the plan, 30 < 32, raises
// InternalError.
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

namespace {

// Bundles a plan with a workspace prepared from it, so each shaping test gets both in one value.
struct Shaped {
  SpectrumPlan plan;
  SpectrumWorkspace ws;
};

Shaped prepared(uint64_t n, float dt, float kappa = 0.04f) {
  Shaped s{make_spectrum_plan(n, dt, 0.6f, kEpsilon, kEta), make_workspace(n)};
  SourceSpectrumParams src = typical_source(25.0f);
  // The window is set to 30% of the record so its rise and decay fit whatever n a test uses; for n
  // = 96 and dt = 0.02 that is 0.576 s.
  src.window_duration_s = 0.3f * float(n) * dt;
  prepare(s.ws, s.plan, WindowParams{dt, kEpsilon, kEta, kappa}, src);
  return s;
}

// Naive DFT in double with the transform's sign convention.
std::vector<std::complex<double>> dft(const std::vector<std::complex<double>>& x, bool forward) {
  const size_t n = x.size();
  const double sign = forward ? -1.0 : 1.0;
  std::vector<std::complex<double>> y(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0.0;
    for (size_t j = 0; j < n; ++j) {
      // Reducing (j*k) modulo n before the conversion keeps the angle below 2 pi and the twiddle
      // accurate for large products. Neither direction applies 1/n, so a round trip scales the
      // series by n.
      acc += x[j] * std::polar(1.0, sign * 2.0 * std::numbers::pi * double((j * k) % n) / double(n));
    }
    y[k] = acc;
  }
  return y;
}

}  // namespace

// Shaping must consume exactly n normal draws and write only the first K = 257 bins. The sentinel
// shows the remaining 343 slots of the 600-long row stay untouched.
TEST(ShapeNoiseSpectrum, HalfSpectrumWithZeroBinAndExactlyNDraws) {
  const uint64_t n = 512, N = 600, K = n / 2 + 1;
  Shaped s = prepared(n, 0.01f);
  RandomStream stream = child_stream(0xc635516ab0370364ull, StreamMode::pcg32);
  RandomStream expected_after = stream;
  for (uint64_t j = 0; j < n; ++j) (void)normal_f32(expected_after);

  const std::complex<float> sentinel(7.0f, -7.0f);
  std::vector<std::complex<float>> row(N, sentinel);
  shape_noise_spectrum(s.ws, s.plan, stream, row);
  EXPECT_EQ(stream.state, expected_after.state);

  EXPECT_EQ(row[0].real(), 0.0f);
  EXPECT_EQ(row[0].imag(), 0.0f);
  for (uint64_t m = 1; m < K; ++m) EXPECT_NE(row[m], std::complex<float>(0.0f)) << m;
  EXPECT_EQ(row[K - 1].imag(), 0.0f);  // the Nyquist bin of a real series
  for (uint64_t j = K; j < N; ++j) EXPECT_EQ(row[j], sentinel);

  // The same stream gives the same bits.
  RandomStream replay = child_stream(0xc635516ab0370364ull, StreamMode::pcg32);
  // A row of exactly K bins is enough. The replay must match bit for bit, not within a tolerance.
  std::vector<std::complex<float>> again(K);
  shape_noise_spectrum(s.ws, s.plan, replay, again);
  for (uint64_t j = 0; j < K; ++j) ASSERT_EQ(again[j], row[j]) << j;
}

// Against an independent evaluation: baseline-corrected noise from the same
// stream, windowed, transformed in double, normalised to unit mean power / dt.
TEST(ShapeNoiseSpectrum, MatchesReferenceChain) {
  // Both stream modes run through the same chain, and the reference draws from a copy so it sees
  // each mode's exact values.
  for (const StreamMode mode : {StreamMode::pcg32, StreamMode::fixture}) {
    const uint64_t n = 96, K = n / 2 + 1;
    const float dt = 0.02f;
    Shaped s = prepared(n, dt);
    RandomStream stream = child_stream(42, mode);
    RandomStream copy = stream;
    std::vector<std::complex<float>> row(n);
    shape_noise_spectrum(s.ws, s.plan, stream, row);

    std::vector<float> noise(n);
    for (float& x : noise) x = normal_f32(copy);
    baseline_correct(noise, dt);
    // The workspace's first noise series must equal the drawn, baseline-corrected values exactly,
    // which ties the shaped row to those samples.
    EXPECT_EQ(std::vector<float>(s.ws.noise.begin(), s.ws.noise.begin() + n), noise);
    std::vector<std::complex<double>> x(n);
    for (uint64_t j = 0; j < n; ++j) x[j] = double(noise[j]) * double(s.ws.window[j]);
    const auto X = dft(x, true);
    double power = 0.0;
    for (uint64_t k = 0; k < K; ++k) power += std::norm(X[k]);
    // Normalises the windowed spectrum to unit mean power over the K non-negative bins, then
    // divides by dt; a mean power of 4 gives scale 1/(2 dt).
    const double scale = 1.0 / (double(dt) * std::sqrt(power / double(K)));
    double rms = 0.0;
    // The tolerance is relative to the RMS of the whole expected row, so near-zero bins are judged
    // on an absolute scale.
    for (uint64_t k = 0; k < K; ++k) rms += std::norm(X[k] * s.ws.target[k] * scale) / K;
    rms = std::sqrt(rms);
    for (uint64_t k = 0; k < K; ++k) {
      const std::complex<double> want = X[k] * s.ws.target[k] * scale;
      EXPECT_NEAR(row[k].real(), want.real(), 1e-5 * rms) << k;
      EXPECT_NEAR(row[k].imag(), want.imag(), 1e-5 * rms) << k;
    }
  }
}

// A ray's three components drawn together and shaped one by one give the bits
// of three shape_noise_spectrum calls in a row, and leave the stream where
// they leave it.
TEST(ShapeNoiseSpectrum, ThreeComponentsTogetherMatchOneByOne) {
  // Lengths 2, 10 and 512 include the shortest plan. Each one-by-one call takes n draws, so the
  // joint draw must consume 3n draws in the same order.
  for (uint64_t n : {2u, 10u, 512u}) {
    Shaped one = prepared(n, 0.01f), three = prepared(n, 0.01f);
    RandomStream a = child_stream(42, StreamMode::pcg32), b = a;
    std::vector<std::complex<float>> rows_a(3 * n), rows_b(3 * n);
    for (int c = 0; c < 3; ++c) {
      shape_noise_spectrum(one.ws, one.plan, a, std::span(rows_a).subspan(c * n, n));
    }
    // draw_component_noise fills all three noise series before any shaping. shape_drawn_noise
    // takes no stream, so all draws happen here and the final stream state must match that after
    // three shape_noise_spectrum calls.
    draw_component_noise(three.ws, three.plan, b);
    for (int c = 0; c < 3; ++c) shape_drawn_noise(three.ws, three.plan, c, std::span(rows_b).subspan(c * n, n));
    EXPECT_EQ(rows_a, rows_b) << n;
    EXPECT_EQ(a.state, b.state) << n;
  }
}

// The window and target made beside the baseline integration give the bits
// of prepare followed by draw_component_noise, for both high cuts (kappa and
// fmax), odd chunk remainders and the shortest length, and leave the stream
// where they leave it.
TEST(PrepareAndDrawNoise, MatchesPrepareThenDraw) {
  // Kappa 0.04 and 0 exercise both high cuts. Every workspace field and the stream state are
  // compared exactly, not within a tolerance.
  for (const float kappa : {0.04f, 0.0f}) {
    for (uint64_t n : {2u, 10u, 514u, 4096u}) {
      const SpectrumPlan plan = make_spectrum_plan(n, 0.01f, 0.6f, kEpsilon, kEta);
      SpectrumWorkspace apart = make_workspace(n), together = make_workspace(n);
      SourceSpectrumParams src = typical_source(25.0f);
      src.window_duration_s = 0.3f * float(n) * 0.01f;
      const WindowParams window{0.01f, kEpsilon, kEta, kappa};
      RandomStream a = child_stream(42, StreamMode::pcg32), b = a;
      prepare(apart, plan, window, src);
      draw_component_noise(apart, plan, a);
      prepare_and_draw_noise(together, plan, window, src, b);
      EXPECT_EQ(apart.window, together.window) << n;
      EXPECT_EQ(apart.target, together.target) << n;
      EXPECT_EQ(apart.noise, together.noise) << n;
      EXPECT_EQ(apart.dt, together.dt) << n;
      EXPECT_EQ(a.state, b.state) << n;
    }
  }
}

TEST(ShapeNoiseSpectrum, UnitMeanPowerOverNonNegativeBins) {
  const uint64_t n = 256, K = n / 2 + 1;
  const float dt = 0.005f;
  Shaped s = prepared(n, dt);
  // A target of 1 everywhere, including bin 0 where prepare leaves 0, isolates the normalisation:
  // mean |row|^2 over the K bins times dt^2 must be 1.
  std::fill(s.ws.target.begin(), s.ws.target.end(), 1.0);  // bin 0 included
  RandomStream stream = child_stream(7, StreamMode::pcg32);
  std::vector<std::complex<float>> row(n);
  shape_noise_spectrum(s.ws, s.plan, stream, row);
  double power = 0.0;
  for (uint64_t k = 0; k < K; ++k) power += std::norm(std::complex<double>(row[k]));
  EXPECT_NEAR(power / double(K) * double(dt) * double(dt), 1.0, 1e-5);
}

// Over many realisations the Fourier amplitude dt |X_k| has the target as its
// root mean square, and its mean is sqrt(pi)/2 of the target (Rayleigh).
TEST(ShapeNoiseSpectrum, AmplitudeFollowsTargetOnAverage) {
  // 1000 realisations of 32 bins give 32000 samples per band. There are (512 - 32)/32 = 15 bands
  // covering bins 32..511, and starting at 32 keeps bin 0, whose target is 0, out of the ratio.
  const uint64_t n = 1024, band = 32, realisations = 1000;
  const float dt = 0.01f;
  Shaped s = prepared(n, dt);
  RandomStream stream = child_stream(2024, StreamMode::pcg32);
  std::vector<std::complex<float>> row(n);
  const uint64_t first = band, bands = (n / 2 - first) / band;  // skip the lowest band
  std::vector<double> sum_sq(bands, 0.0), sum_abs(bands, 0.0);
  for (uint64_t r = 0; r < realisations; ++r) {
    shape_noise_spectrum(s.ws, s.plan, stream, row);
    for (uint64_t b = 0; b < bands; ++b) {
      for (uint64_t k = first + b * band; k < first + (b + 1) * band; ++k) {
        const double ratio = double(dt) * std::abs(std::complex<double>(row[k])) / s.ws.target[k];
        sum_sq[b] += ratio * ratio;
        sum_abs[b] += ratio;
      }
    }
  }
  const double count = double(realisations * band);
  for (uint64_t b = 0; b < bands; ++b) {
    // An RMS ratio near 1 checks the scale. A mean near sqrt(pi)/2, about 0.886, checks that
    // amplitudes follow the Rayleigh law of complex Gaussian bins, with 0.03 of room for sampling
    // error.
    EXPECT_NEAR(std::sqrt(sum_sq[b] / count), 1.0, 0.03) << "band " << b;
    EXPECT_NEAR(sum_abs[b] / count, std::sqrt(std::numbers::pi) / 2.0, 0.03) << "band " << b;
  }
}

TEST(ShapeNoiseSpectrum, ShortBuffersAreInternalErrors) {
  const uint64_t n = 64;
  Shaped s = prepared(n, 0.01f);
  RandomStream stream = child_stream(1, StreamMode::pcg32);
  // Each of three size checks raises InternalError: a row of K - 1 = 32 bins, a workspace sized
  // for n - 2 samples, and a noise buffer holding n - 1 values.
  std::vector<std::complex<float>> short_row(n / 2);  // K - 1 bins
  EXPECT_THROW(shape_noise_spectrum(s.ws, s.plan, stream, short_row), InternalError);

  std::vector<std::complex<float>> row(n);
  SpectrumWorkspace small = make_workspace(n - 2);
  EXPECT_THROW(shape_noise_spectrum(small, s.plan, stream, row), InternalError);
  SpectrumWorkspace no_noise = s.ws;
  no_noise.noise.resize(n - 1);
  EXPECT_THROW(shape_noise_spectrum(no_noise, s.plan, stream, row), InternalError);
}

// All-ones coefficients on the transform of a real series give the series back
// over 0.4473, then the last tenth falls along a half cosine to exactly 0.
TEST(SynthesizeComponent, RoundTripAndEndTaper) {
  // Only the first K bins are passed, so the synthesiser must rebuild the mirrored half itself. m
  // = n/10 is 0 below n = 10, so short records are untapered. For n = 10, m = 1 and only the last
  // sample is tapered, which is why out[8] stays nonzero.
  for (const uint64_t n : {2u, 4u, 8u, 10u, 12u, 40u, 96u}) {
    const uint64_t K = n / 2 + 1;
    std::vector<float> x(n);
    RandomStream stream = child_stream(n, StreamMode::pcg32);
    for (float& v : x) v = normal_f32(stream);
    std::vector<std::complex<float>> X(n);
    for (uint64_t j = 0; j < n; ++j) X[j] = x[j];
    transform_in_place(X.data(), n, true);
    const std::vector<float> ones(K, 1.0f);
    std::vector<float> out(n, 99.0f);
    synthesize_component(std::span(X).first(K), ones, out);

    const uint64_t m = n >= 10 ? n / 10 : 0;
    for (uint64_t i = 0; i < n; ++i) {
      double taper = 1.0;
      // At i = n - 1 the angle is m pi / m = pi, so the cosine is -1 and the taper is 0. The error
      // bound grows with n along with transform rounding.
      if (i >= n - m) taper = (std::cos(double(i - (n - m) + 1) * std::numbers::pi / double(m)) + 1.0) / 2.0;
      EXPECT_NEAR(out[i], taper * x[i] / double(0.4473f), 2e-5 * n) << "n " << n << " i " << i;
    }
    if (n >= 10) {
      EXPECT_EQ(out[n - 1], 0.0f) << n;
    }
    if (n == 10) {
      EXPECT_NE(out[8], 0.0f);
    }
  }
}

// Each coefficient multiplies its bin and the bin's mirror (implied by the
// real inverse transform).
TEST(SynthesizeComponent, CoefficientsApplyToBothHalves) {
  // The coefficients 0.5 + 0.1 (k mod 7) vary per bin, so a wrong bin-to-coefficient mapping
  // shows. Bins k >= K use the coefficient of their mirror n - k. Only the first n - m = 44
  // samples, which lie before the taper, are compared.
  const uint64_t n = 48, K = n / 2 + 1;
  RandomStream stream = child_stream(5, StreamMode::pcg32);
  std::vector<std::complex<double>> x(n);
  for (auto& v : x) v = normal_f32(stream);
  const auto X = dft(x, true);
  std::vector<float> c(K);
  for (uint64_t k = 0; k < K; ++k) c[k] = 0.5f + 0.1f * float(k % 7);

  std::vector<std::complex<float>> row(n);
  std::vector<std::complex<double>> scaled(n);
  for (uint64_t k = 0; k < n; ++k) {
    // X is rounded to float before scaling, so the reference works from the same inputs the
    // synthesiser gets.
    row[k] = std::complex<float>(X[k]);
    scaled[k] = std::complex<double>(row[k]) * double(c[k < K ? k : n - k]);
  }
  const auto y = dft(scaled, false);
  std::vector<float> out(n);
  synthesize_component(std::span(row).first(K), c, out);
  const uint64_t m = n / 10;
  for (uint64_t i = 0; i < n - m; ++i) {
    EXPECT_NEAR(out[i], y[i].real() / (double(n) * double(0.4473f)), 2e-5) << i;
  }
}

TEST(SynthesizeComponent, ShapeMismatchIsInternalError) {
  // A valid call needs at least two bins, one coefficient per bin, and exactly 2K - 2 outputs:
  // five bins, five coefficients and eight outputs pass. The first case shows a single bin is
  // rejected even though 2K - 2 = 0 matches the empty output.
  std::vector<std::complex<float>> row(5);
  std::vector<float> out(8);
  const std::vector<float> one(1, 1.0f), five(5, 1.0f), four(4, 1.0f), six(6, 1.0f);
  EXPECT_THROW(synthesize_component(std::span(row).first(1), one, std::span(out).first(0)), InternalError);
  EXPECT_THROW(synthesize_component(std::span(row).first(4), four, out), InternalError);  // 2K - 2 = 6
  EXPECT_THROW(synthesize_component(row, four, out), InternalError);                      // 5 bins, 4 coefficients
  EXPECT_THROW(synthesize_component(row, six, out), InternalError);
  EXPECT_THROW(synthesize_component(row, five, std::span(out).first(7)), InternalError);
  synthesize_component(row, five, out);
}

// The plan's taper factors give the bits of the factors computed in place.
TEST(SynthesizeComponent, PlanTaperGivesTheSameBits) {
  // The plan's taper has n/10 entries, or 0 below n = 10. memcmp compares raw bytes, so even a -0
  // against +0 difference between the two overloads fails.
  for (const uint64_t n : {2u, 10u, 96u, 4096u}) {
    const uint64_t K = n / 2 + 1;
    const SpectrumPlan plan = make_spectrum_plan(n, 0.01f, 0.6f, 0.2f, 0.05f);
    ASSERT_EQ(plan.taper.size(), n >= 10 ? n / 10 : 0) << n;
    RandomStream stream = child_stream(n, StreamMode::pcg32);
    std::vector<float> x(n), c(K, 1.0f), a(n), b(n);
    fill_normal_f32(stream, x.data(), n);
    std::vector<std::complex<float>> bins(K), again(K);
    transform_real_forward(x.data(), bins.data(), n);
    again = bins;
    synthesize_component(bins, c, a);
    synthesize_component(again, c, plan.taper, b);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), n * sizeof(float)), 0) << n;
  }
  std::vector<std::complex<float>> bins(6);
  std::vector<float> c(6, 1.0f), out(10);
  // Six bins imply n = 10 and a one-entry taper, so a two-entry taper is a shape mismatch.
  EXPECT_THROW(synthesize_component(bins, c, std::vector<float>(2, 1.0f), out), InternalError);
}

// Each bin's real and imaginary parts are scaled by the same real gain. A zero gain zeroes the
// bin, and a gain count other than the bin count throws.
TEST(ApplyGain, ScalesBothPartsOfEachBin) {
  std::vector<std::complex<float>> bins = {{1.0f, -2.0f}, {3.0f, 0.5f}, {-4.0f, 8.0f}};
  apply_gain(bins, std::vector<float>{2.0f, 0.0f, 0.25f});
  EXPECT_EQ(bins[0], std::complex<float>(2.0f, -4.0f));
  EXPECT_EQ(bins[1], std::complex<float>(0.0f, 0.0f));
  EXPECT_EQ(bins[2], std::complex<float>(-1.0f, 2.0f));
  EXPECT_THROW(apply_gain(bins, std::vector<float>{1.0f}), InternalError);
}
