/*
 * Checks JointPartition::run against a plain reference routing: for each node the rows are written
 * into the target left side first, then right, each row's gradient lanes moving with it, the
 * missing rows joining the larger side, and the per-node counts and default direction are
 * reported. Several nodes go through one run at pool sizes 1 and 4, and a small hand-worked case
 * pins the tie rule.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/parallel.h"
#include "engine/joint/node_values.h"
#include "engine/joint/partition.h"
#include "joint_fixtures.h"

namespace quorlane {
namespace {

// The routing as written: left and right lists in node order, the missing
// rows appended in node order to the larger side (the left one on ties).
struct Routed {
  std::vector<std::uint32_t> left, right;
  bool default_left = false;
};

Routed reference_routing(const BinnedMatrix& binned, const std::vector<std::uint32_t>& rows,
                         const JointSplitChoice& choice) {
  Routed out;
  std::vector<std::uint32_t> missing;
  for (const std::uint32_t r : rows) {
    // Bins are row-major u8 values; 255 marks a missing value.
    const std::uint8_t bin = binned.row_major_u8()[r * binned.feature_count + choice.feature_index];
    if (bin == 255) {
      missing.push_back(r);
    } else if (joint_bin_goes_left(bin, choice.is_categorical, choice.category_bitset, choice.threshold_bin)) {
      out.left.push_back(r);
    } else {
      out.right.push_back(r);
    }
  }
  // A tie counts as the left side being the larger.
  out.default_left = out.left.size() >= out.right.size();
  std::vector<std::uint32_t>& larger = out.default_left ? out.left : out.right;
  // Missing rows follow that side's non-missing rows, still in node order.
  larger.insert(larger.end(), missing.begin(), missing.end());
  return out;
}

TEST(JointPartitionTest, RoutesLikeTheWrittenRuleAtEveryPoolSize) {
  constexpr std::size_t kRows = 40000;  // the largest node takes three pieces
  constexpr std::size_t kOutputs = 3;
  const BinnedMatrix binned = testing::random_bins(kRows, 4, 60, 21, 5);
  const std::vector<std::vector<GradientPair>> per_output = testing::random_gradients(kOutputs, kRows, 22);
  JointGradients gradients;
  gradients.assign(per_output, kRows);
  const std::size_t lanes = gradients.lanes();

  // Three nodes: every row, every third row in descending order, a few rows.
  std::vector<std::vector<std::uint32_t>> rows(3);
  for (std::uint32_t r = 0; r < kRows; ++r) rows[0].push_back(r);
  // Counts down from kRows - 1 to 0; the post-decrement test stops after r = 0 without wrapping.
  for (std::uint32_t r = kRows; r-- > 0;) {
    if (r % 3 == 0) rows[1].push_back(r);
  }
  rows[2] = {5, 17, 2, 90, 33};
  // Each node's lanes in node order, as the builders keep them.
  std::vector<std::vector<float>> node_lanes(3);
  for (std::size_t n = 0; n < 3; ++n) {
    for (const std::uint32_t r : rows[n])
      node_lanes[n].insert(node_lanes[n].end(), gradients.row(r), gradients.row(r) + lanes);
  }
  const JointSplitChoice choices[] = {
      {1, 30, false, 0, 1.0f},                        // numeric
      {2, 0, true, 0b1010'0110'0001ull << 20, 1.0f},  // categorical: bins 20.. in the bitset go left
      {0, 59, false, 0, 1.0f},                        // every non-missing row left
  };
  // The result must not depend on how many threads share the work.
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << "threads " << threads);
    ScopedPoolSizeOverride pool(threads);
    std::vector<JointRowsView> views;
    std::vector<std::vector<std::uint32_t>> target_ids(3);
    std::vector<std::vector<float>> target_lanes(3);
    std::vector<JointRowsTarget> targets;
    std::vector<const JointSplitChoice*> chosen;
    for (std::size_t n = 0; n < 3; ++n) {
      // Each node's view: its row ids, its lanes in the same order, nullptr for the third field,
      // and the row count.
      views.push_back({rows[n].data(), node_lanes[n].data(), nullptr, rows[n].size()});
      // Targets start as UINT32_MAX and -1.0 so any slot the partition leaves unwritten shows in
      // the comparison.
      target_ids[n].assign(rows[n].size(), UINT32_MAX);
      target_lanes[n].assign(rows[n].size() * lanes, -1.0f);
      targets.push_back({target_ids[n].data(), target_lanes[n].data()});
      chosen.push_back(&choices[n]);
    }
    std::vector<JointSplitCounts> counts(3);
    JointPartition partition;
    // All three nodes go through a single call, each with its own target and choice.
    partition.run(views, targets, chosen, binned, lanes, counts, threads);
    for (std::size_t n = 0; n < 3; ++n) {
      SCOPED_TRACE(::testing::Message() << "node " << n);
      const Routed expected = reference_routing(binned, rows[n], choices[n]);
      EXPECT_EQ(counts[n].default_left, expected.default_left);
      // Counts include the missing rows on whichever side took them.
      ASSERT_EQ(counts[n].left, expected.left.size());
      ASSERT_EQ(counts[n].right, expected.right.size());
      std::vector<std::uint32_t> routed = expected.left;
      routed.insert(routed.end(), expected.right.begin(), expected.right.end());
      // The target holds the left list followed by the right list.
      EXPECT_EQ(target_ids[n], routed);
      // Every row's lanes travel with it.
      for (std::size_t i = 0; i < routed.size(); ++i) {
        for (std::size_t l = 0; l < lanes; ++l) {
          ASSERT_EQ(target_lanes[n][i * lanes + l], gradients.row(routed[i])[l]) << "row " << i << " lane " << l;
        }
      }
    }
  }
}

TEST(JointPartitionTest, MissingRowsJoinTheLeftSideOnTies) {
  // Bins 3, 255, 9, 255, 1, 12: two rows each side, the missing ones left.
  const BinnedMatrix binned = BinnedMatrix::create(6, 1, 254, {3, 255, 9, 255, 1, 12});
  const std::vector<std::uint32_t> ids = {0, 1, 2, 3, 4, 5};
  // Each row's two lanes hold its own id, so the moved lanes show where each row went.
  const std::vector<float> lanes = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  const JointRowsView view{ids.data(), lanes.data(), nullptr, ids.size()};
  std::vector<std::uint32_t> target_ids(6);
  std::vector<float> target_lanes(12);
  const JointRowsTarget target{target_ids.data(), target_lanes.data()};
  const JointSplitChoice choice{0, 5, false, 0, 1.0f};
  const JointSplitChoice* chosen = &choice;
  JointSplitCounts counts;
  JointPartition partition;
  // One-element spans for a single node, 2 lanes per row, 1 thread.
  partition.run({&view, 1}, {&target, 1}, {&chosen, 1}, binned, 2, {&counts, 1}, 1);
  EXPECT_TRUE(counts.default_left);
  EXPECT_EQ(counts.left, 4u);
  EXPECT_EQ(counts.right, 2u);
  // Threshold 5 sends rows 0 (bin 3) and 4 (bin 1) left and rows 2 (bin 9) and 5 (bin 12) right;
  // the 2-2 tie takes missing rows 1 and 3 left.
  EXPECT_EQ(target_ids, (std::vector<std::uint32_t>{0, 4, 1, 3, 2, 5}));
  EXPECT_EQ(target_lanes, (std::vector<float>{0, 0, 4, 4, 1, 1, 3, 3, 2, 2, 5, 5}));
}

}  // namespace
}  // namespace quorlane
