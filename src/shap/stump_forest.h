// The trees of a model as linked split nodes, rebuilt from its stump list.
//
// A stump belongs at (tree index, local id) = (tree_index_of(node_id),
// local_node_id(node_id)); of two stumps with the same node id the later one in stored order
// counts. The trees are the tree indices that have a stump with local id 0,
// ascending, each once. A node's children are the stumps at local ids 2i + 1
// (left) and 2i + 2 (right); where no stump sits, the walk of a row ends.
// Every walk of the SHAP library follows these links, so all of them agree
// on which stumps a row meets.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "model/tree.h"

namespace quorlane {

class StumpForest {
 public:
  static constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

  struct Node {
    const TrainedStump* stump = nullptr;
    std::uint32_t child[2] = {kNoNode, kNoNode};  // left, right
  };
  struct Tree {
    std::uint32_t tree_index = 0;
    std::uint32_t root = 0;  // position of the stump at local id 0
  };

  // The stumps must outlive the forest.
  explicit StumpForest(std::span<const TrainedStump> stumps);

  const std::vector<Node>& nodes() const noexcept { return nodes_; }
  const std::vector<Tree>& trees() const noexcept { return trees_; }
  const Node& node(std::uint32_t position) const noexcept { return nodes_[position]; }

 private:
  std::vector<Node> nodes_;
  std::vector<Tree> trees_;
};

// Some stump has a linear left or right side.
bool model_has_linear_sides(std::span<const TrainedStump> stumps) noexcept;

}  // namespace quorlane
