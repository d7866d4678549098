/*
 * Rebuilds a model's trees as flat StdTree node vectors for TreeSHAP and sums the model's expected
 * output. Builder walks one StumpForest tree depth first, left before right, appending each node
 * as it goes. A leaf takes the sum of the side values along its path and the row count of the side
 * leading to it as its cover. A split's cover is the sum of its children's. build_std_forest
 * builds every tree in the forest's order and adds each tree's cover-weighted leaf mean to
 * base_score.
 */
#include "shap/std_tree.h"

#include <algorithm>

#include "core/interrupt.h"
#include "shap/linear_terms.h"

namespace quorlane {
namespace {

class Builder {
 public:
  Builder(const StumpForest& forest, std::span<const float> baseline, const BinningContext* context, StdTree& out)
      : forest_(forest), baseline_(baseline), context_(context), out_(out) {}

  // Appends the subtree at `position` (kNoNode: a leaf) and returns its
  // position and its cover-weighted value sum.
  std::uint32_t build(std::uint32_t position, double path_value, double cover, std::size_t level,
                      double& weighted_sum) {
    // The slot is taken before the children are built, so a parent always sits before its subtree
    // and the root is nodes[0].
    const auto at = static_cast<std::uint32_t>(out_.nodes.size());
    out_.nodes.emplace_back();
    if (position == StumpForest::kNoNode) {
      StdTreeNode& leaf = out_.nodes[at];
      leaf.value = path_value;
      leaf.cover = cover;
      out_.depth = std::max(out_.depth, level);
      weighted_sum = path_value * cover;
      return at;
    }
    const StumpForest::Node& source = forest_.node(position);
    const TrainedStump& stump = *source.stump;
    // Built in a local and stored only at the end, because the recursive builds below grow
    // out_.nodes and would invalidate a reference into it.
    StdTreeNode split;
    split.leaf = false;
    split.feature = stump.feature_index;
    split.default_left = stump.default_left;
    split.categorical = stump.is_categorical;
    split.threshold = (context_ == nullptr || stump.is_categorical)
                          ? static_cast<float>(stump.threshold_bin)
                          : binning_context_threshold(*context_, stump.feature_index, stump.threshold_bin);
    if (stump.categorical_bitset) {
      split.categories = static_cast<std::int32_t>(out_.categories.size());
      out_.categories.push_back(*stump.categorical_bitset);
    }
    const double left_value = side_value_at_baseline(stump, stump.left_value, baseline_);
    const double right_value = side_value_at_baseline(stump, stump.right_value, baseline_);
    double left_sum = 0.0;
    double right_sum = 0.0;
    // A missing child (kNoNode) becomes a leaf. Example: left leaf 0.3 over 10 rows, right leaf
    // -0.1 over 30 rows gives a split cover of 40 and a weighted sum of 3 - 3 = 0.
    split.left = build(source.child[0], path_value + left_value, static_cast<double>(stump.left_stats.count),
                       level + 1, left_sum);
    split.right = build(source.child[1], path_value + right_value, static_cast<double>(stump.right_stats.count),
                        level + 1, right_sum);
    split.cover = out_.nodes[split.left].cover + out_.nodes[split.right].cover;
    weighted_sum = left_sum + right_sum;
    out_.nodes[at] = split;
    return at;
  }

 private:
  const StumpForest& forest_;
  std::span<const float> baseline_;
  const BinningContext* context_;
  StdTree& out_;
};

}  // namespace

StdTree build_std_tree(const StumpForest& forest, const StumpForest::Tree& tree, std::span<const float> baseline,
                       const BinningContext* context) {
  StdTree out;
  const TrainedStump& root = *forest.node(tree.root).stump;
  // The root's own cover is never read: a split's cover is its children's.
  const double root_cover = static_cast<double>(static_cast<std::uint64_t>(root.left_stats.count) +
                                                root.right_stats.count);
  Builder(forest, baseline, context, out).build(tree.root, 0.0, root_cover, 0, out.cover_weighted_value_sum);
  return out;
}

StdForest build_std_forest(const StumpForest& forest, float base_score, std::span<const float> baseline,
                           const BinningContext* context) {
  StdForest out;
  out.trees.reserve(forest.trees().size());
  double expected = static_cast<double>(base_score);
  for (const StumpForest::Tree& tree : forest.trees()) {
    throw_if_interrupted();  // large forests take a while: the calling thread looks before each tree
    StdTree built = build_std_tree(forest, tree, baseline, context);
    const double cover = built.cover();
    // A tree with zero cover adds nothing, which avoids 0/0. Example: a weighted sum of 12 over a
    // cover of 40 adds 0.3.
    if (cover > 0.0) expected += built.cover_weighted_value_sum / cover;
    out.depth = std::max(out.depth, built.depth);
    out.trees.push_back(std::move(built));
  }
  // Rounded once, after every tree has been summed in f64.
  out.expected_value = static_cast<float>(expected);
  return out;
}

}  // namespace quorlane
