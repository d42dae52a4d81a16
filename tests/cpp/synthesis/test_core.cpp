#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core.hpp"

using namespace brontide;

TEST(SaturatingCast, TruncatesTowardZeroAndSaturates) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(to_i32_sat(2.9f), 2);
  EXPECT_EQ(to_i32_sat(-2.9f), -2);
  EXPECT_EQ(to_i32_sat(nan), 0);
  EXPECT_EQ(to_i32_sat(inf), INT32_MAX);
  EXPECT_EQ(to_i32_sat(-inf), INT32_MIN);
  EXPECT_EQ(to_i32_sat(2147483648.0f), INT32_MAX);
  EXPECT_EQ(to_i32_sat(-2147483648.0f), INT32_MIN);
  EXPECT_EQ(to_i32_sat(2147483520.0f), 2147483520);  // largest f32 below 2^31

  EXPECT_EQ(to_u64_sat(-1.0f), 0u);
  EXPECT_EQ(to_u64_sat(nan), 0u);
  EXPECT_EQ(to_u64_sat(18446744073709551616.0f), UINT64_MAX);
  EXPECT_EQ(to_u64_sat(inf), UINT64_MAX);
  EXPECT_EQ(to_u64_sat(1e19f), 9999999980506447872ull);
}

TEST(CheckedArithmetic, OverflowIsInternalError) {
  EXPECT_EQ(checked_add(INT32_MAX - 1, 1), INT32_MAX);
  EXPECT_THROW(checked_add(INT32_MAX, 1), InternalError);
  EXPECT_THROW(checked_sub(INT32_MIN, 1), InternalError);
}

TEST(ExpectedValue, CarriesValueOrMessage) {
  Expected<int> good(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 3);
  auto bad = Expected<int>::failure("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "nope");
  EXPECT_THROW(bad.value(), InternalError);
}
