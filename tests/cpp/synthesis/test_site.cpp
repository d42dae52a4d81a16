#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "core.hpp"
#include "site.hpp"

using namespace brontide;

namespace {

PreparedLayer layer(double thickness, double vs, double density) {
  return PreparedLayer{0.0, thickness, 2.0 * vs, vs, density, 100.0f, 50.0f};
}

PreparedLayer air() { return layer(0.0001, 0.0005000000237487257, 0.0010000000474974513); }

// The 20 site knots as the simulator stores them: ln f in single precision.
std::vector<float> site_knots() {
  const float hz[] = {0.01f, 0.02f, 0.03f, 0.05f, 0.07f, 0.1f, 0.2f, 0.3f, 0.5f, 0.7f,
                      1.0f,  2.0f,  3.0f,  5.0f,  7.0f,  10.0f, 20.0f, 30.0f, 50.0f, 70.0f};
  std::vector<float> knots;
  for (float f : hz) knots.push_back(std::log(f));
  return knots;
}

float log_amplification(const std::vector<PreparedLayer>& layers, uint64_t k, float hz) {
  const float knot = std::log(hz);
  float out = 0.0f;
  quarter_wavelength_log_amplification(layers, k, std::span<const float>(&knot, 1), std::span<float>(&out, 1));
  return out;
}

}  // namespace

TEST(QuarterWavelength, SourceInFirstLayerGivesNoAmplification) {
  const std::vector<PreparedLayer> layers = {air(), layer(2.0, 2.0, 2.2), layer(0.0, 3.5, 2.7)};
  const std::vector<float> knots = site_knots();
  std::vector<float> out(knots.size(), 1.0f);
  quarter_wavelength_log_amplification(layers, 1, knots, out);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], 0.0f, 2e-7f) << "knot " << i;
}

// Air + layer 1 (1 km, vs 2, density 2.2) + source half-space (vs 3.5, density
// 2.7); the S travel time through layer 1 is 0.5 s and Z_src = 9.45.
TEST(QuarterWavelength, TwoLayerCrustMatchesHandComputation) {
  const std::vector<PreparedLayer> layers = {air(), layer(1.0, 2.0, 2.2), layer(0.0, 3.5, 2.7)};
  struct Case {
    float hz;
    double amplification;
  };
  const Case cases[] = {
      // t_q = 2.5 s: 1 km in 0.5 s, then 2 s in the source layer, 8 km in all:
      // V = 8 / 2.5 = 3.2, rho = (2.2 * 0.5 + 2.7 * 2) / 2.5 = 2.6.
      {0.1f, std::sqrt(9.45 / (2.6 * 3.2))},
      // t_q = 0.25 s stays in layer 1: V = 2, rho = 2.2.
      {1.0f, std::sqrt(9.45 / (2.2 * 2.0))},
      // t_q = 25 s: the average runs 24.5 s into the half-space, 86.75 km deep.
      {0.01f, std::sqrt(9.45 / ((2.2 * 0.5 + 2.7 * 24.5) / 25.0 * (1.0 + 24.5 * 3.5) / 25.0))},
      // Far above any layer's resonance: layer 1 alone.
      {70.0f, std::sqrt(9.45 / (2.2 * 2.0))},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(std::exp(double(log_amplification(layers, 2, c.hz))), c.amplification, 2e-6 * c.amplification)
        << c.hz << " Hz";
  }
}

