/*
 * Checks every field of an IterationControls, including those that IterationControls::create does
 * not take. It throws EngineError::invalid_config for the first check that fails. The first seven
 * checks and their messages repeat create's.
 */
#include "engine/tree_build/controls_check.h"

#include <cmath>

#include "core/training_parameters.h"
#include "model/error.h"

namespace quorlane {

void validate_iteration_controls(const IterationControls& c) {
  namespace check = parameter_checks;
  // The lambda throws, so the first failing check ends the call and the later checks never run.
  const auto fail = [](const char* message) { throw EngineError::invalid_config(message); };
  if (c.rounds == 0) fail("rounds must be greater than 0");
  require_config(check::min_split_gain, c.min_split_gain);
  if (c.min_rows_per_leaf == 0) fail("min_rows_per_leaf must be greater than 0");
  if (!limit_is_finite_nonnegative(c.min_abs_leaf_value)) fail("min_abs_leaf_value must be finite and >= 0");
  // Negated as a whole, so NaN, infinities, 0 and -0 all fail.
  if (!(std::isfinite(c.max_abs_leaf_value) && c.max_abs_leaf_value > 0.0f)) {
    fail("max_abs_leaf_value must be finite and > 0");
  }
  if (c.min_abs_leaf_value > c.max_abs_leaf_value) fail("min_abs_leaf_value cannot exceed max_abs_leaf_value");
  if (!limit_is_finite_nonnegative(c.min_loss_improvement)) fail("min_loss_improvement must be finite and >= 0");
  require_config(check::row_subsample, c.row_subsample);
  require_config(check::col_subsample, c.col_subsample);
  // The parameter's range; the controls name the failure their own way.
  if (!check::early_stopping_rounds.valid(c.early_stopping_rounds)) fail("early_stopping_rounds must be greater than 0");
  require_config(check::min_validation_improvement, c.min_validation_improvement);
}

}  // namespace quorlane
