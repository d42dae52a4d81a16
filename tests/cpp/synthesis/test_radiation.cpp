#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "core.hpp"
#include "radiation.hpp"
#include "rng.hpp"
#include "vmath.hpp"

using namespace brontide;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The textbook S-wave pattern in double precision, with the double angles taken
// directly: an independent oracle for the single-precision evaluation.
struct Pattern {
  double sh, sv;
};
Pattern textbook(double strike, double dip, double rake, double az, double i) {
  const double p = az - strike;
  const double sl = std::sin(rake), cl = std::cos(rake), sd = std::sin(dip), cd = std::cos(dip);
  const double sh = cl * cd * std::cos(i) * std::sin(p) + cl * sd * std::sin(i) * std::cos(2 * p) +
                    sl * std::cos(2 * dip) * std::cos(i) * std::cos(p) -
                    0.5 * sl * std::sin(2 * dip) * std::sin(i) * std::sin(2 * p);
  const double sv = sl * std::cos(2 * dip) * std::cos(2 * i) * std::sin(p) - cl * cd * std::cos(2 * i) * std::cos(p) +
                    0.5 * cl * sd * std::sin(2 * i) * std::sin(2 * p) -
                    0.5 * sl * std::sin(2 * dip) * std::sin(2 * i) * (1 + std::sin(p) * std::sin(p));
  return {sh, sv};
}

double vertical_w(double strike, double dip, double rake, double az, double i) {
  return textbook(strike, dip, rake, az, i).sv * std::sin(i);
}

// Deterministic uniforms in [0, 1) that do not depend on the random streams.
std::vector<float> lcg_uniforms(size_t n, uint32_t seed) {
  std::vector<float> out(n);
  uint32_t s = seed;
  for (float& x : out) {
    s = s * 1664525u + 1013904223u;
    x = float(s >> 8) * 0x1p-24f;
  }
  return out;
}

struct Mech {
  float strike, dip, rake;
};
constexpr Mech kOblique = {0.3f, 0.7f, 1.1f};

