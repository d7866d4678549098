// The scoring layout of a loaded model: every split node of every tree in one
// contiguous array, with each node's children resolved to array positions.
//
// A stored tree addresses its nodes by heap index (root 0, children 2i+1 and
// 2i+2, up to 2^20 - 1). A slot vector indexed by that id would cost memory
// proportional to the largest id, which a tiny artifact can set near 2^20 per
// tree; here memory is proportional to the number of nodes instead. The nodes
// of one tree sit together, sorted by local id, and a child that no node
// occupies points at the shared terminal node at position 0, whose
// contributions are -0.0f (the exact identity of f32 addition) and whose
// children are itself. A walk can therefore run a fixed number of steps
// without checking for the end of its path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "predictor/error.h"

namespace quorlane {

// A linear model on one side of a split: intercept plus coefficient j times
// feature column feature_indices[j], j below both vector lengths.
struct LinearLeafCompact {
  std::vector<float> coefficients;
  std::vector<std::size_t> feature_indices;
  float intercept = 0.0f;

  bool operator==(const LinearLeafCompact&) const = default;
};

// One split node as decoded from a stump record and its optional sections.
struct PredictorTreeNode {
  std::size_t feature_index = 0;
  // The stored bin number as f32 after loading; a feature value after a
  // threshold conversion.
  float threshold = 0.0f;
  float left_value = 0.0f;
  float right_value = 0.0f;
  bool default_left = false;
  bool is_categorical = false;
  // Bit (c & 7) of byte (c >> 3) set: category c goes left.
  std::optional<std::vector<std::uint8_t>> categorical_bitset;
  std::optional<LinearLeafCompact> left_linear;
  std::optional<LinearLeafCompact> right_linear;

  bool operator==(const PredictorTreeNode&) const = default;
};

// A node record before grouping into trees (one per stored stump).
struct PredictorStump {
  std::uint32_t node_id = 0;  // tree index << 20 | local id
  PredictorTreeNode node;
};

// The hot form of a node, 32 bytes.
struct CompactNode {
  float threshold = 0.0f;
  std::uint32_t feature = 0;
  // [0] left, [1] right: positions in the node array (0: the terminal node).
  std::uint32_t child[2] = {0, 0};
  // Constant side value times the tree weight, per side.
  float contribution[2] = {-0.0f, -0.0f};
  std::uint32_t default_left = 0;  // 0 or 1
  // Position in CompactForest::extras plus one; 0 for a plain numeric node
  // with constant sides.
  std::uint32_t extra = 0;
};
static_assert(sizeof(CompactNode) == 32);

// What only categorical nodes and linear sides need.
struct NodeExtra {
  bool is_categorical = false;
  std::optional<std::vector<std::uint8_t>> categorical_bitset;
  std::optional<LinearLeafCompact> left_linear;
  std::optional<LinearLeafCompact> right_linear;
};

struct CompactTree {
  std::uint32_t tree_index = 0;  // as stored (tree_index_of(node_id))
  float weight = 1.0f;
  std::uint32_t first_node = 0;  // the tree's nodes: [first_node, first_node + node_count)
  std::uint32_t node_count = 0;
  std::uint32_t root = 0;        // position of local id 0; 0 (terminal) when absent
  std::uint32_t depth = 0;       // nodes on the longest path from the root
  std::uint32_t slot_count = 0;  // largest local id + 1
  // Every node is numeric with constant sides: the branch-free walk applies.
  bool plain = true;
  // Largest feature index on a path from the root, plus one (0: no such node).
  std::size_t feature_bound = 0;
};

struct CompactForest {
  std::vector<CompactNode> nodes;     // nodes[0] is the terminal node
  std::vector<std::uint32_t> local_ids;  // per node, parallel to `nodes`
  std::vector<float> left_values;     // per node, the stored side values
  std::vector<float> right_values;
  std::vector<NodeExtra> extras;
  std::vector<CompactTree> trees;

  // The decoded node of `tree` at `local_id`, when a stump occupies it.
  std::optional<PredictorTreeNode> node_at(const CompactTree& tree, std::uint32_t local_id) const;
  // Position of the node with `local_id` in `tree`, or 0.
  std::uint32_t find(const CompactTree& tree, std::uint32_t local_id) const noexcept;
};

// Groups stumps by tree index (ascending; within a tree record order decides
// which duplicate is reported), appends their trees to `forest` and returns
// the tree indices in the order the trees were appended. Throws
// PredictorError::InvalidModel "tree {} contains duplicate local node_id {}".
std::vector<std::uint32_t> append_compact_trees(CompactForest& forest, std::span<const PredictorStump> stumps);

// Sets the weight of `trees` (a range of forest.trees appended by one call)
// and recomputes their node contributions.
void set_tree_weight(CompactForest& forest, CompactTree& tree, float weight);

// An empty forest holding only the terminal node.
CompactForest make_empty_forest();

}  // namespace quorlane
