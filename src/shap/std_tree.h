// One tree of a model rebuilt for TreeSHAP: split nodes with their routing,
// leaves with the tree's output and their row count (cover).
//
// Nodes sit in one vector in depth-first order (left subtree first); a
// split's cover is cover(left) + cover(right), computed once when the tree is
// built (the same sum, in the same order, as asking the children each time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shap/binning_context.h"
#include "shap/stump_forest.h"

namespace quorlane {

struct StdTreeNode {
  double value = 0.0;   // leaf: the sum of the side values along its path
  double cover = 0.0;   // leaf: row count of the side leading here; split: cover(left) + cover(right)
  float threshold = 0.0f;
  std::uint32_t feature = 0;
  std::uint32_t left = 0;        // split only: positions of the children
  std::uint32_t right = 0;
  std::int32_t categories = -1;  // index of the bitset in StdTree::categories, -1 without one
  bool leaf = true;
  bool default_left = false;
  bool categorical = false;  // route by the bitset instead of the threshold
};

struct StdTree {
  std::vector<StdTreeNode> nodes;  // nodes[0] is the root
  std::vector<std::vector<std::uint8_t>> categories;
  std::size_t depth = 0;  // edges from the root to its deepest leaf
  double cover_weighted_value_sum = 0.0;  // sum of value * cover over the leaves, summed as a recursion would

  double cover() const noexcept { return nodes[0].cover; }
};

// Rebuilds the tree of `tree` from the forest. A split keeps the stump's
// threshold bin as its threshold without a context or for a categorical
// stump; under a context a numeric stump gets the context's feature-value
// threshold (its feature must lie inside the context's vectors). Side values
// as side_value_at_baseline gives them (a linear side: its f32 output at the
// baseline), summed along the path in f64.
StdTree build_std_tree(const StumpForest& forest, const StumpForest::Tree& tree, std::span<const float> baseline,
                       const BinningContext* context);

// The trees of every root in ascending tree index and the model's expected
// output: base_score plus, per tree with positive cover, the cover-weighted
// mean of its leaves, summed in f64 and rounded to f32.
struct StdForest {
  std::vector<StdTree> trees;
  float expected_value = 0.0f;
  std::size_t depth = 0;  // deepest tree
};

StdForest build_std_forest(const StumpForest& forest, float base_score, std::span<const float> baseline,
                           const BinningContext* context);

// Which side a row takes at a split: a feature beyond the row or a
// categorical split without a bitset takes the default side; a bitset tests
// the category; a numeric split goes left when x < threshold (strict) or
// x <= threshold.
inline bool std_tree_goes_left(const StdTree& tree, const StdTreeNode& node, std::span<const float> row,
                               bool strict_thresholds) noexcept {
  if (node.feature >= row.size()) return node.default_left;
  const float x = row[node.feature];
  if (node.categorical) {
    if (node.categories < 0) return node.default_left;
    return categorical_bitset_goes_left(tree.categories[static_cast<std::size_t>(node.categories)],
                                        categorical_category(x));
  }
  return strict_thresholds ? x < node.threshold : x <= node.threshold;
}

}  // namespace quorlane
