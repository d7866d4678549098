// The limits of one fit: rounds, the per-tree thresholds that tree growth
// enforces, the loss-improvement stop, subsampling and early stopping.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>

namespace quorlane {

struct IterationControls {
  std::size_t rounds = 1;                // > 0
  std::size_t min_rows_per_leaf = 1;     // > 0
  std::size_t loss_improvement_patience = 0;
  float min_split_gain = 0.0f;           // finite, >= 0
  float min_abs_leaf_value = 0.0f;       // finite, >= 0
  float max_abs_leaf_value = 1000000.0f; // finite, > 0, >= min_abs_leaf_value
  float min_loss_improvement = 0.0f;     // finite, >= 0
  float row_subsample = 1.0f;            // in (0, 1]
  float col_subsample = 1.0f;            // in (0, 1]
  std::optional<std::size_t> early_stopping_rounds;  // > 0 when present
  float min_validation_improvement = 0.0f;           // finite, >= 0
  std::optional<std::size_t> max_leaves;             // >= 2 when present

  // The validated constructor: stores the seven limits as given, subsampling
  // at 1.0, no early stopping, no leaf budget. Throws
  // EngineError::InvalidConfig for the first failing limit, checked in the
  // order rounds, min_split_gain, min_rows_per_leaf, min_abs_leaf_value,
  // max_abs_leaf_value, min <= max, min_loss_improvement.
  static IterationControls create(std::size_t rounds, std::size_t min_rows_per_leaf,
                                  std::size_t loss_improvement_patience, float min_split_gain,
                                  float min_abs_leaf_value, float max_abs_leaf_value, float min_loss_improvement);

  bool operator==(const IterationControls&) const = default;
};

// Leaf-magnitude bounds that every training fit receives.
inline constexpr float kTrainingMinAbsLeafValue = 0.0f;
inline constexpr float kTrainingMaxAbsLeafValue = 1000000.0f;

// -0.0 passes, NaN and infinities fail: the limits of the controls' own.
inline bool limit_is_finite_nonnegative(float v) { return std::isfinite(v) && v >= 0.0f; }

}  // namespace quorlane
