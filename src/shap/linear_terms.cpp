#include "shap/linear_terms.h"

#include <algorithm>
#include <limits>

namespace quorlane {

double side_value_at_baseline(const LeafValue& side, std::span<const float> baseline) noexcept {
  const LinearLeaf* linear = side.as_linear();
  if (linear == nullptr) return static_cast<double>(*side.as_constant());
  double value = static_cast<double>(linear->intercept);
  const std::size_t pairs = std::min(linear->coefficients.size(), linear->feature_indices.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::size_t index = linear->feature_indices[i];
    if (index >= baseline.size()) continue;
    value += static_cast<double>(baseline[index]) * static_cast<double>(linear->coefficients[i]);
  }
  return value;
}

void distribute_linear_terms_for_row(const StumpForest& forest, std::span<const float> row,
                                     std::span<const float> raw_row, std::span<const float> baseline,
                                     const BinningContext* context, std::span<double> phi) {
  for (const StumpForest::Tree& tree : forest.trees()) {
    std::uint32_t position = tree.root;
    while (position != StumpForest::kNoNode) {
      const StumpForest::Node& node = forest.node(position);
      const TrainedStump& stump = *node.stump;
      const float x = stump.feature_index < row.size() ? row[stump.feature_index]
                                                        : std::numeric_limits<float>::quiet_NaN();
      const bool left = stump_goes_left(stump, x, context);
      if (const LinearLeaf* linear = (left ? stump.left_value : stump.right_value).as_linear()) {
        const std::size_t pairs = std::min(linear->coefficients.size(), linear->feature_indices.size());
        for (std::size_t i = 0; i < pairs; ++i) {
          const std::size_t j = linear->feature_indices[i];
          if (j >= phi.size()) continue;
          const double xj = j < raw_row.size() ? static_cast<double>(raw_row[j]) : 0.0;
          const double bj = j < baseline.size() ? static_cast<double>(baseline[j]) : 0.0;
          phi[j] += static_cast<double>(linear->coefficients[i]) * (xj - bj);
        }
      }
      position = node.child[left ? 0 : 1];
    }
  }
}

void distribute_linear_terms_for_row(const TrainedModel& model, std::span<const float> row,
                                     std::span<const float> baseline, const BinningContext* context,
                                     std::span<double> phi) {
  const StumpForest forest(model.stumps);
  distribute_linear_terms_for_row(forest, row, baseline, context, phi);
}

}  // namespace quorlane