// The walk stops at the t_q depth inside an intermediate layer, and it stops at
// the source layer even when that layer is thinner than the quarter wavelength.
TEST(QuarterWavelength, WalkStopsAtQuarterPeriodOrAtSourceLayer) {
  // Layer 1: 1 km at 2 km/s (0.5 s); layer 2: 2 km at 4 km/s (0.5 s); layer 3:
  // 1 km at 5 km/s; half-space at 6 km/s.
  const std::vector<PreparedLayer> layers = {air(), layer(1.0, 2.0, 2.0), layer(2.0, 4.0, 2.5), layer(1.0, 5.0, 3.0),
                                             layer(0.0, 6.0, 3.2)};
  // 1/3 Hz, source in layer 3: t_q = 0.75 s ends 0.25 s into layer 2, 2 km deep.
  // V = 2 / 0.75, rho = (2 * 0.5 + 2.5 * 0.25) / 0.75.
  const double v1 = 2.0 / 0.75, rho1 = (1.0 + 0.625) / 0.75;
  EXPECT_NEAR(log_amplification(layers, 3, 1.0f / 3.0f), 0.5 * std::log(15.0 / (v1 * rho1)), 3e-6);
  // 0.05 Hz, source in layer 2: t_q = 5 s runs 4.5 s through layer 2 and beyond
  // its base (0.5 s), keeping layer 2's properties: 1 + 4.5 * 4 = 19 km.
  const double v2 = 19.0 / 5.0, rho2 = (1.0 + 2.5 * 4.5) / 5.0;
  EXPECT_NEAR(log_amplification(layers, 2, 0.05f), 0.5 * std::log(10.0 / (v2 * rho2)), 3e-6);
}

TEST(QuarterWavelength, BrokenInputsAreInternalErrors) {
  const std::vector<float> knots = site_knots();
  std::vector<float> out(knots.size());
  const std::vector<PreparedLayer> one = {air()};
  EXPECT_THROW(quarter_wavelength_log_amplification(one, 0, knots, out), InternalError);

  const std::vector<PreparedLayer> layers = {air(), layer(1.0, 2.0, 2.2), layer(0.0, 3.5, 2.7)};
  EXPECT_THROW(quarter_wavelength_log_amplification(layers, 3, knots, out), InternalError);
  std::vector<float> short_out(knots.size() - 1);
  EXPECT_THROW(quarter_wavelength_log_amplification(layers, 2, knots, short_out), InternalError);
  // A source in the air layer never stops the walk at the source: at 0.01 Hz
  // (t_q = 25 s) it runs through the half-space and past the last layer.
  EXPECT_THROW(quarter_wavelength_log_amplification(layers, 0, knots, out), InternalError);
}

TEST(InterpolateLogCurve, PiecewiseLinearInLogFlatOutside) {
  const std::vector<float> knots = {1.0f, 2.0f, 3.0f};
  const std::vector<float> values = {0.5f, 1.5f, -0.5f};
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Bin 0 (ln 0) and the last bin are not read.
  const std::vector<float> targets = {-inf, -3.0f, 1.0f, 1.25f, 2.0f, 2.5f, 3.0f, 6.0f, 1e20f, nan};
  std::vector<float> out(targets.size());
  interpolate_log_curve(targets, knots, values, out);
  const float expected[] = {0.5f, 0.5f, 0.5f, 0.75f, 1.5f, 0.5f, -0.5f, -0.5f, -0.5f, -0.5f};
  for (size_t t = 0; t < out.size(); ++t) EXPECT_NEAR(out[t], std::exp(expected[t]), 1e-6f) << "bin " << t;
}

