/*
 * Checks the joint multi-output tree walk, row selection and morph context using small hand-built
 * binned matrices. A tree is a list of stumps keyed by node id. Each walk routes every row from
 * node 0 through the stumps and adds factor times weight times the chosen side's per-output value
 * into one prediction vector per output. Later tests compare range walks, sign-flipped walks and
 * thread counts against the plain walk, then check xorshift subsampling, GOSS amplification and
 * the copying of morph statistics.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/parallel.h"
#include "engine/joint/error.h"
#include "engine/joint/morph_context.h"
#include "engine/joint/row_selection.h"
#include "engine/joint/tree_walk.h"
#include "engine/sampling.h"
#include "joint_fixtures.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

// Builds a stump whose scalar leaf values are the first entry of each side and whose per-output
// values are the full vectors, so left and right must each hold at least one entry; the walk reads
// the per-output vectors, as the plain-stump test shows.
TrainedStump split(std::uint32_t node_id, std::uint32_t feature, std::uint16_t threshold, std::vector<float> left,
                   std::vector<float> right, bool default_left = false) {
  TrainedStump stump;
  stump.node_id = node_id;
  stump.feature_index = feature;
  stump.threshold_bin = threshold;
  stump.default_left = default_left;
  stump.left_value = LeafValue::constant(left[0]);
  stump.right_value = LeafValue::constant(right[0]);
  stump.multi_output_values.emplace(std::move(left), std::move(right));
  return stump;
}

std::vector<std::vector<float>> walk_of(const std::vector<TrainedStump>& tree, const BinnedMatrix& binned,
                                        std::size_t outputs, float factor = 1.0f, float weight = 1.0f) {
  // One zero-filled vector of row_count entries per output; with zero outputs the buffer is empty,
  // and the walk accepts that and returns it unchanged.
  std::vector<std::vector<float>> predictions(outputs, std::vector<float>(binned.row_count, 0.0f));
  walk_tree_into_predictions(tree, binned, factor, weight, predictions);
  return predictions;
}

TEST(JointTreeWalkTest, EachOutputTakesTheLastSplitsChosenSide) {
  // Feature 0 bins 10, 11, 255, 3; feature 1 bins 0, 5, 5, 9.
  const BinnedMatrix binned = BinnedMatrix::create(4, 2, 254, {10, 0, 11, 5, 255, 5, 3, 9});
  // Root: bins <= 10 left (node 1), else right (leaf). Node 1 on feature 1.
  const std::vector<TrainedStump> tree = {split(0, 0, 10, {100, 200}, {1, 2}, true),
                                          split(1, 1, 4, {10, 20}, {30, 40})};
  // Row 0: feature 0 bin 10 <= 10 goes left to node 1, then feature 1 bin 0 <= 4 goes left, so
  // output 0 gets 10 x 0.5 = 5. Row 1 (bin 11) stops at the root's right side and gets 1 x 0.5.
  const auto p = walk_of(tree, binned, 2, 1.0f, 0.5f);
  EXPECT_EQ(p[0], (std::vector<float>{5.0f, 0.5f, 15.0f, 15.0f}));  // row 2 is missing: default left
  EXPECT_EQ(p[1], (std::vector<float>{10.0f, 1.0f, 20.0f, 20.0f}));

  // A tree without its root, or without outputs, changes nothing.
  const std::vector<TrainedStump> rootless = {split(1, 1, 4, {10, 20}, {30, 40})};
  // Without node 0 no row has a starting stump, so every entry stays at zero.
  EXPECT_EQ(walk_of(rootless, binned, 2)[0], (std::vector<float>(4, 0.0f)));
  EXPECT_TRUE(walk_of(tree, binned, 0).empty());
}

TEST(JointTreeWalkTest, LaterStumpsReplaceEarlierOnesAndOnlyTheLow20BitsCount) {
  const BinnedMatrix binned = BinnedMatrix::create(2, 1, 254, {1, 7});
  // The second stump's id has 5 in the bits above the low 20, yet it is read as node 0 and, coming
  // later, replaces the first: row 0 (bin 1) takes 10 and row 1 (bin 7) takes 20.
  const std::vector<TrainedStump> tree = {split(0, 0, 3, {1}, {2}), split((5u << 20) | 0u, 0, 3, {10}, {20})};
  EXPECT_EQ(walk_of(tree, binned, 1)[0], (std::vector<float>{10.0f, 20.0f}));
}

// A tree lying in several ranges of a stump list walks as the stumps of its
// ranges in their order; stumps outside them (another tree's) are not read.
TEST(JointTreeWalkTest, RangesWalkTheirStumpsInRangeOrder) {
  const BinnedMatrix binned = BinnedMatrix::create(3, 2, 254, {1, 0, 9, 5, 9, 1});
  const TrainedStump root = split(0, 0, 3, {1, 2}, {3, 4});
  const TrainedStump right = split(2, 1, 2, {5, 6}, {7, 8});
  const TrainedStump later_right = split(2, 1, 2, {50, 60}, {70, 80});
  TrainedStump other = split(0, 0, 200, {-100, -100}, {-100, -100});
  // Gives this stump another tree's id at node 0; with threshold 200 and all values -100 it would
  // change every row if a range walk read it.
  other.node_id = encode_tree_node_id(1, 0);
  const std::vector<TrainedStump> stumps = {root, other, right, other, later_right};
  struct Case {
    std::vector<StumpRange> ranges;
    std::vector<TrainedStump> tree;
  };
  // Each range gives a start index and a count into stumps. The expected tree lists the same
  // stumps in range order, so the third case puts later_right before root, and the empty case
  // leaves the 0.5 fill untouched.
  const std::vector<Case> cases = {
      {{{0, 1}, {2, 1}}, {root, right}},
      {{{0, 1}, {2, 1}, {4, 1}}, {root, right, later_right}},
      {{{4, 1}, {0, 1}}, {later_right, root}},
      {{}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::vector<float>> predictions(2, std::vector<float>(3, 0.5f));
    walk_tree_ranges_into_predictions(stumps, cases[i].ranges, binned, -1.0f, 0.25f, predictions);
    std::vector<std::vector<float>> expected(2, std::vector<float>(3, 0.5f));
    // The plain walk over the equivalent tree is the reference, with the same fill, factor -1 and
    // weight 0.25.
    walk_tree_into_predictions(cases[i].tree, binned, -1.0f, 0.25f, expected);
    EXPECT_EQ(predictions, expected) << "case " << i;
  }
}

TEST(JointTreeWalkTest, CategoricalRoutingReadsEightBytesAndMissingFollowsDefault) {
  // Categories 3 and 70 (bit 70 lies in a ninth byte, which is ignored).
  TrainedStump stump = split(0, 0, 0, {1}, {2}, true);
  stump.is_categorical = true;
  // Byte 0 sets bit 3 (category 3). The ninth byte sets bit 6, which is category 8 x 8 + 6 = 70,
  // beyond the eight bytes read, so category 70 goes right.
  stump.categorical_bitset = std::vector<std::uint8_t>{0b1000, 0, 0, 0, 0, 0, 0, 0, 0b1000000};
  const BinnedMatrix binned = BinnedMatrix::create(4, 1, 254, {3, 70, 255, 4});
  // Members of the set go left (1), bin 255, the missing bin, follows default_left, and category 4
  // goes right.
  EXPECT_EQ(walk_of({stump}, binned, 1)[0], (std::vector<float>{1.0f, 2.0f, 1.0f, 2.0f}));
  // Without a bitset no category is a member, so only the missing row still goes left.
  stump.categorical_bitset.reset();
  EXPECT_EQ(walk_of({stump}, binned, 1)[0], (std::vector<float>{2.0f, 2.0f, 1.0f, 2.0f}));
}

TEST(JointTreeWalkTest, StumpsWithoutPerOutputValuesAddNothingAndShortVectorsAreRefused) {
  const BinnedMatrix binned = BinnedMatrix::create(2, 1, 254, {1, 7});
  // A default stump has no multi_output_values, so the walk adds nothing to either row.
  TrainedStump plain;
  plain.threshold_bin = 3;
  EXPECT_EQ(walk_of({plain}, binned, 1)[0], (std::vector<float>{0.0f, 0.0f}));
  std::vector<std::vector<float>> predictions(2, std::vector<float>(2, 0.0f));
  const std::vector<TrainedStump> tree = {split(0, 0, 3, {1}, {2})};
  // The stump holds one value per side but the buffer has two outputs; the walk throws before
  // writing anything, as the unchanged first output shows.
  EXPECT_THROW(walk_tree_into_predictions(tree, binned, 1.0f, 1.0f, predictions), JointTrainingError);
  EXPECT_EQ(predictions[0], (std::vector<float>{0.0f, 0.0f}));
}

TEST(JointTreeWalkTest, RemovingATreeWithFactorMinusOneUndoesIt) {
  const BinnedMatrix binned = testing::random_bins(5000, 3, 254, 1, 13);
  const std::vector<TrainedStump> tree = {split(0, 0, 100, {0.25f, -1.0f}, {0.5f, 3.0f}, true),
                                          split(1, 1, 30, {0.125f, 2.0f}, {0.75f, -0.5f}),
                                          split(6, 2, 200, {1.5f, 1.0f}, {-2.0f, 0.0f})};
  // The leaf values are small binary fractions, so 1 plus 0.5 times any of them is exact in float,
  // and the second walk with factor -1 brings every entry back to exactly 1.
  std::vector<std::vector<float>> predictions(2, std::vector<float>(5000, 1.0f));
  walk_tree_into_predictions(tree, binned, 1.0f, 0.5f, predictions);
  walk_tree_into_predictions(tree, binned, -1.0f, 0.5f, predictions);
  for (const auto& p : predictions) EXPECT_EQ(p, std::vector<float>(5000, 1.0f));
}

TEST(JointTreeWalkTest, TheWalkIsTheSameOnAnyNumberOfThreads) {
  const BinnedMatrix binned = testing::random_bins(20000, 3, 254, 2, 7);
  const std::vector<TrainedStump> tree = {split(0, 0, 100, {0.1f, 0.2f}, {0.3f, 0.4f}),
                                          split(2, 1, 50, {0.7f, 0.8f}, {0.9f, 1.1f})};
  std::vector<std::vector<float>> one;
  {
    // The override lasts only to the end of this block, so the reference walk runs on one thread
    // and the later override to eight threads applies on its own.
    ScopedPoolSizeOverride pool(1);
    one = walk_of(tree, binned, 2, 1.0f, 0.3f);
  }
  ScopedPoolSizeOverride pool(8);
  // The comparison is exact, so splitting rows among eight threads must not change any row's
  // value.
  EXPECT_EQ(walk_of(tree, binned, 2, 1.0f, 0.3f), one);
}

TEST(JointRowSelectionTest, RowSubsampleDrawsFromAXorshiftStream) {
  // Iteration 0 with seed 0 starts from 0xdeadbeefcafebabe.
  std::uint64_t x = 0xdeadbeefcafebabeULL;
  std::vector<std::uint32_t> expected;
  for (std::uint32_t r = 0; r < 10; ++r) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each xorshift step (shifts 13, 7, 17) keeps 24 bits starting at bit 11 and divides them by
    // 2^24 to get a draw in [0, 1). A row is kept when the fraction exceeds its draw.
    if (0.5f > static_cast<float>((x >> 11) & 0xffffff) / 16777216.0f) expected.push_back(r);
  }
  // An empty selection comes back as no selection at all, as the 1e-30 case shows, so the
  // comparison below needs at least one kept row.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(joint_row_subsample(0.5f, 0, 0, 10), expected);
  // A fraction of 1 or NaN yields no selection, meaning every row is used.
  EXPECT_FALSE(joint_row_subsample(1.0f, 0, 0, 10));
  EXPECT_FALSE(joint_row_subsample(NAN, 0, 0, 10));
  // A fraction below every draw keeps no row, and so every row takes part.
  EXPECT_FALSE(joint_row_subsample(1e-30f, 3, 4, 10));
  // Changing only the third argument changes the stream, so the two selections over 100 rows
  // differ.
  EXPECT_NE(joint_row_subsample(0.5f, 3, 4, 100), joint_row_subsample(0.5f, 3, 5, 100));
}

TEST(JointRowSelectionTest, GossScoresRowsOverAllOutputs) {
  // Top fraction 0.2 of 10 rows keeps 2 rows by gradient size, other fraction 0.1 samples 1 more,
  // and the sampled row's pairs are scaled by (10 - 2) / 1 = 8.
  BoostingMode goss(BoostingMode::Goss{0.2f, 0.1f});
  std::vector<std::vector<GradientPair>> gradients(2, std::vector<GradientPair>(10, GradientPair{0.1f, 1.0f}));
  gradients[0][3] = {5.0f, 1.0f};
  gradients[1][7] = {-4.0f, 1.0f};
  // Row 3 is large only in output 0 and row 7 only in output 1; both land in the top two, so the
  // score spans all outputs.
  const auto rows = select_joint_row_indices_for_round(goss, 10, 9, 2, gradients);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);  // 2 top rows and 1 other, amplified by 8
  EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end()));
  EXPECT_NE(std::find(rows->begin(), rows->end(), 3u), rows->end());
  EXPECT_NE(std::find(rows->begin(), rows->end(), 7u), rows->end());
  for (const std::uint32_t r : *rows) {
    if (r == 3 || r == 7) continue;
    // 0.1 x 8 = 0.8 for the gradient and 1 x 8 = 8 for the hessian, checked in both outputs.
    EXPECT_EQ(gradients[0][r].gradient, 0.8f);
    EXPECT_EQ(gradients[1][r].hessian, 8.0f);
  }
  // Amplification 1 (n - top = other) leaves every pair as it was.
  BoostingMode even(BoostingMode::Goss{0.5f, 0.5f});
  std::vector<std::vector<GradientPair>> flat(1, std::vector<GradientPair>(4, GradientPair{0.5f, 1.0f}));
  // Top 2 and other 2 of 4 rows give an amplification of (4 - 2) / 2 = 1.
  ASSERT_TRUE(select_joint_row_indices_for_round(even, 4, 1, 0, flat));
  for (const GradientPair& pair : flat[0]) EXPECT_EQ(pair.gradient, 0.5f);
  // Standard boosting returns no selection.
  EXPECT_FALSE(select_joint_row_indices_for_round(BoostingMode(BoostingMode::Standard{}), 4, 1, 0, flat));
}

TEST(JointMorphContextTest, CopiesThePerOutputStatisticsAndTheRoundsFactors) {
  MorphConfig config;
  config.morph_warmup_iters = 2;
  config.info_score_weight = 0.5f;
  MorphState state = MorphState::create(config, 3, 40, 0.1f);
  state.ema_stats[1] = {0.25f, 2.0f, 0.05f};
  // Output 1 carries mean 0.25 and std 2, while outputs 0 and 2 keep the created mean 0 and std 1.
  // The factors come from iteration 7, the value passed here.
  const JointMorphContext context = JointMorphContext::from_state(state, 7, 40);
  EXPECT_EQ(context.ema_means, (std::vector<float>{0.0f, 0.25f, 0.0f}));
  EXPECT_EQ(context.ema_stds, (std::vector<float>{1.0f, 2.0f, 1.0f}));
  EXPECT_EQ(context.precomputed, MorphPrecomputed::for_iteration(config, 7));
  EXPECT_EQ(context.iteration, 7u);
  EXPECT_EQ(context.total_rounds, 40u);
}

}  // namespace
}  // namespace quorlane
