/*
 * Builds an IterationControls from the seven per-fit limits, throwing EngineError::invalid_config
 * at the first limit that fails, then fills every other field with a fixed value so the result
 * differs from a default-constructed struct only in those seven limits.
 */
#include "engine/tree_build/controls.h"

#include "core/training_parameters.h"
#include "model/error.h"

namespace quorlane {

IterationControls IterationControls::create(std::size_t rounds, std::size_t min_rows_per_leaf,
                                            std::size_t loss_improvement_patience, float min_split_gain,
                                            float min_abs_leaf_value, float max_abs_leaf_value,
                                            float min_loss_improvement) {
  if (rounds == 0) throw EngineError::invalid_config("rounds must be greater than 0");
  require_config(parameter_checks::min_split_gain, min_split_gain);
  if (min_rows_per_leaf == 0) throw EngineError::invalid_config("min_rows_per_leaf must be greater than 0");
  if (!limit_is_finite_nonnegative(min_abs_leaf_value)) {
    throw EngineError::invalid_config("min_abs_leaf_value must be finite and >= 0");
  }
  // The strict > 0 also rejects 0.0f and -0.0f, which limit_is_finite_nonnegative would let
  // through for the other limits.
  if (!std::isfinite(max_abs_leaf_value) || !(max_abs_leaf_value > 0.0f)) {
    throw EngineError::invalid_config("max_abs_leaf_value must be finite and > 0");
  }
  // Reached only once both bounds are finite, so this compares no NaN; equal bounds, such as 2 and
  // 2, pass.
  if (min_abs_leaf_value > max_abs_leaf_value) {
    throw EngineError::invalid_config("min_abs_leaf_value cannot exceed max_abs_leaf_value");
  }
  if (!limit_is_finite_nonnegative(min_loss_improvement)) {
    throw EngineError::invalid_config("min_loss_improvement must be finite and >= 0");
  }
  IterationControls controls;
  controls.rounds = rounds;
  controls.min_rows_per_leaf = min_rows_per_leaf;
  controls.loss_improvement_patience = loss_improvement_patience;
  controls.min_split_gain = min_split_gain;
  controls.min_abs_leaf_value = min_abs_leaf_value;
  controls.max_abs_leaf_value = max_abs_leaf_value;
  controls.min_loss_improvement = min_loss_improvement;
  // These match the struct's member initializers, so operator== against a default struct depends
  // only on the seven arguments.
  controls.row_subsample = 1.0f;
  controls.col_subsample = 1.0f;
  controls.early_stopping_rounds = std::nullopt;
  controls.min_validation_improvement = 0.0f;
  controls.max_leaves = std::nullopt;
  return controls;
}

}  // namespace quorlane