TEST(InterpolateLogCurve, TargetOnKnotGivesKnotValue) {
  const std::vector<float> knots = site_knots();
  std::vector<float> values(knots.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.1f * float(i) - 0.3f * float(i % 3);
  // Every knot as a target, between a leading and a trailing bin.
  std::vector<float> targets = {0.0f};
  targets.insert(targets.end(), knots.begin(), knots.end());
  targets.push_back(0.0f);
  std::vector<float> out(targets.size());
  interpolate_log_curve(targets, knots, values, out);
  for (size_t i = 0; i < knots.size(); ++i) {
    EXPECT_NEAR(out[i + 1], std::exp(values[i]), 2e-6f * std::exp(values[i])) << "knot " << i;
  }
}

// The bracket never moves back: a target below the previous one is extrapolated
// from the current bracket.
TEST(InterpolateLogCurve, BracketNeverMovesBack) {
  const std::vector<float> knots = {0.0f, 1.0f, 2.0f};
  const std::vector<float> values = {0.0f, 1.0f, 0.0f};
  const std::vector<float> targets = {0.0f, 1.5f, 0.5f, 0.0f};
  std::vector<float> out(targets.size());
  interpolate_log_curve(targets, knots, values, out);
  EXPECT_FLOAT_EQ(out[1], std::exp(0.5f));
  EXPECT_FLOAT_EQ(out[2], std::exp(1.5f));  // on the line through (1, 1) and (2, 0)
}

TEST(InterpolateLogCurve, OneAndTwoBinsTakeTheEndValues) {
  const std::vector<float> knots = {0.0f, 1.0f};
  const std::vector<float> values = {0.25f, 0.75f};
  std::vector<float> one(1);
  interpolate_log_curve({}, knots, values, one);
  EXPECT_EQ(one[0], std::exp(0.75f));
  std::vector<float> two(2);
  const std::vector<float> targets = {0.5f};  // K - 1 targets suffice
  interpolate_log_curve(targets, knots, values, two);
  EXPECT_EQ(two[0], std::exp(0.25f));
  EXPECT_EQ(two[1], std::exp(0.75f));
}

TEST(InterpolateLogCurve, BrokenInputsAreInternalErrors) {
  const std::vector<float> knots = {0.0f, 1.0f};
  const std::vector<float> values = {0.25f, 0.75f};
  std::vector<float> out(4);
  const std::vector<float> targets(4, 0.5f);
  std::vector<float> none;
  EXPECT_THROW(interpolate_log_curve(targets, knots, values, none), InternalError);
  EXPECT_THROW(interpolate_log_curve(std::span<const float>(targets).first(2), knots, values, out), InternalError);
  EXPECT_THROW(interpolate_log_curve(targets, knots, {}, out), InternalError);
  EXPECT_THROW(interpolate_log_curve(targets, std::span<const float>(knots).first(1), values, out), InternalError);
}

TEST(ApplyGainCurve, ScalesPositiveHalfAndMirrorsConjugates) {
  const uint64_t n = 8;
  std::vector<std::complex<float>> row(n);
  for (uint64_t k = 0; k < n; ++k) row[k] = {float(k) + 1.0f, -2.0f * float(k)};
  const std::vector<float> gain = {2.0f, 3.0f, 0.5f, -1.0f, 4.0f};
  apply_gain_curve(row, n, gain);
  for (uint64_t k = 0; k <= n / 2; ++k) {
    EXPECT_EQ(row[k], std::complex<float>((float(k) + 1.0f) * gain[k], -2.0f * float(k) * gain[k])) << k;
  }
  for (uint64_t k = 1; k < n / 2; ++k) EXPECT_EQ(row[n - k], std::conj(row[k])) << k;
}

TEST(ApplyGainCurve, TwoPointTransformScalesWithoutMirroring) {
  std::vector<std::complex<float>> row = {{1.0f, 2.0f}, {3.0f, 4.0f}};
  const std::vector<float> gain = {0.5f, 2.0f};
  apply_gain_curve(row, 2, gain);
  EXPECT_EQ(row[0], std::complex<float>(0.5f, 1.0f));
  EXPECT_EQ(row[1], std::complex<float>(6.0f, 8.0f));
}

TEST(ApplyGainCurve, WrongCurveLengthNamesBothLengths) {
  std::vector<std::complex<float>> row(8);
  const std::vector<float> gain(4, 1.0f);  // n/2 values instead of n/2 + 1
  try {
    apply_gain_curve(row, 8, gain);
    FAIL() << "no error for a gain curve of n/2 values";
  } catch (const InternalError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("a gain curve covers the positive half plus Nyquist, 5 bins for a 8-point transform"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("4"), std::string::npos) << message;
  }
}

TEST(ApplyGainCurve, BadLengthsAreInternalErrors) {
  std::vector<std::complex<float>> row(8);
  const std::vector<float> one(1, 1.0f), two(2, 1.0f), five(5, 1.0f);
  EXPECT_THROW(apply_gain_curve(row, 0, one), InternalError);
  EXPECT_THROW(apply_gain_curve(row, 3, two), InternalError);
  EXPECT_THROW(apply_gain_curve(std::span<std::complex<float>>(row).first(6), 8, five), InternalError);
}
