#include "shap/path_choice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/interrupt.h"
#include "shap/brute_force.h"
#include "shap/explain.h"
#include "shap/stump_forest.h"

namespace quorlane {
namespace {

// Nanoseconds per row on one core, fitted to measured times.
constexpr double kExactTableNode = 1.5;  // one node of a tree's table for one subset
constexpr double kExactPerTree = 300.0;
constexpr double kTreeShapNode = 40.0;  // extending and copying the path
constexpr double kTreeShapPerTree = 12.0;

}  // namespace

ShapPathCosts count_shap_path_costs(const TrainedModel& model) {
  const StumpForest forest(model.stumps);
  const std::size_t d = distinct_split_feature_count(model);
  const std::vector<StumpForest::Node>& nodes = forest.nodes();
  const std::vector<StumpForest::Tree>& trees = forest.trees();
  ShapPathCosts costs;
  // Nodes are stored depth first from each root, a parent before its
  // children, so one pass in storage order gives every node's depth.
  std::vector<std::uint32_t> depth(nodes.size(), 0);
  std::vector<std::uint32_t> features;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    throw_if_interrupted();  // large forests take a while: the calling thread looks before each tree
    const std::uint32_t first = trees[t].root;
    const std::uint32_t last =
        t + 1 < trees.size() ? trees[t + 1].root : static_cast<std::uint32_t>(nodes.size());
    features.clear();
    costs.tree_shap += kTreeShapPerTree + kTreeShapNode * static_cast<double>(last - first);
    for (std::uint32_t p = first; p < last; ++p) {
      features.push_back(nodes[p].stump->feature_index);
      const double step = static_cast<double>(depth[p]) + 2.0;
      for (const std::uint32_t child : nodes[p].child) {
        if (child == StumpForest::kNoNode) {
          costs.tree_shap += step * step;
        } else {
          depth[child] = depth[p] + 1;
        }
      }
    }
    std::sort(features.begin(), features.end());
    const auto k = std::unique(features.begin(), features.end()) - features.begin();
    costs.exact += kExactPerTree + kExactTableNode * std::ldexp(static_cast<double>(last - first),
                                                                static_cast<int>(std::min<std::ptrdiff_t>(k, 64)));
  }
  if (d > kExactShapMaxFeatures) {
    costs.exact = std::numeric_limits<double>::infinity();
  } else {
    costs.exact += std::ldexp(static_cast<double>(trees.size()) / 4.0 + static_cast<double>(d), static_cast<int>(d));
  }
  return costs;
}

bool exact_shap_within_budget(const ShapPathCosts& costs) noexcept {
  return costs.exact <= kExactShapCostFactor * costs.tree_shap + kExactShapCostAllowance;
}

}  // namespace quorlane
