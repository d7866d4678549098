/*
 * Tests IterationControls::create, which checks the seven limits it is given and throws an
 * InvalidConfig EngineError naming the first one that fails. One test walks a table of refused
 * argument sets and compares each error's kind and exact message. The other checks that accepted
 * values are stored as given and that the fields create does not take keep neutral defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/trainer/capture_error.h"
#include "engine/tree_build/controls.h"

namespace quorlane {
namespace {

using testing::capture_engine_error;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Every default passes all checks, as the equal-bounds case below shows, so each case sets only
// the fields it means to break.
struct CreateArgs {
  std::size_t rounds = 10;
  std::size_t min_rows = 1;
  std::size_t patience = 0;
  float min_split_gain = 0.0f;
  float min_abs = 0.0f;
  float max_abs = 1000000.0f;
  float min_loss = 0.0f;
};

IterationControls create(const CreateArgs& a) {
  return IterationControls::create(a.rounds, a.min_rows, a.patience, a.min_split_gain, a.min_abs, a.max_abs,
                                   a.min_loss);
}

TEST(IterationControlsTest, RefusedLimitsReportTheFirstFailedCheck) {
  struct Case {
    const char* name;
    CreateArgs args;
    const char* message;
  };
  // Cases that break two fields pin the order of checks: rounds 0 with min_rows 0 reports rounds,
  // a NaN gain with min_rows 0 reports the gain, and NaN for both magnitudes reports the minimum.
  // Any negative gain, however tiny, is refused, and -0.0f counts as zero for the maximum.
  const Case cases[] = {
      {"rounds before rows", {.rounds = 0, .min_rows = 0}, "rounds must be greater than 0"},
      {"gain before rows", {.rounds = 1, .min_rows = 0, .min_split_gain = kNaN}, "min_split_gain must be finite and >= 0"},
      {"negative gain", {.min_split_gain = -1e-30f}, "min_split_gain must be finite and >= 0"},
      {"infinite gain", {.min_split_gain = kInf}, "min_split_gain must be finite and >= 0"},
      {"rows", {.min_rows = 0}, "min_rows_per_leaf must be greater than 0"},
      {"min magnitude", {.min_abs = -0.5f}, "min_abs_leaf_value must be finite and >= 0"},
      {"min magnitude NaN", {.min_abs = kNaN, .max_abs = kNaN}, "min_abs_leaf_value must be finite and >= 0"},
      {"max magnitude zero", {.max_abs = 0.0f}, "max_abs_leaf_value must be finite and > 0"},
      {"max magnitude negative zero", {.max_abs = -0.0f}, "max_abs_leaf_value must be finite and > 0"},
      {"max magnitude inf", {.max_abs = kInf}, "max_abs_leaf_value must be finite and > 0"},
      {"min above max", {.min_abs = 2.0f, .max_abs = 1.0f}, "min_abs_leaf_value cannot exceed max_abs_leaf_value"},
      {"loss improvement", {.min_loss = kNaN}, "min_loss_improvement must be finite and >= 0"},
      {"loss improvement negative", {.min_loss = -1.0f}, "min_loss_improvement must be finite and >= 0"},
  };
  for (const Case& c : cases) {
    // The error must exist before its kind and message are read, hence ASSERT rather than EXPECT.
    const auto error = capture_engine_error([&] { create(c.args); });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), EngineError::Kind::InvalidConfig) << c.name;
    EXPECT_EQ(error->message(), c.message) << c.name;
  }
}

TEST(IterationControlsTest, AcceptedLimitsAreStoredWithNeutralDefaults) {
  // -0.0f passes the >= 0 checks because it compares equal to zero; the signbit checks below show
  // it is stored unchanged, not turned into +0.0f.
  const IterationControls controls = create({.rounds = 7,
                                             .min_rows = 3,
                                             .patience = 2,
                                             .min_split_gain = -0.0f,
                                             .min_abs = -0.0f,
                                             .max_abs = 5.0f,
                                             .min_loss = 0.25f});
  EXPECT_EQ(controls.rounds, 7u);
  EXPECT_EQ(controls.min_rows_per_leaf, 3u);
  EXPECT_EQ(controls.loss_improvement_patience, 2u);
  EXPECT_TRUE(std::signbit(controls.min_split_gain));
  EXPECT_TRUE(std::signbit(controls.min_abs_leaf_value));
  EXPECT_EQ(controls.max_abs_leaf_value, 5.0f);
  EXPECT_EQ(controls.min_loss_improvement, 0.25f);
  EXPECT_EQ(controls.row_subsample, 1.0f);
  EXPECT_EQ(controls.col_subsample, 1.0f);
  EXPECT_FALSE(controls.early_stopping_rounds);
  EXPECT_EQ(controls.min_validation_improvement, 0.0f);
  EXPECT_FALSE(controls.max_leaves);

  // Equal bounds pass.
  EXPECT_FALSE(capture_engine_error([] { create({.min_abs = 3.0f, .max_abs = 3.0f}); }));
}

}  // namespace
}  // namespace quorlane
