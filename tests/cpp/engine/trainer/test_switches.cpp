/*
 * Tests the environment helpers: boolean toggles, the non-negative f32 parser, the ordered reader
 * of split overrides and the Unicode white-space trimmer. A toggle turns on for the words 1, on,
 * yes and true after trimming and case folding, and stays off for other text, for unset variables
 * and for bytes that are not valid UTF-8. The number parser reads empty, unset or undecodable text
 * as zero. It rejects text in two ways, each with its own message: text that is not a decimal
 * float, and a parsed value that is negative, infinite, NaN or too large for f32. Each test sets
 * its variables through a ScopedEnv.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/trainer/capture_error.h"
#include "engine/trainer/scoped_env.h"
#include "engine/trainer/switches.h"

namespace quorlane {
namespace {

using testing::capture_engine_error;
using testing::ScopedEnv;

// A real toggle name, so the generic reader and the dedicated
// experiment_force_manual_policy_enabled accessor are checked against the same variable.
constexpr const char* kToggle = "QUORLANE_EXPERIMENT_FORCE_MANUAL_POLICY";

TEST(EnvToggleTest, TrimmedCaseFoldedWordsTurnOn) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only whole words match. Inner space, trailing digits and abbreviations such as 'y' keep the
  // toggle off, while letter case and surrounding white space do not matter. Blank text is off.
  const Case cases[] = {
      {"1", true},        {"on", true},          {"yes", true},      {"true", true},
      {" TRUE ", true},   {" Yes ", true},         {"\tOn\n", true},   {"\xE3\x80\x80true\xC2\xA0", true},
      {"2", false},       {"true1", false},      {"", false},        {"   ", false},
      {"0", false},       {"y", false},          {"enabled", false}, {"t rue", false},
      {"off", false},     {"\xEF\xBC\xB4RUE", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set(kToggle, c.value);
    EXPECT_EQ(env_toggle_enabled(kToggle), c.on) << "value '" << c.value << "'";
    EXPECT_EQ(experiment_force_manual_policy_enabled(), c.on) << "value '" << c.value << "'";
  }
}

TEST(EnvToggleTest, UnsetOrUndecodableIsOff) {
  ScopedEnv env;
  env.unset(kToggle);
  EXPECT_FALSE(env_toggle_enabled(kToggle));
  // "1" followed by a stray continuation byte is not UTF-8.
  env.set(kToggle, "1\x80");
  EXPECT_FALSE(env_toggle_enabled(kToggle));
  // The leaf-refinement accessor follows the same trimming, folding and decoding rules for its own
  // variable.
  env.set(kEnvEnableLeafRefinement, " ON ");
  EXPECT_TRUE(experiment_leaf_refinement_enabled());
  env.set(kEnvEnableLeafRefinement, "\xC0\xB1");  // overlong encoding of "1"
  EXPECT_FALSE(experiment_leaf_refinement_enabled());
}

// Nothing is cached: changing the value between calls flips the result, so a change made after
// start-up is seen on the next call.
TEST(EnvToggleTest, ReadsTheEnvironmentOnEveryCall) {
  ScopedEnv env;
  env.set(kToggle, "yes");
  EXPECT_TRUE(env_toggle_enabled(kToggle));
  env.set(kToggle, "no");
  EXPECT_FALSE(env_toggle_enabled(kToggle));
}

TEST(EnvNumberTest, AcceptedTexts) {
  const float one_ulp_above_one = std::nextafter(1.0f, 2.0f);
  struct Case {
    const char* value;
    float expected;
  };
  // Empty or blank text reads as 0 instead of failing. A sign, a leading or trailing point, an
  // exponent and leading zeros are accepted. Rounding goes straight to the nearest f32 with ties
  // to even: 16777217 lies halfway between 16777216 and 16777218 and becomes 16777216, and
  // 16777219 lies halfway between 16777218 and 16777220 and becomes 16777220. Underflow gives
  // zero, while subnormals are kept.
  const Case cases[] = {
      {"", 0.0f},
      {"   ", 0.0f},
      {"1e-3", 0.001f},
      {" 0.5 ", 0.5f},
      {"\t0.5\xE2\x80\xA8", 0.5f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"+2", 2.0f},
      {"1E+2", 100.0f},
      {"0.1", 0.1f},
      {"007", 7.0f},
      {"1e-40", 1e-40f},  // subnormal, kept
      {"1e-50", 0.0f},    // below the smallest subnormal
      {"-1e-50", -0.0f},  // underflows to -0.0, which passes
      {"16777217", 16777216.0f},  // halfway: ties to even
      {"16777219", 16777220.0f},
      // Just above the midpoint between 1 and the next f32; rounding through
      // f64 first would land on the midpoint and then on 1.0.
      {"1.00000005960464477539062500000001", one_ulp_above_one},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set(kEnvSplitL2, c.value);
    // Seeded with -1 so that a parse which never assigns shows up as a mismatch.
    float got = -1.0f;
    const auto error = capture_engine_error([&] { got = parse_nonnegative_env_f32(kEnvSplitL2); });
    // gtest evaluates the streamed message only when the assertion fails, and then error holds a
    // value, so error->what() is reached only in that case.
    ASSERT_FALSE(error) << "value '" << c.value << "': " << error->what();
    EXPECT_EQ(got, c.expected) << "value '" << c.value << "'";
  }
}

// Negative zero passes the >= 0 range check and keeps its sign bit instead of being turned into
// +0.
TEST(EnvNumberTest, NegativeZeroIsKept) {
  ScopedEnv env;
  env.set(kEnvSplitL1, "-0");
  const float got = parse_nonnegative_env_f32(kEnvSplitL1);
  EXPECT_EQ(got, 0.0f);
  EXPECT_TRUE(std::signbit(got));
}

// Text that is not valid UTF-8 is treated like an unset variable and reads as 0 instead of raising
// an error.
TEST(EnvNumberTest, UnsetOrUndecodableIsZero) {
  ScopedEnv env;
  env.unset(kEnvSplitL1);
  EXPECT_EQ(parse_nonnegative_env_f32(kEnvSplitL1), 0.0f);
  env.set(kEnvSplitL1, "0.5\xFF");
  EXPECT_EQ(parse_nonnegative_env_f32(kEnvSplitL1), 0.0f);
}

TEST(EnvNumberTest, RefusedTextsAndTheirMessages) {
  const std::string parse_message = std::string(kEnvSplitL1) + " must be a finite, non-negative f32 value";
  const std::string range_message = std::string(kEnvSplitL1) + " must be finite and >= 0";
  struct Case {
    const char* value;
    bool parse_failure;
  };
  // parse_failure marks text that is not a plain decimal float, such as hex, separators, doubled
  // signs, nan payloads and suffixes, and it gets the f32-value message. The rest parse but fail
  // the range check, including 1e50, which overflows f32, and they get the 'finite and >= 0'
  // message.
  const Case cases[] = {
      {"abc", true},       {"1,5", true},    {"0x10", true},     {".", true},       {"1e", true},
      {"1e+", true},       {"1 5", true},    {"--1", true},      {"+-1", true},     {"nan(1)", true},
      {"infx", true},      {"5..", true},    {"e5", true},       {"+", true},       {"1_000", true},
      {"\xD9\xA1", true},  {"in f", true},   {"0.5f", true},
      {"-0.1", false},     {"-1", false},    {"inf", false},     {"NaN", false},    {"-infinity", false},
      {"INFINITY", false}, {"+nan", false},  {"1e50", false}
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set(kEnvSplitL1, c.value);
    const auto error = capture_engine_error([&] { parse_nonnegative_env_f32(kEnvSplitL1); });
    ASSERT_TRUE(error) << "value '" << c.value << "'";
    EXPECT_EQ(error->kind(), EngineError::Kind::InvalidConfig);
    EXPECT_EQ(error->message(), c.parse_failure ? parse_message : range_message) << "value '" << c.value << "'";
  }
}

// The overrides are read L2, then L1, then the minimum child hessian, and the first bad value
// throws. With L2 bad, L1's range error is never reported. Once L2 is fixed, L1's range error
// hides the bad hessian.
TEST(EnvNumberTest, SplitOverridesReadInOrderAndStopAtTheFirstFault) {
  ScopedEnv env;
  testing::clear_experiment_env(env);
  env.set(kEnvSplitL2, "abc");
  env.set(kEnvSplitL1, "-1");
  auto error = capture_engine_error([] { read_split_env_overrides(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "QUORLANE_EXPERIMENT_SPLIT_L2 must be a finite, non-negative f32 value");

  env.set(kEnvSplitL2, "0.25");
  env.set(kEnvMinChildHess, "zzz");
  error = capture_engine_error([] { read_split_env_overrides(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "QUORLANE_EXPERIMENT_SPLIT_L1 must be finite and >= 0");

  env.set(kEnvSplitL1, "0.5");
  env.set(kEnvMinChildHess, "2");
  env.set(kEnvSplitMinLeafMagnitude, "0.01");
  const SplitEnvOverrides got = read_split_env_overrides();
  EXPECT_EQ(got.lambda_l2, 0.25f);
  EXPECT_EQ(got.lambda_l1, 0.5f);
  EXPECT_EQ(got.min_child_hessian, 2.0f);
  EXPECT_EQ(got.min_abs_leaf_value, 0.01f);
}

TEST(EnvTrimTest, OnlyUnicodeWhiteSpaceIsRemoved) {
  // The escaped leading and trailing sequences are stripped together with the ASCII spaces next to
  // them, but the space between a and b stays.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85 a b \xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space stays
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n"), "");
}

}  // namespace
}  // namespace quorlane
