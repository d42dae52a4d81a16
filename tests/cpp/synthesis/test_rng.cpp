// Random streams: golden vectors of both modes, the seed tree, the mode taken
// from the environment, the ziggurat tables and the normal sampler's statistics.
#include "rng.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace brontide {
namespace {

constexpr const char* kFixtureVariable = "ARVELO_FIXTURE_RNG";

// Sets or removes ARVELO_FIXTURE_RNG for one scope and restores it afterwards.
class ScopedFixtureVariable {
 public:
  explicit ScopedFixtureVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv(kFixtureVariable)) saved_ = old;
    if (value) {
      setenv(kFixtureVariable, value->c_str(), 1);
    } else {
      unsetenv(kFixtureVariable);
    }
  }
  ~ScopedFixtureVariable() {
    if (saved_) {
      setenv(kFixtureVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kFixtureVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

// ---------------------------------------------------------------------------
// Golden streams.

struct SeedingCase {
  const char* name;
  StreamMode mode;
  uint64_t seed;
  uint64_t state;
  uint64_t increment;  // checked in pcg32 mode only
  friend void PrintTo(const SeedingCase& c, std::ostream* os) { *os << c.name; }
};

class Seeding : public ::testing::TestWithParam<SeedingCase> {};

TEST_P(Seeding, GivesTheRecordedState) {
  const SeedingCase& c = GetParam();
  const RandomStream s = child_stream(c.seed, c.mode);
  EXPECT_EQ(s.mode, c.mode);
  EXPECT_EQ(s.state, c.state);
  if (c.mode == StreamMode::pcg32) {
    EXPECT_EQ(s.increment, c.increment);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Seeding,
    ::testing::Values(SeedingCase{"pcg32_0", StreamMode::pcg32, 0, 0xfc470875cce5f8beULL, 0xad6cad067346f087ULL},
                      SeedingCase{"pcg32_42", StreamMode::pcg32, 42, 0xe8ca924090af6b0eULL, 0xb8140169cca1b8ebULL},
                      SeedingCase{"fixture_0", StreamMode::fixture, 0, 0x9e3779b97f4a7c15ULL, 0},
                      // The low 32 bits are sign-extended; the high 32 bits do not count.
                      SeedingCase{"fixture_sign_extended", StreamMode::fixture, 0x80000000ULL, 0x61c88646ff4a7c15ULL, 0},
                      SeedingCase{"fixture_high_bits_ignored", StreamMode::fixture, 0x1234567800000005ULL,
                                  0x9e3779b97f4a7c10ULL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RandomStream, Pcg32IntegerOutputs) {
  RandomStream s = child_stream(0, StreamMode::pcg32);
  for (uint32_t expected : {0x11cdd903u, 0xfc843fd7u, 0x140833d3u, 0x3efaaf3eu}) EXPECT_EQ(next_u32(s), expected);

  RandomStream fresh = child_stream(0, StreamMode::pcg32);
  EXPECT_EQ(next_u64(fresh), 18195738587432868099ULL);  // low half drawn first
  EXPECT_EQ(next_u64(fresh), (uint64_t{0x3efaaf3e} << 32) | 0x140833d3u);
}

TEST(RandomStream, FixtureIntegerOutputs) {
  RandomStream s = child_stream(0, StreamMode::fixture);
  for (uint64_t expected : {0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL}) {
    EXPECT_EQ(next_u64(s), expected);
  }
  RandomStream t = child_stream(0, StreamMode::fixture);
  EXPECT_EQ(next_u32(t), 0x6e789e6au);  // the high half of next_u64
  EXPECT_EQ(next_u32(t), 0x06c45d18u);
}

struct DeviateCase {
  const char* name;
  StreamMode mode;
  uint64_t seed;
  std::vector<float> uniforms;
  std::vector<float> normals;
  friend void PrintTo(const DeviateCase& c, std::ostream* os) { *os << c.name; }
};

class Deviates : public ::testing::TestWithParam<DeviateCase> {};

TEST_P(Deviates, MatchTheRecordedValuesExactly) {
  const DeviateCase& c = GetParam();
  RandomStream u = child_stream(c.seed, c.mode);
  for (float expected : c.uniforms) EXPECT_EQ(uniform_f32(u), expected);
  RandomStream n = child_stream(c.seed, c.mode);
  for (float expected : c.normals) EXPECT_EQ(normal_f32(n), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Deviates,
    ::testing::Values(
        DeviateCase{"pcg32_0",
                    StreamMode::pcg32,
                    0,
                    {0.069547236f, 0.9863929f, 0.07825011f},
                    // The fourth, printed 0.10967305, is the f32 0.109673046.
                    {3.2298872f, -0.3346383f, 0.4808951f, std::bit_cast<float>(0x3de09c43u)}},
        DeviateCase{"pcg32_42", StreamMode::pcg32, 42, {}, {1.2254705f, 1.1849842f, 0.32573652f, -0.33206508f}},
        DeviateCase{"fixture_0",
                    StreamMode::fixture,
                    0,
                    {0.43152797f, 0.026433766f, 0.97088194f},
                    {-0.077693574f, -1.7943978f, 0.64771503f, -1.0662063f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RandomStream, UniformKeepsTheTop24Bits) {
  RandomStream a = child_stream(7, StreamMode::pcg32);
  RandomStream b = a;
  for (int i = 0; i < 1000; ++i) {
    const float u = uniform_f32(a);
    EXPECT_EQ(u, static_cast<float>(next_u32(b) >> 8) / 16777216.0f);
    EXPECT_LT(u, 1.0f);
  }
  RandomStream c = child_stream(7, StreamMode::fixture);
  RandomStream d = c;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(uniform_f32(c), static_cast<float>(next_u64(d) >> 40) / 16777216.0f);
}

// ---------------------------------------------------------------------------
// Seed tree and mode.

TEST(SeedTree, RecordedSeedsForStation42) {
  EXPECT_EQ(mix64(0), 0u);
  const uint64_t station = 42;
  const uint64_t segment0 = mix64(station ^ (0 * kGoldenGamma));
  EXPECT_EQ(segment0, 0xa759ea27d4727622ULL);
  const uint64_t subfault00 = mix64(segment0 ^ 0);
  EXPECT_EQ(subfault00, 0x97ea87f7e45c00a5ULL);
  const uint64_t ray0 = mix64(subfault00 ^ (1 * kGoldenGamma));
  EXPECT_EQ(ray0, 0xc635516ab0370364ULL);
}

void expect_same_draws(RandomStream a, RandomStream b, bool same) {
  bool all_equal = true;
  for (int i = 0; i < 8; ++i) all_equal = all_equal && next_u64(a) == next_u64(b);
  EXPECT_EQ(all_equal, same);
}

TEST(StationStream, ModeComesFromThePresenceOfTheVariable) {
  struct Case {
    std::optional<std::string> value;
    StreamMode mode;
  };
  for (const Case& c : {Case{std::nullopt, StreamMode::pcg32}, Case{"", StreamMode::fixture},
                        Case{"0", StreamMode::fixture}, Case{"false", StreamMode::fixture}}) {
    SCOPED_TRACE(c.value ? "value '" + *c.value + "'" : std::string("unset"));
    ScopedFixtureVariable env(c.value);
    const RandomStream s = stream_for_station(42);
    EXPECT_EQ(s.mode, c.mode);
    expect_same_draws(s, child_stream(42, c.mode), true);
  }
}

TEST(StationStream, HighSeedBitsMatterOnlyInPcg32Mode) {
  const uint64_t low = 5, high = 0x1234567800000005ULL;
  {
    ScopedFixtureVariable env(std::string{});
    expect_same_draws(stream_for_station(low), stream_for_station(high), true);
    EXPECT_NE(mix64(low), mix64(high));  // the seed tree still sees all 64 bits
  }
  {
    ScopedFixtureVariable env(std::nullopt);
    expect_same_draws(stream_for_station(low), stream_for_station(high), false);
  }
}

// ---------------------------------------------------------------------------
// Ziggurat tables.

TEST(Ziggurat, RecordedRows) {
  const auto& X = ziggurat_x();
  const auto& F = ziggurat_f();
  EXPECT_EQ(X[0], 3.91075795953709);
  EXPECT_EQ(X[1], 3.654152885361009);
  EXPECT_EQ(std::bit_cast<uint64_t>(X[1]), 0x400D3BB48209AD33ULL);
  EXPECT_EQ(X[2], 3.4492782985609645);
  EXPECT_EQ(X[255], 0.2152418959132738);
  EXPECT_EQ(X[256], 0.0);
  EXPECT_EQ(F[0], 0.000477467764586655);
  EXPECT_EQ(F[1], 0.001260285930498598);
  EXPECT_EQ(std::bit_cast<uint64_t>(F[94]), 0x3FCA6B7E0B1996DFULL);
  EXPECT_EQ(F[255], 0.9771017012827313);
  EXPECT_EQ(F[256], 1.0);
}

double through_18_digits(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.18f", v);
  return std::strtod(text, nullptr);
}

TEST(Ziggurat, TablesFollowThePublishedRule) {
  const double R = 3.6541528853610088, V = 0.00492867323399;
  const auto f = [](double x) { return std::exp(-0.5 * x * x); };
  std::array<double, 257> x{}, fx{};
  x[0] = V / f(R);
  x[1] = R;
  for (int i = 2; i <= 255; ++i) x[i] = std::sqrt(-2.0 * std::log(V / x[i - 1] + f(x[i - 1])));
  x[256] = 0.0;
  for (int i = 0; i <= 256; ++i) fx[i] = f(x[i]);

  for (int i = 0; i <= 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ziggurat_x()[i], through_18_digits(x[i]));
    if (i == 94) {
      // Kept one unit in the last place below the correctly rounded value.
      EXPECT_EQ(std::bit_cast<uint64_t>(ziggurat_f()[i]) + 1, std::bit_cast<uint64_t>(through_18_digits(fx[i])));
    } else {
      EXPECT_EQ(ziggurat_f()[i], through_18_digits(fx[i]));
    }
  }
}

// ---------------------------------------------------------------------------
// Statistics of the normal sampler over 10^6 draws. Bounds are about five
// standard errors; the streams are fixed, so the test is deterministic.

class NormalStatistics : public ::testing::TestWithParam<StreamMode> {};

TEST_P(NormalStatistics, MomentsAndTailsOfAMillionDraws) {
  constexpr int kDraws = 1000000;
  RandomStream s = child_stream(20240611, GetParam());
  double sum = 0, sum_sq = 0, sum_4 = 0;
  int beyond1 = 0, beyond2 = 0, beyond_r = 0, beyond4 = 0, single_draw = 0;
  const double R = ziggurat_x()[1];
  for (int i = 0; i < kDraws; ++i) {
    const RandomStream before = s;
    const double x = normal_f32(s);
    if (GetParam() == StreamMode::fixture) single_draw += (s.state - before.state) == kGoldenGamma;
    sum += x;
    sum_sq += x * x;
    sum_4 += x * x * x * x;
    const double a = std::fabs(x);
    beyond1 += a > 1.0;
    beyond2 += a > 2.0;
    beyond_r += a > R;
    beyond4 += a > 4.0;
  }
  const double mean = sum / kDraws;
  const double variance = sum_sq / kDraws - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.005);
  EXPECT_NEAR(variance, 1.0, 0.007);
  EXPECT_NEAR(sum_4 / kDraws, 3.0, 0.05);
  // Two-sided normal tail probabilities times 10^6, with about five standard errors.
  EXPECT_NEAR(beyond1, 317311, 2400);
  EXPECT_NEAR(beyond2, 45500, 1050);
  EXPECT_NEAR(beyond_r, 258, 80);  // the tail sampler beyond the base layer
  EXPECT_NEAR(beyond4, 63, 40);
  if (GetParam() == StreamMode::fixture) {
    // The common path (one 64-bit draw) serves about 98.5% of deviates.
    EXPECT_NEAR(single_draw / double(kDraws), 0.985, 0.005);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, NormalStatistics, ::testing::Values(StreamMode::pcg32, StreamMode::fixture),
                         [](const auto& info) { return info.param == StreamMode::pcg32 ? "pcg32" : "fixture"; });

// ---------------------------------------------------------------------------
// Block samplers: every vector form the CPU offers gives the values of the
// one-at-a-time samplers, in order, and leaves the stream where they would.
// Lengths cover the scalar path (below 64), partial lane groups and blocks, and
// a ray's 3 x 8192 draws (a few hundred rejections, layer-0 tails among them).

struct BlockCase {
  StreamMode mode;
  vmath::Isa isa;
};

class BlockSamplers : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockSamplers, MatchTheOneAtATimeSamplers) {
  const BlockCase c = GetParam();
  if (!vmath::isa_available(c.isa)) GTEST_SKIP() << vmath::isa_name(c.isa) << " not available";
  const auto bits = [](float x) { return std::bit_cast<uint32_t>(x); };
  for (const size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{511}, size_t{513},
                         size_t{1000}, size_t{24576}}) {
    for (const uint64_t seed : {uint64_t{7}, uint64_t{20240611}}) {
      const RandomStream start = child_stream(seed, c.mode);
      RandomStream one = start, block = start;
      std::vector<uint32_t> w(n), w_block(n);
      for (uint32_t& x : w) x = next_u32(one);
      detail::fill_u32(c.isa, block, w_block.data(), n);
      EXPECT_EQ(w, w_block) << "u32, n = " << n;
      EXPECT_EQ(block.state, one.state) << "u32, n = " << n;

      one = start;
      block = start;
      std::vector<float> f(n), f_block(n);
      for (float& x : f) x = uniform_f32(one);
      detail::fill_uniform_f32(c.isa, block, f_block.data(), n);
      size_t differ = 0;
      for (size_t k = 0; k < n; ++k) differ += bits(f[k]) != bits(f_block[k]);
      EXPECT_EQ(differ, 0u) << "uniform, n = " << n;
      EXPECT_EQ(block.state, one.state) << "uniform, n = " << n;

      one = start;
      block = start;
      for (float& x : f) x = normal_f32(one);
      detail::fill_normal_f32(c.isa, block, f_block.data(), n);
      differ = 0;
      for (size_t k = 0; k < n; ++k) differ += bits(f[k]) != bits(f_block[k]);
      EXPECT_EQ(differ, 0u) << "normal, n = " << n;
      EXPECT_EQ(block.state, one.state) << "normal, n = " << n;
      // The stream goes on as it would have.
      EXPECT_EQ(next_u32(block), next_u32(one)) << "normal, n = " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BlockSamplers,
    ::testing::Values(BlockCase{StreamMode::pcg32, vmath::Isa::baseline}, BlockCase{StreamMode::pcg32, vmath::Isa::avx2},
                      BlockCase{StreamMode::pcg32, vmath::Isa::avx512},
                      BlockCase{StreamMode::fixture, vmath::Isa::baseline}),
    [](const auto& info) {
      return std::string(info.param.mode == StreamMode::pcg32 ? "pcg32_" : "fixture_") + vmath::isa_name(info.param.isa);
    });

TEST(RandomStream, AdvancedEqualsRepeatedSteps) {
  for (const StreamMode mode : {StreamMode::pcg32, StreamMode::fixture}) {
    RandomStream s = child_stream(99, mode);
    const RandomStream start = s;
    for (uint64_t k = 0; k <= 1000; ++k) {
      EXPECT_EQ(advanced(start, k).state, s.state) << k;
      if (mode == StreamMode::fixture) {
        detail::splitmix_next(s);
      } else {
        detail::pcg_next(s);
      }
    }
    // A full period (2^64 steps) comes back; going 2^64 - 1 steps is one back.
    EXPECT_EQ(advanced(advanced(start, 5), ~uint64_t{0}).state, advanced(start, 4).state);
  }
}

// The vector ziggurat common path against the scalar rule on edge draws: u at
// -1 and just below 1, layers 0, 1, 255, and a draw on a layer edge.
TEST(Ziggurat, CommonPathFormsAgree) {
  std::vector<uint64_t> draws = {0x0, 0xff, 0x1, 0xfffffffffffff0feULL, 0x8000000000000000ULL, 0x7ffffffffffff0ffULL};
  RandomStream s = child_stream(3, StreamMode::pcg32);
  for (int k = 0; k < 1000; ++k) draws.push_back(next_u64(s));
  const size_t n = draws.size();
  std::vector<float> x0(n), x1(n);
  std::vector<uint8_t> a0(n), a1(n);
  detail::ziggurat_common(vmath::Isa::baseline, draws.data(), x0.data(), a0.data(), n);
  for (const vmath::Isa isa : {vmath::Isa::avx2, vmath::Isa::avx512}) {
    if (!vmath::isa_available(isa)) continue;
    detail::ziggurat_common(isa, draws.data(), x1.data(), a1.data(), n);
    for (size_t k = 0; k < n; ++k) {
      EXPECT_EQ(std::bit_cast<uint32_t>(x0[k]), std::bit_cast<uint32_t>(x1[k])) << vmath::isa_name(isa) << " " << k;
      EXPECT_EQ(a0[k], a1[k]) << vmath::isa_name(isa) << " " << k;  // 0 or 1
    }
  }
}

}  // namespace
}  // namespace brontide