std::vector<float> vertical(const Mech& m, float az, float takeoff, const std::vector<float>& freqs,
                            const std::vector<float>& u, const std::vector<float>& v, uint64_t n) {
  std::vector<float> out(freqs.size(), -99.0f);
  radiation_coefficients(m.strike, m.dip, m.rake, az, takeoff, freqs, u, v, n, out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- pattern

TEST(RadiationPattern, MatchesTextbookFormula) {
  const float angles[][5] = {
      // strike, dip, rake, az, take-off
      {0.3f, 0.7f, 1.1f, 2.0f, 2.4f},  {1.2f, 1.5f, -0.4f, 4.5f, 1.7f}, {5.9f, 0.2f, 3.0f, 0.1f, 3.1f},
      {2.0f, 1.0f, -2.2f, 2.9f, 0.4f}, {0.0f, 0.0f, 0.0f, 1.0f, 2.0f},
  };
  for (const auto& a : angles) {
    const RadiationPattern r = radiation_pattern(a[0], a[1], a[2], a[3], a[4]);
    const Pattern t = textbook(a[0], a[1], a[2], a[3], a[4]);
    EXPECT_NEAR(r.sh, t.sh, 1e-6) << a[0] << " " << a[1] << " " << a[2] << " " << a[3] << " " << a[4];
    EXPECT_NEAR(r.sv, t.sv, 1e-6) << a[0] << " " << a[1] << " " << a[2] << " " << a[3] << " " << a[4];
  }
}

TEST(RadiationPattern, VerticalStrikeSlipAlongStrike) {
  const float strike = 0.6f;
  const RadiationPattern r = radiation_pattern(strike, 1.5707964f, 0.0f, strike, 1.5707964f);
  EXPECT_NEAR(r.sh, 1.0f, 1e-6f);
  EXPECT_NEAR(r.sv, 0.0f, 1e-6f);
}

// ---------------------------------------------------------------- vector passes

// The flat sin/cos and acos passes: an element's bits depend on its value only,
// not on its lane, on a padded partial group, or on special neighbours (huge,
// infinite or NaN lanes take the library's slow path); and they stay within a
// few ulp of the scalar functions.
TEST(VectorTrig, ElementDependsOnItsValueAlone) {
  const float inf = std::numeric_limits<float>::infinity();
  const float angles[] = {0.0f, -0.0f, 1e-30f, 0.3f, 0.78539819f, 1.5707964f, 2.4f, -3.1415927f, 6.2831855f,
                          -7.9f, 12.5f, 1e5f, 3e7f, inf, kNaN};
  const float neighbours[] = {0.7f, 3e7f, kNaN, -inf, 1e-20f};
  const float cosines_in[] = {-1.0f, -0.99f, -0.5f, -1e-8f, 0.0f, 0.25f, 0.9999f, 1.0f, 1.5f, kNaN};
  const float acos_neighbours[] = {0.1f, 2.0f, kNaN};
  const auto bits = [](float x) { return std::bit_cast<uint32_t>(x); };

  for (const float a : angles) {
    float s1, c1;
    detail::vector_sin_cos({&a, 1}, {&s1, 1}, {&c1, 1});
    if (std::isfinite(a) && std::fabs(a) < 100.0f) {
      EXPECT_NEAR(s1, std::sin(a), 4e-7f) << a;
      EXPECT_NEAR(c1, std::cos(a), 4e-7f) << a;
    } else if (!std::isfinite(a)) {
      EXPECT_TRUE(std::isnan(s1) && std::isnan(c1)) << a;
    }
    // Every length 1 to 33 (one to two full groups of up to 16 lanes, and every
    // tail) and every position.
    for (size_t n = 1; n <= 33; ++n) {
      for (size_t at = 0; at < n; ++at) {
        float x[33], s[33], c[33];
        for (size_t k = 0; k < n; ++k) x[k] = neighbours[(k + n) % std::size(neighbours)];
        x[at] = a;
        detail::vector_sin_cos({x, n}, {s, n}, {c, n});
        EXPECT_EQ(bits(s[at]), bits(s1)) << a << " at " << at << " of " << n;
        EXPECT_EQ(bits(c[at]), bits(c1)) << a << " at " << at << " of " << n;
      }
    }
  }
  for (const float a : cosines_in) {
    float r1;
    detail::vector_acos({&a, 1}, {&r1, 1});
    if (std::fabs(a) <= 1.0f) {
      EXPECT_NEAR(r1, std::acos(a), 4e-7f) << a;
    } else {
      EXPECT_TRUE(std::isnan(r1)) << a;
    }
    for (size_t n = 1; n <= 33; ++n) {
      for (size_t at = 0; at < n; ++at) {
        float x[33], r[33];
        for (size_t k = 0; k < n; ++k) x[k] = acos_neighbours[(k + n) % std::size(acos_neighbours)];
        x[at] = a;
        detail::vector_acos({x, n}, {r, n});
        EXPECT_EQ(bits(r[at]), bits(r1)) << a << " at " << at << " of " << n;
      }
    }
  }
}

// Every vector form the CPU offers gives the same bits as the one in use, over
// a sweep of float bit patterns covering the angles, cosines and exponents the
// synthesis meets (and beyond: huge, tiny, negative zero).
TEST(VectorTrig, FormsAgreeBitForBit) {
  const vmath::Isa active = vmath::active_isa();
  std::vector<float> x;
  for (uint32_t b = 0; b < 0x42f00000u; b += 997) {  // 0 ... 120
    x.push_back(std::bit_cast<float>(b));
    x.push_back(-std::bit_cast<float>(b));
  }
  const size_t n = x.size();
  std::vector<float> s0(n), c0(n), a0(n), e0(n), s1(n), c1(n), a1(n), e1(n);
  vmath::sin_cos(x.data(), s0.data(), c0.data(), n);
  vmath::acos(x.data(), a0.data(), n);
  vmath::exp(x.data(), e0.data(), n);
  for (const vmath::Isa isa : {vmath::Isa::avx2, vmath::Isa::avx512}) {
    if (isa == active || !vmath::isa_available(isa)) continue;
    if (active == vmath::Isa::baseline) continue;  // no FMA form to compare with
    vmath::sin_cos(isa, x.data(), s1.data(), c1.data(), n);
    vmath::acos(isa, x.data(), a1.data(), n);
    vmath::exp(isa, x.data(), e1.data(), n);
    size_t differ = 0;
    for (size_t k = 0; k < n; ++k) {
      const auto same = [](float p, float q) { return std::bit_cast<uint32_t>(p) == std::bit_cast<uint32_t>(q); };
      differ += !same(s0[k], s1[k]) || !same(c0[k], c1[k]) || !same(a0[k], a1[k]) || !same(e0[k], e1[k]);
    }
    EXPECT_EQ(differ, 0u) << vmath::isa_name(isa) << " against " << vmath::isa_name(active);
  }
}

// ---------------------------------------------------------------- vertical

TEST(VerticalCoefficients, ExactBelowMeanAboveLinearBetween) {
  const std::vector<float> u = lcg_uniforms(1000, 1), v = lcg_uniforms(1000, 2);
  const float az = 3.0f, takeoff = 1.7f;
  const std::vector<float> freqs = {0.0f, 0.0005f, 0.001f, 0.0055f, 0.01f, 0.02f, 7.5f, kNaN};
  const std::vector<float> out = vertical(kOblique, az, takeoff, freqs, u, v, 1000);

  const RadiationPattern r = radiation_pattern(kOblique.strike, kOblique.dip, kOblique.rake, az, takeoff);
  const float exact = r.sv * std::sin(takeoff);
  ASSERT_LT(exact, 0.0f);  // the exact value keeps its sign
  const float mean = out[5];
  EXPECT_GT(mean, 0.0f);
  EXPECT_EQ(out[0], exact);
  EXPECT_EQ(out[1], exact);
  EXPECT_EQ(out[2], exact);
  EXPECT_NEAR(out[3], 0.5f * (exact + mean), 1e-6f);
  EXPECT_FLOAT_EQ(out[4], mean);  // the straight line reaches the mean at 0.01 Hz
  EXPECT_EQ(out[6], mean);
  EXPECT_EQ(out[7], mean);
}

TEST(VerticalCoefficients, NaNTakeoffAveragesTheUpGoingHalf) {
  // A NaN band edge loses to the clip, so the band is [90, 180] degrees: the
  // mean stays finite while the exact value is NaN.
  const std::vector<float> u = lcg_uniforms(1000, 1), v = lcg_uniforms(1000, 2);
  const std::vector<float> out = vertical(kOblique, 3.0f, kNaN, {0.0f, 5.0f}, u, v, 1000);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_TRUE(std::isfinite(out[1]));
  EXPECT_GT(out[1], 0.0f);
}

// The mean against a double-precision average over the same directions.
TEST(VerticalCoefficients, MeanIsHalfTheAverageAbsoluteW) {
  const std::vector<float> u = lcg_uniforms(1000, 3), v = lcg_uniforms(1000, 4);
  struct Case {
    float takeoff;
    double lo_deg, hi_deg;
  };
  const Case cases[] = {{2.4f, 2.4 / kDeg - 40, 2.4 / kDeg + 40},
                        {2.9f, 2.9 / kDeg - 40, 180},
                        {1.9f, 90, 1.9 / kDeg + 40},
                        {0.5f, 90, 0.5 / kDeg + 40}};
  for (const Case& c : cases) {
    const std::vector<float> out = vertical(kOblique, 2.0f, c.takeoff, {1.0f}, u, v, 1000);
    double sum = 0;
    for (size_t j = 0; j < 1000; ++j) {
      const double i = std::acos((1 - u[j]) * std::cos(c.lo_deg * kDeg) + u[j] * std::cos(c.hi_deg * kDeg));
      sum += std::abs(vertical_w(kOblique.strike, kOblique.dip, kOblique.rake, 2 * std::numbers::pi * v[j], i));
    }
    EXPECT_NEAR(out[0], 0.5 * sum / 1000, 2e-6) << "take-off " << c.takeoff;
  }
}

// With one direction the mean is half |W| at (i_0, phi_0); u = 0 puts i_0 on the
// band's first bound, u = 1/2 halfway in cos i.
TEST(VerticalCoefficients, SingleDirectionSitsInTheClippedBand) {
  struct Case {
    const char* what;
    float takeoff;
    double lo_deg, hi_deg;
  };
  const Case cases[] = {
      {"straight up", 3.1415927f, 140, 180},
      {"up-going, upper bound clipped", 2.9f, 2.9 / kDeg - 40, 180},
      {"just up-going, lower bound clipped", 1.7f, 90, 1.7 / kDeg + 40},
      {"down-going: between theta + 40 and 90", 0.4f, 90, 0.4 / kDeg + 40},
  };
  for (const Case& c : cases) {
    for (const float uj : {0.0f, 0.5f}) {
      const std::vector<float> u = {uj}, v = {0.35f};
      const std::vector<float> out = vertical(kOblique, 1.0f, c.takeoff, {1.0f}, u, v, 1);
      const double i = std::acos((1 - uj) * std::cos(c.lo_deg * kDeg) + uj * std::cos(c.hi_deg * kDeg));
      const double w = vertical_w(kOblique.strike, kOblique.dip, kOblique.rake, 2 * std::numbers::pi * 0.35, i);
      EXPECT_NEAR(out[0], 0.5 * std::abs(w), 2e-6) << c.what << ", u = " << uj;
    }
  }
}

// A ray straight down has sin theta = 0: exact 0 at f <= 0.001, the mean above.
TEST(VerticalCoefficients, NodalExactValue) {
  const std::vector<float> u = lcg_uniforms(1000, 5), v = lcg_uniforms(1000, 6);
  const std::vector<float> out = vertical(kOblique, 2.0f, 0.0f, {0.0f, 0.001f, 0.0055f, 1.0f}, u, v, 1000);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_GT(out[3], 0.0f);
  EXPECT_NEAR(out[2], 0.5f * out[3], 1e-6f);
}

// The divisor is N even when v holds fewer directions than N.
TEST(VerticalCoefficients, DivisorIsNWhenVIsShorter) {
  const std::vector<float> u = lcg_uniforms(4, 7), v = lcg_uniforms(2, 8);
  const float two = vertical(kOblique, 2.0f, 2.4f, {1.0f}, u, v, 2)[0];
  const float four = vertical(kOblique, 2.0f, 2.4f, {1.0f}, u, v, 4)[0];
  EXPECT_EQ(four, two * 0.5f);
}

TEST(VerticalCoefficients, BrokenCallsAreInternalErrors) {
  const std::vector<float> u = lcg_uniforms(10, 9), v = lcg_uniforms(10, 10);
  const std::vector<float> freqs = {0.0f, 1.0f, 2.0f};
  std::vector<float> out(3);
  EXPECT_THROW(radiation_coefficients(0.3f, 0.7f, 1.1f, 2.0f, 2.4f, freqs, u, v, 11, out), InternalError);
  std::vector<float> short_out(2);
  EXPECT_THROW(radiation_coefficients(0.3f, 0.7f, 1.1f, 2.0f, 2.4f, freqs, u, v, 10, short_out), InternalError);
}

// ---------------------------------------------------------------- horizontal

namespace {

struct HorizontalRun {
  std::vector<float> out;
  float exact;  // the exact projection
};

HorizontalRun horizontal(const Mech& m, float az, float takeoff, float alpha, const std::vector<float>& freqs,
                         uint64_t p, RandomStream& ray) {
  HorizontalRun run{std::vector<float>(freqs.size(), -99.0f), 0.0f};
  horizontal_coefficients(m.strike, m.dip, m.rake, az, takeoff, alpha, freqs, p, ray, run.out);
  const RadiationPattern r = radiation_pattern(m.strike, m.dip, m.rake, az, takeoff);
  run.exact = std::cos(alpha - az) * r.sv + std::sin(alpha - az) * r.sh;
  return run;
}

}  // namespace

// Both horizontals at once give the bits of the two calls in a row (090, then
// 000) and leave the ray stream where they leave it; the plan's weights are
// rms_weight of the frequencies. A count that is not a whole number of chunks
// is among the cases.
TEST(HorizontalCoefficients, PairMatchesTwoCallsInARow) {
  const std::vector<float> freqs = {0.0f, 0.3f, 0.5f, 0.7f, 1.0f, 2.0f, 9.0f, kNaN};
  std::vector<float> weights(freqs.size());
  for (size_t k = 0; k < freqs.size(); ++k) weights[k] = rms_weight(freqs[k]);
  for (const uint64_t p : {1u, 130u, 1000u}) {
    RandomStream a = child_stream(77, StreamMode::pcg32), b = a;
    const HorizontalRun first = horizontal(kOblique, 2.0f, 2.4f, -1.5707964f, freqs, p, a);
    const HorizontalRun second = horizontal(kOblique, 2.0f, 2.4f, 0.0f, freqs, p, a);
    std::vector<float> squares(p), out_090(freqs.size()), out_000(freqs.size());
    horizontal_coefficients_pair(kOblique.strike, kOblique.dip, kOblique.rake, 2.0f, 2.4f, weights, p, b, squares,
                                 out_090, out_000);
    EXPECT_EQ(first.out, out_090) << p;
    EXPECT_EQ(second.out, out_000) << p;
    EXPECT_EQ(a.state, b.state) << p;
  }
}

TEST(HorizontalCoefficients, BlendsFromExactToRmsInLogFrequency) {
  const std::vector<float> freqs = {0.0f, 0.3f, 0.5f, 1.0f, 2.0f, 9.0f, kNaN};
  for (const float alpha : {-1.5707964f, 0.0f}) {
    RandomStream ray = child_stream(77, StreamMode::pcg32);
    const HorizontalRun run = horizontal(kOblique, 2.0f, 2.4f, alpha, freqs, 1000, ray);
    const float a = run.exact;
    const float sgn = a < 0.0f ? -1.0f : 1.0f;
    const float rms = std::fabs(run.out[5]);
    EXPECT_EQ(run.out[0], a) << alpha;
    EXPECT_EQ(run.out[1], a) << alpha;
    EXPECT_EQ(run.out[2], a) << alpha;
    EXPECT_NEAR(run.out[3], sgn * 0.5f * (std::fabs(a) + rms), 1e-6f) << alpha;
    EXPECT_EQ(run.out[4], sgn * rms) << alpha;
    EXPECT_EQ(run.out[5], sgn * rms) << alpha;
    EXPECT_EQ(run.out[6], sgn * rms) << alpha;
    EXPECT_GT(rms, 0.1f) << alpha;
  }
}

// The RMS against a double-precision evaluation of the same perturbations: five
// uniforms each, in the order take-off, azimuth, strike, dip, rake.
TEST(HorizontalCoefficients, RmsOverPerturbedAngles) {
  for (const float alpha : {-1.5707964f, 0.0f}) {
    RandomStream ray = child_stream(123, StreamMode::pcg32);
    RandomStream copy = ray;
    const float az = 4.5f, takeoff = 1.9f;
    const HorizontalRun run = horizontal(kOblique, az, takeoff, alpha, {5.0f}, 1000, ray);
    double q = 0;
    for (int j = 0; j < 1000; ++j) {
      double d[5];
      for (double& x : d) x = uniform_f32(copy);
      const double h = std::numbers::pi / 2;
      const double t = takeoff + (0.5 - d[0]) * h, a = az + (0.5 - d[1]) * h, s = kOblique.strike + (0.5 - d[2]) * h,
                   dp = kOblique.dip + (0.5 - d[3]) * h, r = kOblique.rake + (0.5 - d[4]) * h;
      const Pattern p = textbook(s, dp, r, a, t);
      const double proj = std::cos(alpha - a) * p.sv + std::sin(alpha - a) * p.sh;
      q += proj * proj;
    }
    EXPECT_NEAR(std::fabs(run.out[0]), std::sqrt(q / 1000), 1e-5) << alpha;
  }
}

// A zero exact projection: sin pi/4 and cos pi/4 round to the same float, so for
// a horizontal fault slipping along strike, seen straight below, with
// alpha - az = az - strike = pi/4 the projection is -c^2 + s^2 = 0 exactly.
TEST(HorizontalCoefficients, NodalProjectionGivesZeroThenPositiveRms) {
  const float quarter = 0.78539819f;
  ASSERT_EQ(std::sin(quarter), std::cos(quarter));
  const Mech flat = {-2.0f * quarter, 0.0f, 0.0f};
  RandomStream ray = child_stream(5, StreamMode::pcg32);
  const HorizontalRun run = horizontal(flat, -quarter, 0.0f, 0.0f, {0.0f, 0.5f, 3.0f}, 1000, ray);
  ASSERT_EQ(run.exact, 0.0f);
  EXPECT_EQ(run.out[0], 0.0f);
  EXPECT_EQ(run.out[1], 0.0f);
  EXPECT_GT(run.out[2], 0.0f);
}

TEST(HorizontalCoefficients, DrawsFiveUniformsPerPerturbation) {
  for (const StreamMode mode : {StreamMode::pcg32, StreamMode::fixture}) {
    for (const uint64_t p : {0ull, 1ull, 127ull, 128ull, 129ull, 1000ull}) {
      RandomStream ray = child_stream(99, mode);
      RandomStream expected = ray;
      for (uint64_t j = 0; j < 5 * p; ++j) uniform_f32(expected);
      horizontal(kOblique, 2.0f, 2.4f, 0.0f, {1.0f}, p, ray);
      EXPECT_EQ(ray.state, expected.state) << "P = " << p;
      EXPECT_EQ(ray.increment, expected.increment) << "P = " << p;
    }
  }
}

TEST(HorizontalCoefficients, OutputLengthMustMatchBins) {
  RandomStream ray = child_stream(1, StreamMode::pcg32);
  const std::vector<float> freqs = {0.0f, 1.0f};
  std::vector<float> out(3);
  EXPECT_THROW(horizontal_coefficients(0.3f, 0.7f, 1.1f, 2.0f, 2.4f, 0.0f, freqs, 10, ray, out), InternalError);
}
