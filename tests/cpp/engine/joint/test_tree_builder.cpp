/*
 * Checks joint tree building: the seeded column mask, the pop order of JointLeafHeap, and the
 * depth-wise and leaf-wise builders on small columns whose best splits can be worked by hand. The
 * column and inputs_for helpers make a one-feature matrix with hessian 1 and wrap params, matrix
 * and per-output gradients into JointBuildInputs; each test then reads the stumps, their gains,
 * values and statistics, and local_node_ids, where the root is 0 and its children are 1 and 2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "engine/joint/leaf_heap.h"
#include "engine/joint/tree_builder.h"
#include "joint_fixtures.h"

namespace quorlane {
namespace {

using testing::joint_error_of;
using testing::joint_params;

// One output's gradients on one feature: (bin, gradient) per row, hessian 1.
struct Column {
  BinnedMatrix binned;
  std::vector<std::vector<GradientPair>> gradients;
};

Column column(const std::vector<std::uint8_t>& bins, const std::vector<float>& gradients) {
  Column c{BinnedMatrix::create(bins.size(), 1, 254, bins), {{}}};
  for (const float g : gradients) c.gradients[0].push_back({g, 1.0f});
  return c;
}

// params and binned are held by address, so they must outlive the inputs, and later edits to
// params are seen by builds that use them.
JointBuildInputs inputs_for(const TrainParams& params, const BinnedMatrix& binned,
                            const std::vector<std::vector<GradientPair>>& gradients) {
  JointBuildInputs inputs;
  inputs.params = &params;
  inputs.binned = &binned;
  inputs.gradients = gradients;
  inputs.n_outputs = gradients.size();
  return inputs;
}

TEST(JointColumnMaskTest, DrawsOfSeedZeroIterationZero) {
  // The first four draws are 0.39698058, 0.31001914, 0.24019873, 0.33889747.
  EXPECT_EQ(joint_column_mask(0, 0, 0.35f, 4), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(joint_column_mask(0, 0, 0.32f, 4), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(joint_column_mask(0, 0, 0.25f, 4), (std::vector<std::uint32_t>{2}));
  // 0.39698 sits just under draw 0 and 0.39699 just over it, so feature 0 flips in between.
  EXPECT_EQ(joint_column_mask(0, 0, 0.39698f, 4), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(joint_column_mask(0, 0, 0.39699f, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // Nothing selected, a fraction of 1 or NaN: every feature.
  EXPECT_EQ(joint_column_mask(0, 0, 0.2f, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(joint_column_mask(5, 9, 1.0f, 3), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(joint_column_mask(5, 9, NAN, 3), (std::vector<std::uint32_t>{0, 1, 2}));
  // A pure function of seed, iteration, fraction and count.
  EXPECT_EQ(joint_column_mask(17, 3, 0.5f, 50), joint_column_mask(17, 3, 0.5f, 50));
  // Changing only the iteration gives another mask.
  EXPECT_NE(joint_column_mask(17, 3, 0.5f, 50), joint_column_mask(17, 4, 0.5f, 50));
}

TEST(JointLeafHeapTest, EqualGainsPopInHeapOrder) {
  std::vector<float> gains = {1.0f, 1.0f, 1.0f, 1.0f};
  JointLeafHeap heap(gains);
  for (std::size_t slot = 0; slot < 4; ++slot) heap.push(slot);  // A, B, C, D
  std::vector<std::size_t> order;
  while (const auto slot = heap.pop()) order.push_back(*slot);
  // With equal gains the order follows the heap's own layout, not the push order.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 1, 3}));  // A, C, B, D

  gains = {0.5f, 3.0f, 2.0f, 4.0f, 1.0f};
  JointLeafHeap mixed(gains);
  for (std::size_t slot = 0; slot < gains.size(); ++slot) mixed.push(slot);
  order.clear();
  while (const auto slot = mixed.pop()) order.push_back(*slot);
  // Distinct gains pop from largest to smallest: 4, 3, 2, 1, 0.5 at slots 3, 1, 2, 4, 0.
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 1, 2, 4, 0}));
}

TEST(JointTreeBuilderTest, MaxDepthZeroActsAsOne) {
  const Column c = column({0, 1, 2, 3, 4, 5, 6, 7}, {-3, -2, -1, 0, 1, 2, 3, 4});
  TrainParams params = joint_params();
  params.max_depth = 0;
  const JointRoundResult tree = build_joint_round_depthwise(inputs_for(params, c.binned, c.gradients));
  ASSERT_EQ(tree.stumps.size(), 1u);
  // Depth 0 still splits the root once, and only the root.
  EXPECT_EQ(tree.local_node_ids, (std::vector<std::uint64_t>{0}));
  params.max_depth = 2;
  // Depth 2 gives the root and both children, three stumps.
  EXPECT_EQ(build_joint_round_depthwise(inputs_for(params, c.binned, c.gradients)).stumps.size(), 3u);
}

TEST(JointTreeBuilderTest, RootsThatCannotSplitGiveAnEmptyTree) {
  const Column c = column({0, 1, 2, 3}, {-1, -1, 1, 1});
  TrainParams params = joint_params();
  params.min_data_in_leaf = 3;  // 4 rows < 2 x 3
  EXPECT_TRUE(build_joint_round_depthwise(inputs_for(params, c.binned, c.gradients)).stumps.empty());
  const Column flat = column({0, 1, 2, 3}, {1, 1, 1, 1});
  params = joint_params();
  params.lambda_l2 = 0.0f;
  // Equal gradients with no L2 leave every split without gain, so the root stays a leaf.
  EXPECT_TRUE(build_joint_round_depthwise(inputs_for(params, flat.binned, flat.gradients)).stumps.empty());
}

TEST(JointTreeBuilderTest, MissingRowsFollowTheLargerSideAndTheLeftOneOnTies) {
  TrainParams params = joint_params();
  params.max_depth = 1;
  // Two rows each side of the threshold, one missing row: ties go left.
  const Column tie = column({0, 0, 9, 9, 255}, {-2, -2, 2, 2, 0});
  JointRoundResult tree = build_joint_round_depthwise(inputs_for(params, tie.binned, tie.gradients));
  ASSERT_EQ(tree.stumps.size(), 1u);
  EXPECT_TRUE(tree.stumps[0].default_left);
  EXPECT_EQ(tree.stumps[0].left_stats.count, 3u);
  // Bins 0 and 9 split the rows two against two; the missing row joins the left, making 3 and 2.
  EXPECT_EQ(tree.stumps[0].right_stats.count, 2u);
  // Three rows on the right: the missing row goes right.
  const Column right = column({0, 0, 9, 9, 9, 255}, {-2, -2, 2, 2, 2, 7});
  tree = build_joint_round_depthwise(inputs_for(params, right.binned, right.gradients));
  ASSERT_EQ(tree.stumps.size(), 1u);
  EXPECT_FALSE(tree.stumps[0].default_left);
  EXPECT_EQ(tree.stumps[0].right_stats.count, 4u);
  // Right side: three 2s plus the missing row's 7 is 13, over hessian 4 plus 1 and 1e-6 for the
  // value.
  EXPECT_EQ(tree.stumps[0].right_stats.sum_gradient, 13.0f);
  EXPECT_EQ((*tree.stumps[0].multi_output_values).second[0], -13.0f / ((4.0f + 1.0f) + 1e-6f));
}

TEST(JointTreeBuilderTest, ASplitFailingMinRowsLeavesItsNodeALeafAndSiblingsGoOn) {
  // Root splits 0-3 | 4-7. The left child's only split is 1 | 3 rows, which
  // fails min_data_in_leaf 2; the right child splits 2 | 2.
  const Column c = column({0, 1, 1, 1, 5, 5, 6, 6}, {-5, -4, -4, -4, 6, 6, 10, 10});
  TrainParams params = joint_params();
  params.min_data_in_leaf = 2;
  params.max_depth = 2;
  params.lambda_l2 = 0.0f;
  const JointRoundResult tree = build_joint_round_depthwise(inputs_for(params, c.binned, c.gradients));
  // Only the root (0) and its right child (2) split; the left child (1) stays a leaf.
  EXPECT_EQ(tree.local_node_ids, (std::vector<std::uint64_t>{0, 2}));
}

TEST(JointTreeBuilderTest, StumpsCarryBothChildrenValuesAndStatisticsOverAllOutputs) {
  const BinnedMatrix binned = BinnedMatrix::create(4, 1, 254, {0, 0, 3, 3});
  const std::vector<std::vector<GradientPair>> gradients = {{{-1.0f, 1.0f}, {-2.0f, 1.0f}, {1.0f, 1.0f}, {2.0f, 1.0f}},
                                                            {{4.0f, 2.0f}, {4.0f, 2.0f}, {-4.0f, 2.0f}, {-3.0f, 2.0f}}};
  TrainParams params = joint_params();
  params.max_depth = 1;
  const JointRoundResult tree = build_joint_round_depthwise(inputs_for(params, binned, gradients));
  ASSERT_EQ(tree.stumps.size(), 1u);
  const TrainedStump& stump = tree.stumps[0];
  const auto& [left, right] = *stump.multi_output_values;
  // Left rows 0 and 1: output 0 has gradient -3 and hessian 2, giving 3 / (2 + 1 + 1e-6); output 1
  // has gradient 8 and hessian 4, giving -8 / (4 + 1 + 1e-6).
  EXPECT_EQ(left, (std::vector<float>{3.0f / (3.0f + 1e-6f), -8.0f / (5.0f + 1e-6f)}));
  EXPECT_EQ(right, (std::vector<float>{-3.0f / (3.0f + 1e-6f), 7.0f / (5.0f + 1e-6f)}));
  // The scalar left and right values are the first output's.
  EXPECT_EQ(*stump.left_value.as_constant(), left[0]);
  EXPECT_EQ(*stump.right_value.as_constant(), right[0]);
  // Statistics sum over all outputs: gradient -3 + 8 = 5 and hessian 2 + 4 = 6, and the
  // squared-gradient sum stays 0.
  EXPECT_EQ(stump.left_stats.sum_gradient, -3.0f + 8.0f);
  EXPECT_EQ(stump.left_stats.sum_hessian, 6.0f);
  EXPECT_EQ(stump.left_stats.sum_gradient_sq, 0.0f);
  // Bins 0 and 3 separate at threshold 0.
  EXPECT_EQ(stump.threshold_bin, 0);
  EXPECT_FALSE(stump.categorical_bitset);
  EXPECT_EQ(stump.weight, 1.0f);
}

TEST(JointTreeBuilderTest, CategoricalSplitsStoreTheirBitsetBytes) {
  // Categories 1 and 9 (ids up to 9) go left.
  const BinnedMatrix binned = BinnedMatrix::create(6, 1, 254, {1, 9, 0, 4, 4, 0});
  const std::vector<std::vector<GradientPair>> gradients = {
      {{-3.0f, 1.0f}, {-3.0f, 1.0f}, {3.0f, 1.0f}, {3.0f, 1.0f}, {3.0f, 1.0f}, {3.0f, 1.0f}}};
  // Feature 0 has 10 categories; the entry for feature 7 lies beyond the matrix's single feature.
  const std::vector<JointCategoricalFeature> categorical = {{0, 10}, {7, 3}};
  TrainParams params = joint_params();
  params.max_depth = 1;
  JointBuildInputs inputs = inputs_for(params, binned, gradients);
  inputs.categorical_features = categorical;
  const JointRoundResult tree = build_joint_round_depthwise(inputs);
  ASSERT_EQ(tree.stumps.size(), 1u);
  EXPECT_TRUE(tree.stumps[0].is_categorical);
  // One bit per category over two bytes: bit 1 of byte 0 is category 1, and bit 1 of byte 1 is
  // category 9.
  EXPECT_EQ(tree.stumps[0].categorical_bitset, (std::vector<std::uint8_t>{0b10, 0b10}));
  EXPECT_EQ(tree.stumps[0].threshold_bin, 0);
  // A category count of 1 yields nothing, and the feature is not tried numerically.
  const std::vector<JointCategoricalFeature> single = {{0, 1}};
  inputs.categorical_features = single;
  EXPECT_TRUE(build_joint_round_depthwise(inputs).stumps.empty());
}

TEST(JointTreeBuilderTest, InteractionGroupsNarrowTheChildrensFeatures) {
  // Groups {0, 1} and {2}; feature 3 is in no group. The root splits on
  // feature 0; below it feature 2 would be best but is not allowed.
  const std::size_t rows = 16;
  std::vector<std::uint8_t> bins(rows * 4);
  std::vector<std::vector<GradientPair>> gradients(1, std::vector<GradientPair>(rows));
  for (std::size_t r = 0; r < rows; ++r) {
    const bool a = r < 8, b = r % 2 == 0, c = r % 4 < 2;
    bins[r * 4 + 0] = a ? 0 : 1;
    bins[r * 4 + 1] = c ? 0 : 1;
    bins[r * 4 + 2] = b ? 0 : 1;
    bins[r * 4 + 3] = static_cast<std::uint8_t>(r % 3);
    // Feature 0 carries ±10, feature 2 ±4 and feature 1 ±1 of each gradient, so unconstrained the
    // root takes feature 0 and the next level feature 2.
    gradients[0][r] = {(a ? -10.0f : 10.0f) + (b ? -4.0f : 4.0f) + (c ? -1.0f : 1.0f), 1.0f};
  }
  const BinnedMatrix binned = BinnedMatrix::create(rows, 4, 254, bins);
  TrainParams params = joint_params();
  params.max_depth = 2;
  params.lambda_l2 = 0.0f;
  JointRoundResult free_tree = build_joint_round_depthwise(inputs_for(params, binned, gradients));
  ASSERT_EQ(free_tree.stumps.size(), 3u);
  EXPECT_EQ(free_tree.stumps[1].feature_index, 2u);
  // Feature 0 belongs to group {0, 1}, so the children below it take feature 1 rather than feature
  // 2.
  params.interaction_constraints = {{0, 1}, {2}};
  for (const bool leaf : {false, true}) {
    params.max_leaves = 8;
    // Both builders must apply the groups alike; the leaf-wise one gets a budget of 8 leaves.
    const JointRoundResult tree = leaf ? build_joint_round_leafwise(inputs_for(params, binned, gradients), 8)
                                       : build_joint_round_depthwise(inputs_for(params, binned, gradients));
    ASSERT_EQ(tree.stumps.size(), 3u);
    EXPECT_EQ(tree.stumps[0].feature_index, 0u);
    EXPECT_EQ(tree.stumps[1].feature_index, 1u);
    EXPECT_EQ(tree.stumps[2].feature_index, 1u);
  }
}

TEST(JointTreeBuilderTest, LeafBudgetsAndDepth) {
  const Column c = column({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {-6, -5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 6});
  TrainParams params = joint_params();
  params.max_depth = 5;
  params.lambda_l2 = 0.0f;
  const JointBuildInputs inputs = inputs_for(params, c.binned, c.gradients);
  // A budget of 0 or 1 leaves allows no split.
  EXPECT_TRUE(build_joint_round_leafwise(inputs, 0).stumps.empty());
  EXPECT_TRUE(build_joint_round_leafwise(inputs, 1).stumps.empty());
  // Two leaves allow only the root split.
  const JointRoundResult two = build_joint_round_leafwise(inputs, 2);
  ASSERT_EQ(two.stumps.size(), 1u);
  EXPECT_EQ(two.local_node_ids[0], 0u);
  // Five leaves make four splits, since each split adds one leaf.
  EXPECT_EQ(build_joint_round_leafwise(inputs, 5).stumps.size(), 4u);
  params.max_depth = 1;
  // max_depth 1 caps the tree at the root split despite a budget of 100.
  EXPECT_EQ(build_joint_round_leafwise(inputs_for(params, c.binned, c.gradients), 100).stumps.size(), 1u);
}

// (local id, feature, threshold, left values, right values) of a tree's splits.
std::map<std::uint64_t, std::tuple<std::uint32_t, std::uint16_t, std::vector<float>, std::vector<float>>> splits_of(
    const JointRoundResult& tree) {
  std::map<std::uint64_t, std::tuple<std::uint32_t, std::uint16_t, std::vector<float>, std::vector<float>>> out;
  for (std::size_t i = 0; i < tree.stumps.size(); ++i) {
    const TrainedStump& s = tree.stumps[i];
    // Keyed by local id, so the two builders' stump orders need not match.
    out[tree.local_node_ids[i]] = {s.feature_index, s.threshold_bin, s.multi_output_values->first,
                                   s.multi_output_values->second};
  }
  return out;
}

TEST(JointTreeBuilderTest, UnlimitedLeafWiseGrowthMakesTheDepthWiseSplits) {
  // Without missing values: a node whose non-missing rows all fall on one
  // side keeps choosing to split off its missing rows, which then rejoin the
  // larger side and leave it a leaf.
  const BinnedMatrix binned = testing::random_bins(400, 6, 30, 3);
  const auto gradients = testing::random_gradients(3, 400, 4);
  TrainParams params = joint_params();
  params.max_depth = 4;
  params.min_data_in_leaf = 5;
  const JointBuildInputs inputs = inputs_for(params, binned, gradients);
  const JointRoundResult level = build_joint_round_depthwise(inputs);
  const JointRoundResult leaf = build_joint_round_leafwise(inputs, 1000);
  // More than five splits, so the comparison spans several levels.
  EXPECT_GT(level.stumps.size(), 5u);
  EXPECT_EQ(splits_of(level), splits_of(leaf));
  // With a budget the leaf-wise tree commits the best open gain first: after
  // the root, the better of its two children.
  const JointRoundResult small = build_joint_round_leafwise(inputs, 3);
  ASSERT_EQ(small.stumps.size(), 2u);
  std::map<std::uint64_t, float> gain_of;
  for (std::size_t i = 0; i < level.stumps.size(); ++i) gain_of[level.local_node_ids[i]] = level.stumps[i].gain;
  ASSERT_TRUE(gain_of.count(1) && gain_of.count(2));
  // The second stump is the root child with the larger gain in the depth-wise tree.
  EXPECT_EQ(small.local_node_ids[1], gain_of[2] > gain_of[1] ? 2u : 1u);
}

TEST(JointTreeBuilderTest, ChecksComeBeforeAnyTreeWorkInEachBuildersOrder) {
  const Column c = column({0, 1, 2, 3}, {-1, -1, 1, 1});
  TrainParams params = joint_params();
  JointBuildInputs inputs = inputs_for(params, c.binned, c.gradients);
  // Claims two outputs while only one gradient list is given.
  inputs.n_outputs = 2;
  EXPECT_EQ(joint_error_of([&] { build_joint_round_depthwise(inputs); }), "expected 2 gradient vectors, got 1");
  const std::vector<std::vector<GradientPair>> short_lists = {{{0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}},
                                                              {{0.0f, 1.0f}}};
  inputs.gradients = short_lists;
  // Both builders check each list against the row count of 4.
  EXPECT_EQ(joint_error_of([&] { build_joint_round_depthwise(inputs); }), "gradient vector for output 1 has length 1 != 4");
  EXPECT_EQ(joint_error_of([&] { build_joint_round_leafwise(inputs, 4); }),
            "gradient vector for output 1 has length 1 != 4");

  // Both the exposures and the interaction groups are wrong: each builder
  // reports its own first check.
  inputs = inputs_for(params, c.binned, c.gradients);
  // inputs holds params by address, so these later edits apply to the builds below.
  params.neutralization_config = NeutralizationConfig{1e-6f, 0.5f, NeutralizationKind::SplitPenalty};
  params.interaction_constraints = {{0, 3}};
  const std::string exposures = "factor_exposures are required when neutralization='split_penalty'";
  const std::string groups =
      "interaction_constraints: InvalidConfig(\"interaction_constraints group 0 references feature 3 which exceeds "
      "feature_count 1\")";
  // The depth-wise builder checks the exposures before the groups and the leaf-wise builder the
  // groups first; clearing the groups lets its exposure check show.
  EXPECT_EQ(joint_error_of([&] { build_joint_round_depthwise(inputs); }), exposures);
  EXPECT_EQ(joint_error_of([&] { build_joint_round_leafwise(inputs, 4); }), groups);
  params.interaction_constraints.clear();
  EXPECT_EQ(joint_error_of([&] { build_joint_round_leafwise(inputs, 4); }), exposures);
  // 65 groups are one past the limit of 64.
  params.interaction_constraints.assign(65, std::vector<std::uint32_t>{0});
  params.neutralization_config->split_penalty = 0.0f;  // no penalty, no exposures needed
  EXPECT_EQ(joint_error_of([&] { build_joint_round_depthwise(inputs); }),
            "interaction_constraints: InvalidConfig(\"interaction_constraints supports at most 64 groups (got 65)\")");
}

}  // namespace
}  // namespace quorlane
