/*
 * Builds the copy of a model that explanation walks read, with each constant side multiplied by
 * its stump's weight, and reports whether any stump's weight calls for that copy.
 */
#include "shap/tree_weights.h"

#include <algorithm>
#include <cmath>

namespace quorlane {

bool model_needs_weight_rescale(std::span<const TrainedStump> stumps) noexcept {
  return std::any_of(stumps.begin(), stumps.end(), [](const TrainedStump& s) { return weight_needs_section(s.weight); });
}

TrainedModel scale_model_by_tree_weight(const TrainedModel& model) {
  TrainedModel scaled = model;
  for (TrainedStump& stump : scaled.stumps) {
    // Written as "unless within epsilon", so a NaN weight is folded in too.
    constexpr float kF32Epsilon = 1.1920929e-7f;
    if (std::fabs(stump.weight - 1.0f) <= kF32Epsilon) continue;
    bool linear = false;
    for (LeafValue* side : {&stump.left_value, &stump.right_value}) {
      if (side->is_linear()) {
        linear = true;
      } else {
        *side = LeafValue::constant(*side->as_constant() * stump.weight);
      }
    }
    // Example: weight 0.5 with constant sides 2 and -4 gives sides 1 and -2 and weight 1, so every
    // walk still yields 1 or -2.
    if (!linear) stump.weight = 1.0f;
  }
  return scaled;
}

}  // namespace quorlane
