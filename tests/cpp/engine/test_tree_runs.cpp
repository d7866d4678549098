#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/tree_runs.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

std::vector<TrainedStump> stumps_of_trees(const std::vector<std::uint32_t>& trees) {
  std::vector<TrainedStump> stumps(trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i) stumps[i].node_id = encode_tree_node_id(trees[i], i % 3);
  return stumps;
}

// Each run as (tree index, first, count).
std::vector<std::array<std::size_t, 3>> runs_of(const std::vector<TreeRun>& runs) {
  std::vector<std::array<std::size_t, 3>> out;
  for (const TreeRun& run : runs) out.push_back({run.tree_index, run.first, run.count});
  return out;
}

TEST(TreeRunsTest, MaximalRunsOfEqualTreeIndexInListOrder) {
  struct Case {
    std::vector<std::uint32_t> trees;
    std::vector<std::array<std::size_t, 3>> runs;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{0}, {{0, 0, 1}}},
      {{0, 0, 0, 1, 1, 2}, {{0, 0, 3}, {1, 3, 2}, {2, 5, 1}}},
      // A tree whose stumps are not contiguous gives one run per stretch.
      {{0, 1, 0, 1, 1}, {{0, 0, 1}, {1, 1, 1}, {0, 2, 1}, {1, 3, 2}}},
      // Runs keep list order, not tree order, up to the largest tree index.
      {{4095, 4095, 3, 0}, {{4095, 0, 2}, {3, 2, 1}, {0, 3, 1}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(runs_of(tree_runs(stumps_of_trees(cases[i].trees))), cases[i].runs) << "case " << i;
  }
}

}  // namespace
}  // namespace quorlane
