#include "shap/explain.h"

#include <algorithm>

#include "shap/brute_force.h"
#include "shap/tree_weights.h"

namespace quorlane {

std::size_t distinct_split_feature_count(const TrainedModel& model) {
  std::vector<std::uint32_t> features;
  features.reserve(model.stumps.size());
  for (const TrainedStump& stump : model.stumps) features.push_back(stump.feature_index);
  std::sort(features.begin(), features.end());
  return static_cast<std::size_t>(std::unique(features.begin(), features.end()) - features.begin());
}

ShapExplanationBatch explain_rows_from_model(const TrainedModel& model, std::span<const std::vector<float>> rows,
                                             const BinningContext* context) {
  validate_rows(rows, model.feature_count);
  if (context != nullptr) check_binning_context_lengths(*context, model.feature_count);
  if (model_needs_weight_rescale(model.stumps)) {
    return explain_rows_from_model(scale_model_by_tree_weight(model), rows, context);
  }
  if (context != nullptr && context->linear_rank() != nullptr) {
    const std::vector<std::vector<float>> quantised = quantize_rows_for_linear_rank(*context, rows);
    const BinningContext prebinned{BinningContext::Prebinned{}};
    return explain_rows_from_model(model, quantised, &prebinned);
  }
  if (distinct_split_feature_count(model) > kExactShapMaxFeatures) return explain_rows_tree_shap(model, rows, context);
  return explain_rows_brute_force(model, rows, context);
}

}  // namespace quorlane
