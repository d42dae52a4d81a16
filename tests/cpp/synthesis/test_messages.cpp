/*
 * Checks the text that format_number, format_shape and format_lengths produce for messages. A
 * float prints in its shortest digits and in positional form, so even 3.4028235e38f and 1e-45f are
 * written out in full. NaN of either sign prints as "NaN", and the infinities print as "inf" and
 * "-inf". A double keeps its own precision, so a float widened to double shows every digit it
 * carries.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "messages.hpp"

using namespace brontide;

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(FormatNumber, ShortestPositional) {
  struct Case {
    float x;
    const char* text;
  };
  const Case float_cases[] = {
      {2.0f, "2"},
      {0.1f, "0.1"},
      {1e-7f, "0.0000001"},
      {-1.0f, "-1"},
      {1.5f, "1.5"},
      {3.5f, "3.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {100.0f, "100"},
      {1e10f, "10000000000"},
      {123.456f, "123.456"},
      {1.25e-5f, "0.0000125"},
      {0.17684212f, "0.17684212"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {kNaNf, "NaN"},
      {-kNaNf, "NaN"},
      {kInff, "inf"},
      {-kInff, "-inf"},
  };
  for (const Case& c : float_cases) EXPECT_EQ(format_number(c.x), c.text) << c.text;

  // Double precision: each value at its own precision.
  EXPECT_EQ(format_number(0.1), "0.1");
  // 0.1f widened to double is not the double nearest 0.1, so its shortest double text shows the
  // float's rounding error.
  EXPECT_EQ(format_number(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_number(4.0), "4");
  EXPECT_EQ(format_number(4.5), "4.5");
  EXPECT_EQ(format_number(1e-7), "0.0000001");
  EXPECT_EQ(format_number(1e21), "1000000000000000000000");
  EXPECT_EQ(format_number(kNaN), "NaN");
  EXPECT_EQ(format_number(-kInf), "-inf");
}

TEST(FormatNumber, ShapesAndLengths) {
  EXPECT_EQ(format_shape(3, 4), "(3, 4)");
  const uint64_t lengths[] = {3, 3, 2, 3, 3, 3};
  EXPECT_EQ(format_lengths(lengths), "[3, 3, 2, 3, 3, 3]");
  // An empty span still gets its brackets.
  EXPECT_EQ(format_lengths({}), "[]");
}
