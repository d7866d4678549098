/*
 * Evaluates linear leaf sides and splits their contribution over features. step_sum is the one f32
 * step shared by linear_side_output and by both running sums in distribute_linear_terms_for_row,
 * so every path rounds alike. The baseline side values feed the path algorithms, and
 * distribute_linear_terms_for_row adds the row-minus-baseline remainder on top.
 */
#include "shap/linear_terms.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorlane {
namespace {

// One pair's step in the f32 running sum over `values`: the sum moves from
// `sum` to sum + coefficient * x, or stays for a pair that adds nothing.
inline float step_sum(float sum, float coefficient, std::size_t index, std::span<const float> values) noexcept {
  if (index >= values.size()) return sum;
  const float x = values[index];
  if (std::isnan(x)) return sum;
  return sum + coefficient * x;
}

}  // namespace

float linear_side_output(const LinearLeaf& leaf, std::span<const float> values, float weight) noexcept {
  float sum = leaf.intercept;
  // Pairs past the shorter of the two vectors are ignored.
  const std::size_t pairs = std::min(leaf.coefficients.size(), leaf.feature_indices.size());
  for (std::size_t i = 0; i < pairs; ++i) sum = step_sum(sum, leaf.coefficients[i], leaf.feature_indices[i], values);
  // The weight multiplies the finished f32 sum once. For example, intercept 0.5 plus 2 × 1.5 gives
  // 3.5, and a weight of 0.1 gives about 0.35.
  return sum * weight;
}

double side_value_at_baseline(const TrainedStump& stump, const LeafValue& side,
                              std::span<const float> baseline) noexcept {
  if (const LinearLeaf* linear = side.as_linear()) {
    return static_cast<double>(linear_side_output(*linear, baseline, stump.weight));
  }
  return static_cast<double>(*side.as_constant());
}

float side_output(const TrainedStump& stump, const LeafValue& side, std::span<const float> raw_row) noexcept {
  if (const LinearLeaf* linear = side.as_linear()) return linear_side_output(*linear, raw_row, stump.weight);
  return *side.as_constant();
}

void distribute_linear_terms_for_row(const StumpForest& forest, std::span<const float> row,
                                     std::span<const float> raw_row, std::span<const float> baseline,
                                     const BinningContext* context, std::span<double> phi) {
  // Each tree is a chain of linked stumps, followed from its root until kNoNode.
  for (const StumpForest::Tree& tree : forest.trees()) {
    std::uint32_t position = tree.root;
    while (position != StumpForest::kNoNode) {
      const StumpForest::Node& node = forest.node(position);
      const TrainedStump& stump = *node.stump;
      // The split test reads `row`, which may hold bin numbers, while the coefficients below read
      // `raw_row`.
      const float x = stump.feature_index < row.size() ? row[stump.feature_index]
                                                        : std::numeric_limits<float>::quiet_NaN();
      const bool left = stump_goes_left(stump, x, context);
      // Only a linear side on the taken branch adds terms, and a constant side adds none here.
      if (const LinearLeaf* linear = (left ? stump.left_value : stump.right_value).as_linear()) {
        const double weight = static_cast<double>(stump.weight);
        float on_row = linear->intercept;
        float on_baseline = linear->intercept;
        const std::size_t pairs = std::min(linear->coefficients.size(), linear->feature_indices.size());
        for (std::size_t i = 0; i < pairs; ++i) {
          const std::size_t j = linear->feature_indices[i];
          // Both sums start at the intercept, so it cancels. For example, coefficient 2 with raw x
          // = 3 and baseline 1 moves the row sum by 6 and the baseline sum by 2. phi[j] then gains
          // 4 × weight.
          const float row_before = on_row;
          const float baseline_before = on_baseline;
          on_row = step_sum(on_row, linear->coefficients[i], j, raw_row);
          on_baseline = step_sum(on_baseline, linear->coefficients[i], j, baseline);
          // Both sums have already stepped, so the later pairs' steps stay the same even when this
          // feature gets no share.
          if (j >= phi.size()) continue;
          const double row_step = static_cast<double>(on_row) - static_cast<double>(row_before);
          const double baseline_step = static_cast<double>(on_baseline) - static_cast<double>(baseline_before);
          phi[j] += (row_step - baseline_step) * weight;
        }
      }
      position = node.child[left ? 0 : 1];
    }
  }
}

void distribute_linear_terms_for_row(const TrainedModel& model, std::span<const float> row,
                                     std::span<const float> baseline, const BinningContext* context,
                                     std::span<double> phi) {
  // The stumps are linked anew on every call; the StumpForest overload reuses one linking.
  const StumpForest forest(model.stumps);
  distribute_linear_terms_for_row(forest, row, baseline, context, phi);
}

}  // namespace quorlane
