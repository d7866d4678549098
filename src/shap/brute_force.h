// Exact Shapley values for models whose stumps use at most 25 distinct split
// features.
//
// The value of a subset S of the split features is the model's expected
// output when the features of S follow the row and the others are averaged
// by row counts; each feature's SHAP value is its Shapley value over all
// 2^d subsets. Subset values are f32, the Shapley sums f64, results f32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/trained_model.h"
#include "shap/binning_context.h"
#include "shap/stump_forest.h"
#include "shap/tree_shap.h"

namespace quorlane {

inline constexpr std::size_t kExactShapMaxFeatures = 25;

// The index of one model. Subsets are masks: bit i set means feature
// split_features[i] follows the row.
struct ModelStructure {
  struct FeatureSlot {
    std::uint8_t present = 0;
    std::uint8_t position = 0;  // index in split_features
  };

  StumpForest forest;                        // stumps by node id and the trees, ascending
  std::vector<std::uint32_t> split_features;  // ascending, distinct, at most 25
  std::vector<FeatureSlot> feature_slots;     // one per model feature
};

// Fails with ShapError::Runtime "stump feature_index {} exceeds model
// feature_count {}" for the first stump (stored order) outside the model, and
// "exact SHAP supports at most 25 distinct split features per model (found {})".
// The model must outlive the structure.
ModelStructure build_model_structure(const TrainedModel& model);

// The expected output of the subtree at forest position `position` (kNoNode:
// 0) for subset `mask`: a split whose feature is in the subset adds the
// side the row takes plus that child's value; any other split gives
// (C + L) * p + (D + R) * (1 - p), p = left count / (right count + left
// count) in f32 (0.5 when that sum is not above 0), left child first. Side
// values are f32 (a linear side: its f32 output at the baseline).
// Fails with ShapError::Runtime "split feature_index {} exceeds row feature
// length {}".
float expected_subtree(const ModelStructure& structure, std::uint32_t position, std::span<const float> row,
                       std::uint64_t mask, std::span<const float> baseline, const BinningContext* context);

// v(mask) = base_score, then + each tree's expected_subtree at its root in
// ascending tree order, in f32.
float subset_value(const ModelStructure& structure, float base_score, std::span<const float> row, std::uint64_t mask,
                   std::span<const float> baseline, const BinningContext* context);

// Exact Shapley values of every row (rows already accepted by
// validate_rows), linear-leaf terms added, each row checked for drift of its
// empty-subset value and for additivity. The expected value is v(0). Split
// tests read `rows`, linear sides `raw_rows` (see explain_prepared_model).
ShapExplanationBatch explain_rows_brute_force(const TrainedModel& model, std::span<const std::vector<float>> rows,
                                              const BinningContext* context,
                                              std::span<const std::vector<float>> raw_rows);
inline ShapExplanationBatch explain_rows_brute_force(const TrainedModel& model,
                                                     std::span<const std::vector<float>> rows,
                                                     const BinningContext* context) {
  return explain_rows_brute_force(model, rows, context, rows);
}

}  // namespace quorlane
