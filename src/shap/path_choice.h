// The choice between exact Shapley values and TreeSHAP for one model.
//
// Both give the same values up to f32 rounding wherever each split's two row
// counts add up to the count of the side leading to it, as in every trained
// model. The exact method enumerates subsets of the split features, so its
// cost doubles with each feature a tree splits on and with each feature of
// the model; TreeSHAP grows with the trees' size and depth only. The exact
// method is chosen only while its counted cost per row stays within a fixed
// budget: four times TreeSHAP's, plus an allowance that keeps small models,
// where either costs microseconds, on the exact method.
#pragma once

#include "model/trained_model.h"

namespace quorlane {

// Counted cost of explaining one row, in steps of about a nanosecond on one
// core (fitted to trained models of 3 to 25 features, depth 2 to 12 and 5 to
// 500 trees, within a factor of about 2).
struct ShapPathCosts {
  // 1.5 * the sum over trees of nodes * 2^(the tree's distinct split
  // features) (each tree's table of subset values), plus 2^d * (trees / 4 +
  // d) (the d split features' subset values and the Shapley sums over them),
  // plus 300 per tree. Infinite above 25 distinct split features, which the
  // exact method does not take.
  double exact = 0.0;
  // (depth + 2)^2 per edge to a leaf (unwinding the path there; depth 0 at
  // the root), plus 40 per node and 12 per tree.
  double tree_shap = 0.0;
};

ShapPathCosts count_shap_path_costs(const TrainedModel& model);

// The exact method's budget over TreeSHAP's cost, and its allowance (about
// 20 us per row).
inline constexpr double kExactShapCostFactor = 4.0;
inline constexpr double kExactShapCostAllowance = 20000.0;

// costs.exact <= kExactShapCostFactor * costs.tree_shap + kExactShapCostAllowance.
bool exact_shap_within_budget(const ShapPathCosts& costs) noexcept;

}  // namespace quorlane
