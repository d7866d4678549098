// The check the boosting loops run on their iteration controls before the
// first round.
#pragma once

#include "engine/tree_build/controls.h"

namespace quorlane {

// Throws EngineError::invalid_config with the first failed check, in the
// order: rounds, min_split_gain, min_rows_per_leaf, min_abs_leaf_value,
// max_abs_leaf_value, min <= max, min_loss_improvement, row_subsample,
// col_subsample, early_stopping_rounds, min_validation_improvement.
// max_leaves is checked where the controls are built.
void validate_iteration_controls(const IterationControls& controls);

}  // namespace quorlane
