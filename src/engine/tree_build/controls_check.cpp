#include "engine/tree_build/controls_check.h"

#include <cmath>

#include "model/error.h"

namespace quorlane {
namespace {

// -0.0 passes, NaN and infinities fail.
bool is_finite_nonnegative(float v) { return std::isfinite(v) && v >= 0.0f; }
// (0, 1]; NaN fails.
bool is_in_unit_interval(float v) { return v > 0.0f && v <= 1.0f; }

}  // namespace

void validate_iteration_controls(const IterationControls& c) {
  const auto fail = [](const char* message) { throw EngineError::invalid_config(message); };
  if (c.rounds == 0) fail("rounds must be greater than 0");
  validate_min_split_gain(c.min_split_gain);
  if (c.min_rows_per_leaf == 0) fail("min_rows_per_leaf must be greater than 0");
  if (!is_finite_nonnegative(c.min_abs_leaf_value)) fail("min_abs_leaf_value must be finite and >= 0");
  if (!(std::isfinite(c.max_abs_leaf_value) && c.max_abs_leaf_value > 0.0f)) {
    fail("max_abs_leaf_value must be finite and > 0");
  }
  if (c.min_abs_leaf_value > c.max_abs_leaf_value) fail("min_abs_leaf_value cannot exceed max_abs_leaf_value");
  if (!is_finite_nonnegative(c.min_loss_improvement)) fail("min_loss_improvement must be finite and >= 0");
  if (!is_in_unit_interval(c.row_subsample)) fail("row_subsample must be in (0.0, 1.0]");
  if (!is_in_unit_interval(c.col_subsample)) fail("col_subsample must be in (0.0, 1.0]");
  if (c.early_stopping_rounds && *c.early_stopping_rounds == 0) fail("early_stopping_rounds must be greater than 0");
  if (!is_finite_nonnegative(c.min_validation_improvement)) {
    fail("min_validation_improvement must be finite and >= 0");
  }
}

}  // namespace quorlane
