/*
 * Tests level-wise tree growth. `layered_fixture` produces 32 rows in which the three binary
 * features rank by weight, and `local_ids` reduces each stump's node id to its local part, keeping
 * the growth order. The tests check four things. Stumps come out level by level in breadth-first
 * id order. A leaf budget is spent on nodes in the order they are met. Root refusals report the
 * row threshold before the budget. A depth of 1 splits only the root.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/tree_build/growth_fixture.h"

namespace quorlane {
namespace {

using testing::GrowthFixture;

// Three binary features with weights that order the levels: feature 0 at the
// root, feature 1 below it, feature 2 at the third level; every node splits.
// With `right_heavier`, feature 1 matters more where feature 0 is 1.
GrowthFixture layered_fixture(bool right_heavier = false) {
  std::vector<std::uint8_t> bins;
  std::vector<float> targets;
  // Four repeats of all eight 3-bit codes give 32 rows, stored row-major with three bins per row.
  for (int repeat = 0; repeat < 4; ++repeat) {
    for (int code = 0; code < 8; ++code) {
      const int b0 = code & 1, b1 = (code >> 1) & 1, b2 = (code >> 2) & 1;
      bins.insert(bins.end(), {static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1),
                               static_cast<std::uint8_t>(b2)});
      // With `right_heavier`, feature 1 weighs 20 where b0 is 1 and 5 where b0 is 0, so splitting
      // on it gains more in the root's right child than in its left.
      const float w1 = right_heavier ? (b0 ? 20.0f : 5.0f) : 10.0f;
      targets.push_back(100.0f * b0 + w1 * b1 + 1.0f * b2);
    }
  }
  return GrowthFixture(3, std::move(bins), targets);
}

// Keeps the stumps' order, so the result shows the order in which growth emitted the nodes.
std::vector<std::uint32_t> local_ids(const GrownTree& tree) {
  std::vector<std::uint32_t> ids;
  for (const TrainedStump& s : tree.stumps) ids.push_back(local_node_id(s.node_id));
  return ids;
}

TEST(LevelWiseGrowthTest, StumpsComeLevelByLevel) {
  GrowthFixture f = layered_fixture();
  f.params.max_depth = 3;
  const GrownTree tree = f.grow(TreeGrowth::Level);
  // Ids 0 to 6 form a complete tree of depth 3 in breadth-first order. The expected features
  // follow the levels: feature 0 at the root, feature 1 on ids 1 and 2, feature 2 on ids 3 to 6.
  EXPECT_EQ(local_ids(tree), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  const std::uint32_t features[] = {0, 1, 1, 2, 2, 2, 2};
  for (std::size_t i = 0; i < tree.stumps.size(); ++i) EXPECT_EQ(tree.stumps[i].feature_index, features[i]);
}

TEST(LevelWiseGrowthTest, LeafBudgetGoesToTheNodesMetFirst) {
  struct Case {
    std::optional<std::size_t> max_leaves;
    std::vector<std::uint32_t> ids;
    IterationStopReason reason;
  };
  // Each split turns one leaf into two. A budget of 1 allows no split, 2 allows the root, 3 allows
  // a second split, and 5 allows four. The extra splits go to ids 1, 2, 3 in order, whatever their
  // gains.
  const Case cases[] = {
      {1, {}, IterationStopReason::MaxLeavesReached},
      {2, {0}, IterationStopReason::CompletedRequestedRounds},
      {3, {0, 1}, IterationStopReason::CompletedRequestedRounds},  // left first although right gains more
      {5, {0, 1, 2, 3}, IterationStopReason::CompletedRequestedRounds},
  };
  for (const Case& c : cases) {
    GrowthFixture f = layered_fixture(true);
    f.params.max_depth = 3;
    f.controls.max_leaves = c.max_leaves;
    const GrownTree tree = f.grow(TreeGrowth::Level);
    EXPECT_EQ(local_ids(tree), c.ids);
    EXPECT_EQ(tree.stop_reason, c.reason);
  }
}

TEST(LevelWiseGrowthTest, RootRefusalsBeforeTheBudget) {
  GrowthFixture rows = testing::single_feature_fixture({0.0f, 10.0f}, 4);
  rows.controls.min_rows_per_leaf = 5;
  rows.controls.max_leaves = 1;  // the row test runs before the budget test here
  // Two bins of four rows give 8 rows, so the only split leaves 4 rows on each side, below the
  // minimum of 5.
  EXPECT_EQ(rows.grow(TreeGrowth::Level).stop_reason, IterationStopReason::LeafRowsBelowThreshold);
  GrowthFixture none = testing::single_feature_fixture({1.0f}, 8);
  // With a single bin there is no threshold to try, so the root has no candidate.
  EXPECT_EQ(none.grow(TreeGrowth::Level).stop_reason, IterationStopReason::NoSplitCandidate);
}

TEST(LevelWiseGrowthTest, DepthOneSplitsOnlyTheRoot) {
  GrowthFixture f = layered_fixture();
  f.params.max_depth = 1;
  EXPECT_EQ(local_ids(f.grow(TreeGrowth::Level)), (std::vector<std::uint32_t>{0}));
}

}  // namespace
}  // namespace quorlane
