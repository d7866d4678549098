/*
 * Explains rows by handing explain_prepared_model a callback that chooses the algorithm for the
 * model it receives: exact Shapley values when exact_shap_within_budget accepts that model's path
 * costs, TreeSHAP otherwise.
 */
#include "shap/explain.h"

#include <algorithm>

#include "shap/brute_force.h"
#include "shap/model_preparation.h"
#include "shap/path_choice.h"

namespace quorlane {

std::size_t distinct_split_feature_count(const TrainedModel& model) {
  std::vector<std::uint32_t> features;
  features.reserve(model.stumps.size());
  for (const TrainedStump& stump : model.stumps) features.push_back(stump.feature_index);
  std::sort(features.begin(), features.end());
  // Sorted, std::unique gathers distinct indices at the front, so the distance to its end is their
  // count: features 3, 1, 3 give 2; no stumps give 0.
  return static_cast<std::size_t>(std::unique(features.begin(), features.end()) - features.begin());
}

ShapExplanationBatch explain_rows_from_model(const TrainedModel& model, std::span<const std::vector<float>> rows,
                                             const BinningContext* context) {
  return explain_prepared_model(model, rows, context,
                                [](const TrainedModel& m, std::span<const std::vector<float>> r, const BinningContext* c,
                                   std::span<const std::vector<float>> raw) {
                                  // The choice reads m, the model passed in, not `model`.
                                  if (exact_shap_within_budget(count_shap_path_costs(m))) {
                                    return explain_rows_brute_force(m, r, c, raw);
                                  }
                                  return explain_rows_tree_shap(m, r, c, raw);
                                });
}

}  // namespace quorlane
