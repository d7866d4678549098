/*
 * Turns an artifact's SHAP values into one global ranking of its features. The artifact is loaded,
 * each of its output models explains the same rows, and the absolute values are summed per feature
 * name. Each sum is then divided into a mean and the list is ranked. The two public entry points
 * differ only in whether a binning context reaches explain_rows_from_model.
 */
#include "shap/importance.h"

#include <algorithm>
#include <cmath>

#include "shap/artifact_context.h"
#include "shap/explain.h"

namespace quorlane {

std::vector<FeatureImportance> global_importance_helper(ByteSpan artifact_bytes, ShapRows rows,
                                                        const BinningContext* context) {
  ArtifactShapContext loaded = load_artifact_context(artifact_bytes);
  const std::size_t features = loaded.feature_names.size();
  // The sums stay f32 and grow in model order, then row order, so that order fixes their rounding.
  std::vector<float> sums(features, 0.0f);
  for (const TrainedModel& model : loaded.models) {
    const ShapExplanationBatch batch = explain_rows_from_model(model, rows, context);
    for (const std::vector<float>& values : batch.values) {
      // The loader guarantees one value per name; min() keeps a broken
      // invariant from reading past either vector.
      const std::size_t count = std::min(features, values.size());
      for (std::size_t f = 0; f < count; ++f) sums[f] += std::fabs(values[f]);
    }
  }
  // For example, 3 rows and 2 output models give a divisor of 6.
  const float divisor = static_cast<float>(rows.size()) * static_cast<float>(loaded.models.size());
  std::vector<FeatureImportance> importances;
  importances.reserve(features);
  for (std::size_t f = 0; f < features; ++f) {
    // The names are moved out of `loaded`, which is not read again after this loop.
    importances.emplace_back(std::move(loaded.feature_names[f]), sums[f] / divisor);
  }
  // std::string compares bytes as unsigned char, so names sort in byte order.
  std::stable_sort(importances.begin(), importances.end(), [](const FeatureImportance& a, const FeatureImportance& b) {
    // A larger importance sorts first.
    if (a.second > b.second) return true;
    if (a.second < b.second) return false;
    return a.first < b.first;
  });
  return importances;
}

std::vector<FeatureImportance> global_importance_from_artifact_bytes(ByteSpan artifact_bytes, ShapRows rows) {
  return global_importance_helper(artifact_bytes, rows, nullptr);
}

std::vector<FeatureImportance> global_importance_from_artifact_bytes_with_binning(ByteSpan artifact_bytes,
                                                                                  ShapRows rows,
                                                                                  const BinningContext& context) {
  return global_importance_helper(artifact_bytes, rows, &context);
}

}  // namespace quorlane
