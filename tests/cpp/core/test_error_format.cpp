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
  EXPECT_EQ(format_f64(1e21), "1000000000000000000000");
}

TEST(FormatTest, ExactProductsOfCounts) {
  EXPECT_EQ(format_u128(0), "0");
  EXPECT_EQ(format_u128(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
  EXPECT_EQ(format_product(3, 2), "6");
  EXPECT_EQ(format_product((std::uint64_t{1} << 62) + 400, 4), "18446744073709553216");
  EXPECT_EQ(format_product(~std::uint64_t{0}, ~std::uint64_t{0}), "340282366920938463426481119284349108225");
}

// Only an input of exactly twice the expected length reads as float64 data.
TEST(FormatTest, Float64InputHintOnlyAtTwiceTheLength) {
  const std::string hint =
      "; the values must be float32 (4 bytes each): this is twice the expected length, as float64 values would be";
  EXPECT_EQ(float64_input_hint(160, 80), hint);
  EXPECT_EQ(float64_input_hint(2, 1), hint);
  const unsigned __int128 huge = static_cast<unsigned __int128>(~std::uint64_t{0}) * 4;
  EXPECT_EQ(float64_input_hint(huge * 2, huge), hint);
  for (const auto& [given, expected] : {std::pair{0, 0}, std::pair{159, 80}, std::pair{161, 80}, std::pair{240, 80},
                                        std::pair{40, 80}, std::pair{80, 80}, std::pair{1, 0}}) {
    EXPECT_EQ(float64_input_hint(given, expected), "") << given << " " << expected;
  }
}

}  // namespace
}  // namespace quorlane

#include <cstdint>

#include "core/numeric.h"

namespace quorlane {
namespace {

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
