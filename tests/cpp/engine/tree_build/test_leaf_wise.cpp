#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/tree_build/growth_fixture.h"

namespace quorlane {
namespace {

using testing::GrowthFixture;

PendingSplit entry(float gain, std::uint32_t id) {
  PendingSplit e;
  e.split.gain = gain;
  e.node.local_node_id = id;
  return e;
}

std::vector<std::uint32_t> drain(PendingSplitHeap& heap) {
  std::vector<std::uint32_t> order;
  while (auto e = heap.pop()) order.push_back(e->node.local_node_id);
  return order;
}

TEST(PendingSplitHeapTest, TieOrderFollowsTheHeapRules) {
  struct Case {
    std::vector<std::pair<float, std::uint32_t>> pushes;
    std::vector<std::uint32_t> pops;
  };
  const Case cases[] = {
      // Four equal keys: [a b c d]; popping a moves the hole to the right
      // child (c), d lands at position 2: [c b d]; then c, then [b d].
      {{{1, 0}, {1, 1}, {1, 2}, {1, 3}}, {0, 2, 1, 3}},
      // Three equal keys come out in push order.
      {{{5, 7}, {5, 8}, {5, 9}}, {7, 8, 9}},
      // A later equal key never overtakes its parent on push ...
      {{{2, 0}, {3, 1}, {3, 2}}, {1, 2, 0}},
      // ... and distinct keys pop largest first.
      {{{1, 0}, {4, 1}, {2, 2}, {8, 3}, {3, 4}}, {3, 1, 4, 2, 0}},
  };
  for (const Case& c : cases) {
    PendingSplitHeap heap;
    for (auto [gain, id] : c.pushes) heap.push(entry(gain, id));
    EXPECT_EQ(drain(heap), c.pops);
  }
  PendingSplitHeap empty;
  EXPECT_FALSE(empty.pop().has_value());
}

TEST(PendingSplitHeapTest, PopsNeverIncreaseAndReturnEverything) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> gain(0, 5);  // many ties
  PendingSplitHeap heap;
  std::vector<float> gains;
  for (std::uint32_t i = 0; i < 200; ++i) {
    gains.push_back(static_cast<float>(gain(rng)));
    heap.push(entry(gains.back(), i));
    if (i % 3 == 2) {
      // Interleave pops with pushes.
      auto e = heap.pop();
      ASSERT_TRUE(e.has_value());
      gains[e->node.local_node_id] = -1.0f;
    }
  }
  float previous = 1e9f;
  std::size_t popped = 0;
  while (auto e = heap.pop()) {
    EXPECT_LE(e->split.gain, previous);
    previous = e->split.gain;
    EXPECT_GE(gains[e->node.local_node_id], 0.0f);
    gains[e->node.local_node_id] = -1.0f;
    ++popped;
  }
  EXPECT_EQ(popped, 200u - 200u / 3);
}

// Feature 0 splits the root; feature 1 splits each child, with a larger gain
// on the right child (f0 = 1) than on the left.
GrowthFixture two_level_fixture() {
  std::vector<std::uint8_t> bins;
  std::vector<float> targets;
  for (int repeat = 0; repeat < 5; ++repeat) {
    for (int b0 = 0; b0 < 2; ++b0) {
      for (int b1 = 0; b1 < 2; ++b1) {
        bins.insert(bins.end(), {static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1)});
        targets.push_back(100.0f * b0 + (b0 ? 10.0f : 1.0f) * b1);
      }
    }
  }
  return GrowthFixture(2, std::move(bins), targets);
}

TEST(LeafWiseGrowthTest, LeafBudget) {
  struct Case {
    std::optional<std::size_t> max_leaves;
    std::vector<std::uint32_t> local_ids;
    IterationStopReason reason;
  };
  const Case cases[] = {
      {1, {}, IterationStopReason::MaxLeavesReached},
      {2, {0}, IterationStopReason::CompletedRequestedRounds},
      {3, {0, 2}, IterationStopReason::CompletedRequestedRounds},  // the larger gain goes second
      {std::nullopt, {0, 2, 1}, IterationStopReason::CompletedRequestedRounds},
  };
  for (const Case& c : cases) {
    GrowthFixture f = two_level_fixture();
    f.controls.max_leaves = c.max_leaves;
    const GrownTree tree = f.grow(TreeGrowth::Leaf);
    std::vector<std::uint32_t> ids;
    for (const TrainedStump& s : tree.stumps) ids.push_back(local_node_id(s.node_id));
    EXPECT_EQ(ids, c.local_ids);
    EXPECT_EQ(tree.stop_reason, c.reason);
  }
}

TEST(LeafWiseGrowthTest, DepthOneSplitsOnlyTheRoot) {
  GrowthFixture f = two_level_fixture();
  f.params.max_depth = 1;
  const GrownTree tree = f.grow(TreeGrowth::Leaf);
  ASSERT_EQ(tree.stumps.size(), 1u);
  EXPECT_EQ(tree.stumps[0].feature_index, 0u);
}

TEST(LeafWiseGrowthTest, RootWithoutCandidateOrRowsStopsEmpty) {
  GrowthFixture none = testing::single_feature_fixture({1.0f}, 8);
  EXPECT_EQ(none.grow(TreeGrowth::Leaf).stop_reason, IterationStopReason::NoSplitCandidate);
  GrowthFixture rows = testing::single_feature_fixture({0.0f, 10.0f}, 4);
  rows.controls.min_rows_per_leaf = 5;
  rows.controls.max_leaves = 1;  // the budget check comes first in leaf-wise growth
  EXPECT_EQ(rows.grow(TreeGrowth::Leaf).stop_reason, IterationStopReason::MaxLeavesReached);
  rows.controls.max_leaves = 8;
  EXPECT_EQ(rows.grow(TreeGrowth::Leaf).stop_reason, IterationStopReason::LeafRowsBelowThreshold);
}

}  // namespace
}  // namespace quorlane
