/*
 * Tests validate_iteration_controls on a default IterationControls changed by each case's lambda.
 * A null message means the controls must pass; otherwise an InvalidConfig EngineError with exactly
 * that message must be thrown.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "engine/tree_build/controls_check.h"
#include "model/error.h"

namespace quorlane {
namespace {

TEST(ValidateIterationControlsTest, FirstFailureInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::function<void(IterationControls&)> change;
    const char* message;  // nullptr: passes
  };
  // The second case shows -0.0f gain and a row_subsample of exactly 1.0 pass, the range being
  // closed at 1. Pairing rounds 0 with a negative gain shows rounds is checked before the gain.
  const Case cases[] = {
      {[](auto&) {}, nullptr},
      {[](auto& c) { c.min_split_gain = -0.0f; c.row_subsample = 1.0f; }, nullptr},
      {[](auto& c) { c.rounds = 0; c.min_split_gain = -1.0f; }, "rounds must be greater than 0"},
      {[&](auto& c) { c.min_split_gain = nan; }, "min_split_gain must be finite and >= 0"},
      {[](auto& c) { c.min_rows_per_leaf = 0; }, "min_rows_per_leaf must be greater than 0"},
      {[&](auto& c) { c.min_abs_leaf_value = inf; }, "min_abs_leaf_value must be finite and >= 0"},
      {[](auto& c) { c.max_abs_leaf_value = 0.0f; }, "max_abs_leaf_value must be finite and > 0"},
      {[](auto& c) { c.min_abs_leaf_value = 2.0f; c.max_abs_leaf_value = 1.0f; },
       "min_abs_leaf_value cannot exceed max_abs_leaf_value"},
      {[](auto& c) { c.min_loss_improvement = -0.5f; }, "min_loss_improvement must be finite and >= 0"},
      {[](auto& c) { c.row_subsample = 0.0f; }, "row_subsample must be in (0.0, 1.0]"},
      {[&](auto& c) { c.col_subsample = nan; }, "col_subsample must be in (0.0, 1.0]"},
      {[](auto& c) { c.early_stopping_rounds = 0; }, "early_stopping_rounds must be greater than 0"},
      {[&](auto& c) { c.min_validation_improvement = -inf; }, "min_validation_improvement must be finite and >= 0"},
  };
  for (const Case& c : cases) {
    IterationControls controls;
    c.change(controls);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(validate_iteration_controls(controls));
      continue;
    }
    // Reaching ADD_FAILURE means nothing was thrown; it reports the message that was expected. Any
    // other exception type escapes the catch and fails the test.
    try {
      validate_iteration_controls(controls);
      ADD_FAILURE() << c.message;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::InvalidConfig);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace quorlane
