/*
 * Pins the text forms of CoreError and of the number formatters. These are the display and debug
 * strings for each error kind, shortest round-trip float printing without an exponent, and exact
 * decimal printing of 128-bit values and 64-bit products. Also covered are the hint added when a
 * float32 input length is a power-of-two multiple or fraction of the expected one, and saturating
 * numeric casts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/format.h"

namespace quorlane {
namespace {

TEST(CoreErrorTest, DisplayAndDebugForms) {
  struct Case {
    CoreError error;
    const char* display;
    const char* debug;
  };
  // The debug form escapes quotes and newlines inside the message, while the display form from
  // what() keeps them raw.
  const Case cases[] = {
      {CoreError::invalid_config("a"), "invalid config: a", "InvalidConfig(\"a\")"},
      {CoreError::validation("row_count must be greater than 0"), "validation error: row_count must be greater than 0",
       "Validation(\"row_count must be greater than 0\")"},
      {CoreError::io("x"), "io error: x", "Io(\"x\")"},
      {CoreError::serialization("say \"hi\"\n"), "serialization error: say \"hi\"\n",
       "Serialization(\"say \\\"hi\\\"\\n\")"},
      {CoreError::not_implemented("y"), "not implemented: y", "NotImplemented(\"y\")"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(FormatTest, ShortestRoundTripWithoutExponent) {
  struct Case {
    float value;
    const char* text;
  };
  // Each float prints in the fewest digits that read back to the same value, always spelled out in
  // full: 1e-7f becomes 0.0000001, and -0.0f keeps its sign.
  const Case cases[] = {
      {2.0f, "2"},
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {1e-7f, "0.0000001"},
      {1e6f, "1000000"},
      {16777216.0f, "16777216"},
      {0.3f, "0.3"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  EXPECT_EQ(format_f64(0.1), "0.1");
  // Even 1e21 stays in plain digits, 22 of them, rather than switching to exponent form.
  EXPECT_EQ(format_f64(1e21), "1000000000000000000000");
}

TEST(FormatTest, ExactProductsOfCounts) {
  EXPECT_EQ(format_u128(0), "0");
  EXPECT_EQ(format_u128(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
  EXPECT_EQ(format_product(3, 2), "6");
  // (2^62 + 400) * 4 = 2^64 + 1600, which is beyond the 64-bit range, and it is printed exactly
  // instead of as the wrapped 1600.
  EXPECT_EQ(format_product((std::uint64_t{1} << 62) + 400, 4), "18446744073709553216");
  // The largest possible product, (2^64 - 1)^2, still fits in 128 bits, so no product of two
  // 64-bit counts can overflow here.
  EXPECT_EQ(format_product(~std::uint64_t{0}, ~std::uint64_t{0}), "340282366920938463426481119284349108225");
}

// An input of exactly twice, half or a quarter of the expected length reads
// as values of another width; no other length does.
TEST(FormatTest, Float32InputHintAtTheLengthsOfOtherWidths) {
  const std::string must = "; the values must be float32 (4 bytes each): ";
  const std::string twice = must + "this is twice the expected length, as float64 values would be";
  const std::string half = must + "this is half the expected length, as float16 or int16 values would be";
  const std::string quarter =
      must + "this is a quarter of the expected length, as uint8, int8 or bool values would be";
  // huge is (2^64 - 1) * 4, so even huge * 4 fits in 128 bits, and the ratios are tested near the
  // top of the range.
  const unsigned __int128 huge = static_cast<unsigned __int128>(~std::uint64_t{0}) * 4;
  // A hint appears only for given-to-expected ratios of exactly 2, 1/2 and 1/4. Lengths one off, a
  // ratio of 3, equal lengths and pairs containing zero give the empty string.
  const struct {
    unsigned __int128 given;
    unsigned __int128 expected;
    std::string hint;
  } cases[] = {
      {160, 80, twice}, {2, 1, twice},   {huge * 2, huge, twice}, {40, 80, half},      {1, 2, half},
      {huge, huge * 2, half}, {20, 80, quarter}, {1, 4, quarter}, {huge, huge * 4, quarter},
      {0, 0, ""},       {159, 80, ""},   {161, 80, ""},           {240, 80, ""},       {80, 80, ""},
      {1, 0, ""},       {0, 80, ""},     {10, 80, ""},            {21, 80, ""},        {39, 80, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float32_input_hint(c.given, c.expected), c.hint)
        << format_u128(c.given) << " " << format_u128(c.expected);
  }
}

}  // namespace
}  // namespace quorlane

#include <cstdint>

#include "core/numeric.h"

namespace quorlane {
namespace {

// Out-of-range values clamp to the target type's limits, NaN maps to 0, and fractions truncate
// toward zero, so 7.9f becomes 7. The -200.0 case checks a double input; max_ignoring_nan returns
// the non-NaN operand.
TEST(NumericTest, SaturatingCastClampsAndMapsNanToZero) {
  EXPECT_EQ((saturating_cast<std::uint8_t>(300.0f)), 255);
  EXPECT_EQ((saturating_cast<std::uint8_t>(-3.0f)), 0);
  EXPECT_EQ((saturating_cast<std::uint16_t>(std::nanf(""))), 0);
  EXPECT_EQ((saturating_cast<std::int64_t>(1e30f)), INT64_MAX);
  EXPECT_EQ((saturating_cast<std::uint32_t>(7.9f)), 7u);
  EXPECT_EQ((saturating_cast<std::int8_t>(-200.0)), -128);
  EXPECT_EQ(max_ignoring_nan(std::nanf(""), 2.0f), 2.0f);
}

}  // namespace
}  // namespace quorlane
