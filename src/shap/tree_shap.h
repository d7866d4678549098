// Path-dependent TreeSHAP of one single-output model: one value per model
// feature for every row, plus the model's expected output. All arithmetic
// is f64; results are rounded to f32.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/loop_interrupt.h"
#include "model/trained_model.h"
#include "shap/binning_context.h"
#include "shap/path.h"
#include "shap/std_tree.h"

namespace quorlane {

struct ShapExplanationBatch {
  std::vector<std::vector<float>> values;  // one vector of feature_count values per row, in row order
  float expected_value = 0.0f;
};

// The path copies of one walk: one slot per tree level, each with room for
// the whole unique path, so that a walk allocates nothing per node.
class PathArena {
 public:
  // One slot per level and one more, so that the two leaves below a split
  // at the deepest split level can be built side by side.
  explicit PathArena(std::size_t depth) : stride_(depth + 2), elements_((depth + 2) * stride_) {}

  PathElement* root() noexcept { return elements_.data(); }
  std::size_t stride() const noexcept { return stride_; }

 private:
  std::size_t stride_;
  std::vector<PathElement> elements_;
};

// Adds the row's TreeSHAP values of every tree, in order, into phi (one
// entry per model feature; split features outside phi get nothing).
// strict_thresholds is true exactly when a context gave the thresholds.
// The arena must come from the forest's depth. Every node entered ticks
// `countdown`; the form without one looks at the calling thread's check.
void tree_shap_row(const StdForest& forest, std::span<const float> row, bool strict_thresholds,
                   std::span<double> phi, PathArena& arena, InterruptCountdown& countdown);
void tree_shap_row(const StdForest& forest, std::span<const float> row, bool strict_thresholds,
                   std::span<double> phi, PathArena& arena);

// Refuses, under a context, a stump whose feature_index is not below the
// model's feature_count (ShapError::Runtime "stump feature_index {} exceeds
// model feature_count {}"): the context's per-feature vectors hold exactly
// feature_count entries.
void check_stump_features_for_context(const TrainedModel& model, const BinningContext* context);

// TreeSHAP values of every row, linear-leaf terms added, each row checked
// for additivity. Rows are checked first (validate_rows). The weights of
// stumps without a linear side must lie within FLT_EPSILON of 1
// (scale_model_by_tree_weight).
// Split tests read `rows`, linear sides `raw_rows` (row for row the same
// length; see explain_prepared_model).
ShapExplanationBatch explain_rows_tree_shap(const TrainedModel& model, std::span<const std::vector<float>> rows,
                                            const BinningContext* context,
                                            std::span<const std::vector<float>> raw_rows);
inline ShapExplanationBatch explain_rows_tree_shap(const TrainedModel& model,
                                                   std::span<const std::vector<float>> rows,
                                                   const BinningContext* context) {
  return explain_rows_tree_shap(model, rows, context, rows);
}

}  // namespace quorlane
