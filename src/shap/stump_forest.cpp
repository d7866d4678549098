#include "shap/stump_forest.h"

#include <algorithm>
#include <unordered_map>

#include "core/interrupt.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

using StumpMap = std::unordered_map<std::uint64_t, const TrainedStump*>;

constexpr std::uint64_t node_key(std::uint32_t tree, std::uint64_t local_id) noexcept {
  return (static_cast<std::uint64_t>(tree) << 32) | local_id;
}

// Appends the subtree at (tree, local id) in depth-first order, left first;
// local ids stay below 2^20, so the depth stays below 20.
std::uint32_t link(const StumpMap& map, std::uint32_t tree, std::uint64_t local_id,
                   std::vector<StumpForest::Node>& nodes) {
  if (local_id > kLocalNodeIdMask) return StumpForest::kNoNode;
  const auto it = map.find(node_key(tree, local_id));
  if (it == map.end()) return StumpForest::kNoNode;
  const auto position = static_cast<std::uint32_t>(nodes.size());
  nodes.push_back({it->second, {StumpForest::kNoNode, StumpForest::kNoNode}});
  const std::uint32_t left = link(map, tree, 2 * local_id + 1, nodes);
  const std::uint32_t right = link(map, tree, 2 * local_id + 2, nodes);
  nodes[position].child[0] = left;
  nodes[position].child[1] = right;
  return position;
}

}  // namespace

StumpForest::StumpForest(std::span<const TrainedStump> stumps) {
  StumpMap map;
  map.reserve(stumps.size());
  std::vector<std::uint32_t> roots;
  // A model of millions of stumps takes a good part of a second: the calling
  // thread looks for an interrupt every 2^16 stumps and before each tree.
  constexpr std::size_t kStumpsPerCheck = std::size_t{1} << 16;
  std::size_t until_check = kStumpsPerCheck;
  for (const TrainedStump& stump : stumps) {
    if (--until_check == 0) {
      throw_if_interrupted();
      until_check = kStumpsPerCheck;
    }
    const std::uint32_t tree = tree_index_of(stump.node_id);
    const std::uint32_t local = local_node_id(stump.node_id);
    map[node_key(tree, local)] = &stump;
    if (local == 0) roots.push_back(tree);
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  nodes_.reserve(map.size());
  trees_.reserve(roots.size());
  for (const std::uint32_t tree : roots) {
    throw_if_interrupted();
    trees_.push_back({tree, link(map, tree, 0, nodes_)});
  }
}

bool model_has_linear_sides(std::span<const TrainedStump> stumps) noexcept {
  return std::any_of(stumps.begin(), stumps.end(),
                     [](const TrainedStump& s) { return s.left_value.is_linear() || s.right_value.is_linear(); });
}

}  // namespace quorlane
