// SHAP interaction values of one single-output model: for every row an
// F x F matrix (F = feature_count) whose row i splits feature i's SHAP value
// into its main effect (the diagonal) and one interaction share per other
// feature. Always TreeSHAP, with the conditioned passes of its interaction
// extension; f64 arithmetic, f32 results; no additivity check.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "model/trained_model.h"
#include "shap/binning_context.h"

namespace quorlane {

struct ShapInteractionBatch {
  // One row-major F x F matrix per row: values[r][i * F + j] is, for i != j,
  // the share of feature i's value due to its interaction with feature j,
  // and for i == j feature i's main effect.
  std::vector<std::vector<float>> values;
  float expected_value = 0.0f;
  std::size_t feature_count = 0;  // F
};

// In this order: the row check, the context length check, the weight
// rescale (the whole call then runs on the rescaled copy), linear-rank
// quantising (the split tests then read the quantised rows under Prebinned,
// linear sides the raw rows), the stump feature check under a context, then
// the values row by row.
ShapInteractionBatch explain_interactions_from_model(const TrainedModel& model,
                                                     std::span<const std::vector<float>> rows,
                                                     const BinningContext* context);

}  // namespace quorlane
