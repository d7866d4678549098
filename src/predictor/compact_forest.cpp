/*
 * Flattens predictor stumps into a compact forest for scoring. The nodes of all trees share
 * parallel arrays (hot node, local id, left value, right value), and each tree takes one
 * contiguous block sorted by local id. Children are resolved once to array positions, with
 * position 0, the terminal node from make_empty_forest, standing for no child. Categorical bitsets
 * and linear leaves sit in a separate extras list that the hot node references 1-based. Each node
 * caches its side values times the tree weight, so set_tree_weight must follow any weight change.
 */
#include "predictor/compact_forest.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "model/node_id.h"

namespace quorlane {
namespace {

// Categorical or linear nodes get a NodeExtra entry; every other node lives entirely in its hot
// CompactNode.
bool needs_extra(const PredictorTreeNode& node) noexcept {
  return node.is_categorical || node.left_linear.has_value() || node.right_linear.has_value();
}

// The cached products go stale when the tree weight changes; set_tree_weight recomputes them.
void set_contributions(CompactForest& forest, std::uint32_t position, float weight) {
  CompactNode& node = forest.nodes[position];
  // The side value times the tree weight, once at load: the same f32
  // product a walk would form at every visit.
  node.contribution[0] = forest.left_values[position] * weight;
  node.contribution[1] = forest.right_values[position] * weight;
}

// Depth, reachable feature bound and plainness from the root down. Paths are
// at most 20 nodes long (a local id at depth d is at least 2^d - 1).
void measure_tree(const CompactForest& forest, CompactTree& tree) {
  // A tree with no local id 0 has root 0 and keeps depth 0, bound 0 and plain true.
  tree.depth = 0;
  tree.feature_bound = 0;
  tree.plain = true;
  if (tree.root == 0) return;
  struct Pending {
    std::uint32_t position;
    std::uint32_t depth;
  };
  // Depth counts nodes, with the root at depth 1. Only nodes reachable from the root count toward
  // depth, bound and plainness.
  std::vector<Pending> stack{{tree.root, 1}};
  while (!stack.empty()) {
    const Pending top = stack.back();
    stack.pop_back();
    const CompactNode& node = forest.nodes[top.position];
    tree.depth = std::max(tree.depth, top.depth);
    tree.feature_bound = std::max<std::size_t>(tree.feature_bound, static_cast<std::size_t>(node.feature) + 1);
    if (node.extra != 0) tree.plain = false;
    for (std::uint32_t child : node.child) {
      if (child != 0) stack.push_back({child, top.depth + 1});
    }
  }
}

}  // namespace

CompactForest make_empty_forest() {
  CompactForest forest;
  // Adding -0.0f to any float leaves it bit-identical, even +0.0f, which adding +0.0f to -0.0f
  // would not.
  forest.nodes.emplace_back();  // the terminal node: children 0, contributions -0.0f
  forest.local_ids.push_back(0);
  forest.left_values.push_back(-0.0f);
  forest.right_values.push_back(-0.0f);
  return forest;
}

// Binary search over the tree's slice of local_ids, which append_compact_trees keeps sorted. An
// absent id returns 0, the terminal node's position, so a missing child leads there.
std::uint32_t CompactForest::find(const CompactTree& tree, std::uint32_t local_id) const noexcept {
  const auto begin = local_ids.begin() + tree.first_node;
  const auto end = begin + tree.node_count;
  const auto it = std::lower_bound(begin, end, local_id);
  if (it == end || *it != local_id) return 0;
  return static_cast<std::uint32_t>(it - local_ids.begin());
}

std::optional<PredictorTreeNode> CompactForest::node_at(const CompactTree& tree, std::uint32_t local_id) const {
  const std::uint32_t position = find(tree, local_id);
  if (position == 0) return std::nullopt;
  const CompactNode& hot = nodes[position];
  PredictorTreeNode node;
  node.feature_index = hot.feature;
  node.threshold = hot.threshold;
  node.left_value = left_values[position];
  node.right_value = right_values[position];
  node.default_left = hot.default_left != 0;
  // extra is a 1-based index into extras, with 0 meaning none. A node without one keeps the
  // default categorical and linear fields of PredictorTreeNode.
  if (hot.extra != 0) {
    const NodeExtra& extra = extras[hot.extra - 1];
    node.is_categorical = extra.is_categorical;
    node.categorical_bitset = extra.categorical_bitset;
    node.left_linear = extra.left_linear;
    node.right_linear = extra.right_linear;
  }
  return node;
}

std::vector<std::uint32_t> append_compact_trees(CompactForest& forest, std::span<const PredictorStump> stumps) {
  // The stored count is a u32 and the array adds one terminal node per
  // forest; positions must stay u32.
  if (forest.nodes.size() + stumps.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw PredictorError::invalid_model("model has too many split nodes");
  }
  // Record positions ordered by (tree index, local id, record position).
  std::vector<std::uint32_t> order(stumps.size());
  std::iota(order.begin(), order.end(), 0u);
  // The stable sort keeps records with equal ids in record order, which the clash search below
  // relies on.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t tree_a = tree_index_of(stumps[a].node_id);
    const std::uint32_t tree_b = tree_index_of(stumps[b].node_id);
    if (tree_a != tree_b) return tree_a < tree_b;
    return local_node_id(stumps[a].node_id) < local_node_id(stumps[b].node_id);
  });

  std::vector<std::uint32_t> tree_indices;
  std::size_t start = 0;
  // Each pass takes one run of equal tree index, so trees are appended in ascending tree index.
  while (start < order.size()) {
    const std::uint32_t tree_index = tree_index_of(stumps[order[start]].node_id);
    std::size_t end = start;
    while (end < order.size() && tree_index_of(stumps[order[end]].node_id) == tree_index) ++end;

    // Filling slots in record order, the first clash is the repeated record
    // with the smallest record position (equal ids keep record order).
    std::uint32_t clash_position = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t clash_local = 0;
    for (std::size_t i = start + 1; i < end; ++i) {
      const std::uint32_t local = local_node_id(stumps[order[i]].node_id);
      // Records 7 and 2 that both have local id 3 sort as 2, 7, so this pair reports 7.
      if (local == local_node_id(stumps[order[i - 1]].node_id) && order[i] < clash_position) {
        clash_position = order[i];
        clash_local = local;
      }
    }
    if (clash_position != std::numeric_limits<std::uint32_t>::max()) {
      throw PredictorError::invalid_model("tree " + std::to_string(tree_index) + " contains duplicate local node_id " +
                                          std::to_string(clash_local));
    }

    CompactTree tree;
    tree.tree_index = tree_index;
    // Each tree owns the contiguous block of positions that starts here.
    tree.first_node = static_cast<std::uint32_t>(forest.nodes.size());
    tree.node_count = static_cast<std::uint32_t>(end - start);
    for (std::size_t i = start; i < end; ++i) {
      const PredictorStump& stump = stumps[order[i]];
      CompactNode hot;
      hot.threshold = stump.node.threshold;
      // A feature index is stored as u32; the widened form compares the same.
      hot.feature = static_cast<std::uint32_t>(stump.node.feature_index);
      hot.default_left = stump.node.default_left ? 1u : 0u;
      if (needs_extra(stump.node)) {
        forest.extras.push_back(NodeExtra{stump.node.is_categorical, stump.node.categorical_bitset,
                                          stump.node.left_linear, stump.node.right_linear});
        // Stored 1-based so that 0 can mean no extra.
        hot.extra = static_cast<std::uint32_t>(forest.extras.size());
      }
      forest.nodes.push_back(hot);
      forest.local_ids.push_back(local_node_id(stump.node_id));
      forest.left_values.push_back(stump.node.left_value);
      forest.right_values.push_back(stump.node.right_value);
    }
    // The block is sorted, so its last id is the largest: ids {0, 1, 4} give 5 slots.
    tree.slot_count = forest.local_ids.back() + 1;
    for (std::uint32_t p = tree.first_node; p < tree.first_node + tree.node_count; ++p) {
      const std::uint64_t local = forest.local_ids[p];
      for (int side = 0; side < 2; ++side) {
        // Local id L has children 2L+1 (left) and 2L+2 (right), so id 1 has children 3 and 4.
        // Computed in 64 bits; an id beyond kLocalNodeIdMask, or one absent from the tree,
        // resolves to 0.
        const std::uint64_t child = 2 * local + 1 + static_cast<std::uint64_t>(side);
        forest.nodes[p].child[side] = child <= kLocalNodeIdMask ? forest.find(tree, static_cast<std::uint32_t>(child)) : 0;
      }
      // Uses the weight the new tree starts with; set_tree_weight recomputes these products later.
      set_contributions(forest, p, tree.weight);
    }
    // The root is 0 when no stump has local id 0.
    tree.root = forest.find(tree, 0);
    measure_tree(forest, tree);
    forest.trees.push_back(tree);
    tree_indices.push_back(tree_index);
    start = end;
  }
  return tree_indices;
}

void set_tree_weight(CompactForest& forest, CompactTree& tree, float weight) {
  // Rebuilds every contribution in the tree's block from the stored side values, so repeated calls
  // do not compound.
  tree.weight = weight;
  for (std::uint32_t p = tree.first_node; p < tree.first_node + tree.node_count; ++p) set_contributions(forest, p, weight);
}

}  // namespace quorlane
