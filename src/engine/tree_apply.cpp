#include "engine/tree_apply.h"

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "engine/node_id.h"

namespace quorlane {
namespace {

// One stump as the walk reads it, with its children resolved to positions in
// the node array once per call so that rows never touch the hash map.
struct WalkNode {
  const TrainedStump* stump;
  std::int32_t child[2];  // [left, right]; -1 ends the walk
};

constexpr std::int32_t kNoNode = -1;

// Local id -> stump lookup, children resolved. Returns the root's position or
// kNoNode when no stump has local id 0.
std::int32_t build_walk_nodes(std::span<const TrainedStump> stumps, std::vector<WalkNode>& nodes) {
  // Local ids are sparse (up to 2^20 - 1), so a hash map rather than a table.
  std::unordered_map<std::uint32_t, std::int32_t> position_of_local;
  position_of_local.reserve(stumps.size() * 2);
  nodes.clear();
  nodes.reserve(stumps.size());
  for (const TrainedStump& stump : stumps) {
    const std::uint32_t local = local_node_id(stump.node_id);
    auto [it, inserted] = position_of_local.try_emplace(local, static_cast<std::int32_t>(nodes.size()));
    if (inserted) {
      nodes.push_back(WalkNode{&stump, {kNoNode, kNoNode}});
    } else {
      nodes[static_cast<std::size_t>(it->second)].stump = &stump;  // a later stump replaces an earlier one
    }
  }
  auto find = [&](std::uint64_t local) -> std::int32_t {
    if (local > kLocalNodeIdMask) return kNoNode;
    const auto it = position_of_local.find(static_cast<std::uint32_t>(local));
    return it == position_of_local.end() ? kNoNode : it->second;
  };
  for (WalkNode& node : nodes) {
    const std::uint64_t local = local_node_id(node.stump->node_id);
    node.child[0] = find(2 * local + 1);
    node.child[1] = find(2 * local + 2);
  }
  return find(0);
}

void check_walk_inputs(std::span<const float> predictions, const BinnedMatrix& matrix,
                       std::span<const TrainedStump> stumps) {
  if (predictions.size() > matrix.row_count) {
    throw EngineError::contract_violation("predictions length " + std::to_string(predictions.size()) +
                                          " exceeds binned row_count " + std::to_string(matrix.row_count));
  }
  std::size_t cells = 0;
  if (__builtin_mul_overflow(matrix.row_count, matrix.feature_count, &cells) || matrix.row_major.size() != cells) {
    throw EngineError::contract_violation("binned bins length " + std::to_string(matrix.row_major.size()) +
                                          " does not match row_count * feature_count " +
                                          std::to_string(matrix.row_count * matrix.feature_count));
  }
  for (const TrainedStump& stump : stumps) {
    if (stump.feature_index >= matrix.feature_count) {
      throw EngineError::contract_violation("split feature_index " + std::to_string(stump.feature_index) +
                                            " exceeds feature_count " + std::to_string(matrix.feature_count));
    }
  }
}

float linear_leaf_value(const LinearLeaf& leaf, RawFeatureView raw, std::size_t row) noexcept {
  float value = leaf.intercept;
  if (raw.values.empty()) return value;
  std::size_t row_start = 0;
  if (__builtin_mul_overflow(row, raw.stride, &row_start)) return value;
  const std::size_t terms = std::min(leaf.coefficients.size(), leaf.feature_indices.size());
  for (std::size_t i = 0; i < terms; ++i) {
    const std::size_t position = row_start + leaf.feature_indices[i];
    if (position < row_start || position >= raw.values.size()) continue;  // wrapped or past the end
    const float x = raw.values[position];
    if (std::isnan(x)) continue;
    value += leaf.coefficients[i] * x;
  }
  return value;
}

inline float side_value(const LeafValue& value, RawFeatureView raw, std::size_t row) noexcept {
  if (const float* constant = value.as_constant()) return *constant;
  return linear_leaf_value(*value.as_linear(), raw, row);
}

// Walks every row through one tree. `Bin` fixes the storage width so that the
// per-row loop does not branch on it. With kCallerWeight the stumps' own
// weights are replaced by `weight`.
template <class Bin, bool kCallerWeight>
void walk_rows(std::span<float> predictions, std::span<const Bin> bins, std::size_t feature_count,
               std::uint16_t missing_bin, const std::vector<WalkNode>& nodes, std::int32_t root, RawFeatureView raw,
               float weight) {
  for (std::size_t r = 0; r < predictions.size(); ++r) {
    const Bin* row_bins = bins.data() + r * feature_count;
    float prediction = predictions[r];
    std::int32_t position = root;
    while (position != kNoNode) {
      const WalkNode& node = nodes[static_cast<std::size_t>(position)];
      const TrainedStump& stump = *node.stump;
      const bool left = stump_routes_left(stump, row_bins[stump.feature_index], missing_bin);
      const float v = side_value(left ? stump.left_value : stump.right_value, raw, r);
      if constexpr (kCallerWeight) {
        prediction = prediction + v * weight;
      } else {
        prediction = prediction + stump.weight * v;
      }
      position = node.child[left ? 0 : 1];
    }
    predictions[r] = prediction;
  }
}

template <bool kCallerWeight>
void walk_checked_tree(std::span<float> predictions, const BinnedMatrix& matrix, std::span<const TrainedStump> stumps,
                       RawFeatureView raw, float weight, std::vector<WalkNode>& nodes) {
  const std::int32_t root = build_walk_nodes(stumps, nodes);
  if (root == kNoNode) return;
  matrix.row_major.visit([&](auto bins) {
    using Bin = typename decltype(bins)::value_type;
    walk_rows<Bin, kCallerWeight>(predictions, bins, matrix.feature_count, matrix.missing_bin, nodes, root, raw,
                                  weight);
  });
}

}  // namespace

float leaf_value_for_row(const LeafValue& value, RawFeatureView raw, std::size_t row) noexcept {
  return side_value(value, raw, row);
}

void apply_partition_leaf_updates(std::span<float> predictions, const PartitionResult& partition, float left_value,
                                  float right_value) {
  for (std::uint32_t row : partition.left_rows) {
    if (row >= predictions.size()) {
      throw EngineError::contract_violation("left partition row index " + std::to_string(row) +
                                            " is out of bounds for predictions length " +
                                            std::to_string(predictions.size()));
    }
    predictions[row] += left_value;
  }
  for (std::uint32_t row : partition.right_rows) {
    if (row >= predictions.size()) {
      throw EngineError::contract_violation("right partition row index " + std::to_string(row) +
                                            " is out of bounds for predictions length " +
                                            std::to_string(predictions.size()));
    }
    predictions[row] += right_value;
  }
}

void apply_round_stumps_tree_walk(std::span<float> predictions, const BinnedMatrix& matrix,
                                  std::span<const TrainedStump> stumps, RawFeatureView raw) {
  if (stumps.empty() || predictions.empty()) return;
  check_walk_inputs(predictions, matrix, stumps);
  std::vector<WalkNode> nodes;
  walk_checked_tree<false>(predictions, matrix, stumps, raw, 1.0f, nodes);
}

void apply_tree_to_binned_predictions(std::span<float> predictions, const BinnedMatrix& matrix,
                                      std::span<const TrainedStump> stumps, RawFeatureView raw) {
  if (stumps.empty() || predictions.empty()) return;
  // Every stump is checked before any tree is added, so a bad stump anywhere
  // in the list leaves the predictions untouched.
  check_walk_inputs(predictions, matrix, stumps);
  std::vector<WalkNode> nodes;
  std::size_t start = 0;
  while (start < stumps.size()) {
    const std::uint32_t tree = tree_index_of(stumps[start].node_id);
    std::size_t end = start + 1;
    while (end < stumps.size() && tree_index_of(stumps[end].node_id) == tree) ++end;
    walk_checked_tree<false>(predictions, matrix, stumps.subspan(start, end - start), raw, 1.0f, nodes);
    start = end;
  }
}

void apply_weighted_round_to_predictions(std::span<float> predictions, const BinnedMatrix& matrix,
                                         std::span<const TrainedStump> stumps, float weight, RawFeatureView raw) {
  if (stumps.empty() || predictions.empty() || weight == 0.0f) return;  // +0 and -0; NaN is applied
  check_walk_inputs(predictions, matrix, stumps);
  std::vector<WalkNode> nodes;
  walk_checked_tree<true>(predictions, matrix, stumps, raw, weight, nodes);
}

}  // namespace quorlane
