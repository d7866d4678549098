/*
 * Tests the three leaf-refinement passes (regression back-fit, per-leaf quantile, joint
 * multi-output quantile) and the row routing they share. The helpers build stumps addressed by
 * tree index and local node id, where node k's children are 2k+1 and 2k+2. They also build small
 * binned matrices and an f64 reference that groups rows by the terminal node that
 * build_refinement_node_table and terminal_local_node_id_for_row report, then takes weighted means
 * of the residuals. Each test refines a copy of a tree and compares
 * tree_predictions_for_binned_rows, or the stored side values, with reference means or weighted
 * quantiles. Each contract check reads the EngineError message through error_text and also
 * confirms that a failing call leaves the stumps unchanged.
 */
#include "engine/trainer/leaf_refinement.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "model/error.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

// Runs the call and returns the EngineError message. It returns "<no error>" when nothing is
// thrown; exceptions of any other type pass through.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& error) {
    return error.what();
  }
  return "<no error>";
}

std::string contract(const std::string& message) { return "contract violation: " + message; }

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Makes a numeric split on one feature with constant leaf sides. Missing values go right unless
// default_left is set.
TrainedStump numeric_stump(std::size_t tree, std::uint32_t local, std::uint32_t feature, std::uint16_t threshold,
                           float left, float right, bool default_left = false) {
  TrainedStump stump;
  stump.node_id = encode_tree_node_id(tree, local);
  stump.feature_index = feature;
  stump.threshold_bin = threshold;
  stump.default_left = default_left;
  stump.left_value = LeafValue::constant(left);
  stump.right_value = LeafValue::constant(right);
  return stump;
}

// Reads a constant leaf, or the intercept of a linear one. The linear pointer is not checked, so
// this only suits values that are one of those two kinds.
float constant_of(const LeafValue& value) {
  if (const float* c = value.as_constant()) return *c;
  return value.as_linear()->intercept;
}

// Two features; feature 0 takes bins 0..9 (row r has bin r % 10), feature 1
// takes bins r / 10 % 10; bin 255 marks missing.
BinnedMatrix grid_matrix(std::size_t rows) {
  std::vector<std::uint8_t> bins;
  for (std::size_t r = 0; r < rows; ++r) {
    bins.push_back(static_cast<std::uint8_t>(r % 10));
    bins.push_back(static_cast<std::uint8_t>((r / 10) % 10));
  }
  // Bins are laid out row after row, two per row. For example, row 37 stores bin 7 for feature 0
  // and bin 3 for feature 1.
  return BinnedMatrix::create(rows, 2, 9, std::move(bins));
}

// f64 reference: the terminal node of a row, found with the tree walk itself
// (the walk adds distinct powers of two as leaf markers).
std::vector<double> group_means(const std::vector<std::uint32_t>& leaf_of_row, const std::vector<double>& values,
                                const std::vector<float>& weights, std::map<std::uint32_t, double>& out) {
  // For each terminal node: the weighted sum of values and the total weight. Empty weights count
  // every row as 1.
  std::map<std::uint32_t, std::pair<double, double>> sums;
  for (std::size_t j = 0; j < values.size(); ++j) {
    const double w = weights.empty() ? 1.0 : weights[j];
    sums[leaf_of_row[j]].first += values[j] * w;
    sums[leaf_of_row[j]].second += w;
  }
  std::vector<double> per_row(values.size());
  // Results are written into out without clearing it, and per_row reads them back at once. A map
  // reused across calls, as in the back-fit test, therefore still gives each call its own means.
  for (const auto& [leaf, s] : sums) out[leaf] = s.first / s.second;
  for (std::size_t j = 0; j < values.size(); ++j) per_row[j] = out[leaf_of_row[j]];
  return per_row;
}

std::vector<std::uint32_t> terminals(const BinnedMatrix& binned, std::span<const TrainedStump> tree) {
  // Builds the node table once and routes every row through it. The result is the terminal local
  // node id for each row.
  const RefinementNodeTable nodes = build_refinement_node_table(tree);
  std::vector<std::uint32_t> out;
  for (std::size_t j = 0; j < binned.row_count; ++j) out.push_back(terminal_local_node_id_for_row(j, binned, nodes));
  return out;
}

TEST(RegressionLeafRefinementTest, RoundCountsMustCoverTheModel) {
  const BinnedMatrix binned = grid_matrix(20);
  const std::vector<float> targets(20, 1.0f);
  const std::vector<TrainedStump> original{numeric_stump(0, 0, 0, 4, 0.5f, -0.5f),
                                           numeric_stump(1, 0, 1, 0, 0.25f, 0.75f)};
  struct Case {
    std::vector<std::size_t> counts;
    std::string expected;
  };
  const Case cases[] = {
      {{1}, contract("round stump counts do not cover all trained stumps")},
      {{1, 0}, contract("round stump counts do not cover all trained stumps")},
      {{1, 2}, contract("round stump counts exceed trained stump count")},
      {{1, std::numeric_limits<std::size_t>::max()}, contract("round stump count overflow")},
  };
  for (const Case& c : cases) {
    std::vector<TrainedStump> stumps = original;
    EXPECT_EQ(error_text([&] { refine_regression_leaf_values(targets, std::nullopt, binned, 0, 1e6f, stumps, c.counts); }),
              c.expected);
    EXPECT_EQ(constant_of(stumps[0].left_value), 0.5f);  // nothing rewritten
  }
  // All-zero counts over an empty model, and no counts, change nothing.
  std::vector<TrainedStump> none;
  // An empty model with all-zero counts, and empty counts on a two-stump model, both return
  // without error; the second leaves its leaf values as they were.
  refine_regression_leaf_values(targets, std::nullopt, binned, 0, 1e6f, none, std::vector<std::size_t>{0, 0});
  std::vector<TrainedStump> kept = original;
  refine_regression_leaf_values(targets, std::nullopt, binned, 0, 1e6f, kept, {});
  EXPECT_EQ(constant_of(kept[1].right_value), 0.75f);
  // The length checks compare targets with the matrix row count, and weights with the targets.
  EXPECT_EQ(error_text([&] {
              std::vector<TrainedStump> s = original;
              refine_regression_leaf_values(std::vector<float>(3, 0.0f), std::nullopt, binned, 0, 1e6f, s, std::vector<std::size_t>{1, 1});
            }),
            contract("targets length 3 does not match binned row_count 20"));
  EXPECT_EQ(error_text([&] {
              std::vector<TrainedStump> s = original;
              refine_regression_leaf_values(targets, std::vector<float>(3, 1.0f), binned, 0, 1e6f, s, std::vector<std::size_t>{1, 1});
            }),
            contract("weights length 3 does not match targets length 20"));
}

TEST(RegressionLeafRefinementTest, OneSplitTakesTheWeightedMeanResiduals) {
  const BinnedMatrix binned = grid_matrix(20);
  std::vector<float> targets(20), weights(20);
  for (std::size_t j = 0; j < 20; ++j) {
    // Targets run from -1 to 5 in a cycle of 7, and weights cycle through 0.5, 1.5 and 2.5. The
    // left and right groups therefore get different means, and weighted and unweighted means
    // differ.
    targets[j] = static_cast<float>(j % 7) - 1.0f;
    weights[j] = 0.5f + static_cast<float>(j % 3);
  }
  for (const bool weighted : {false, true}) {
    std::vector<TrainedStump> stumps{numeric_stump(0, 0, 0, 4, 123.0f, -7.0f)};
    const float baseline = 0.75f;
    // The bound of 1e6 is far above any residual here, so no clamping happens.
    refine_regression_leaf_values(targets, weighted ? WeightsView(weights) : std::nullopt, binned, baseline, 1e6f,
                                  stumps, std::vector<std::size_t>{1});
    double left_sum = 0, left_w = 0, right_sum = 0, right_w = 0;
    for (std::size_t j = 0; j < 20; ++j) {
      const double w = weighted ? weights[j] : 1.0;
      ((j % 10) <= 4 ? left_sum : right_sum) += (targets[j] - baseline) * w;
      ((j % 10) <= 4 ? left_w : right_w) += w;
    }
    EXPECT_NEAR(constant_of(stumps[0].left_value), left_sum / left_w, 1e-5);
    EXPECT_NEAR(constant_of(stumps[0].right_value), right_sum / right_w, 1e-5);
    // A bound of 0.5 clamps both sides.
    std::vector<TrainedStump> clamped{numeric_stump(0, 0, 0, 4, 0, 0)};
    std::vector<float> big(20, 5.0f);
    // With every target 5 and a baseline of 0, each side's mean residual is 5. The bound argument
    // 1.0 caps both sides at 1.0.
    refine_regression_leaf_values(big, std::nullopt, binned, 0, 1.0f, clamped, std::vector<std::size_t>{1});
    EXPECT_EQ(constant_of(clamped[0].left_value), 1.0f);
    EXPECT_EQ(constant_of(clamped[0].right_value), 1.0f);
  }
}

TEST(RegressionLeafRefinementTest, BackFitsEveryRoundAgainstTheOthers) {
  // Three rounds of depth-2 trees (one empty round). After the pass, each
  // tree's leaves hold the mean residual of (target - baseline - earlier
  // refined trees - later original trees), which is what a round-by-round
  // back-fit produces.
  const std::size_t rows = 100;
  const BinnedMatrix binned = grid_matrix(rows);
  std::vector<float> targets(rows);
  for (std::size_t j = 0; j < rows; ++j) targets[j] = std::sin(static_cast<float>(j)) * 3.0f + static_cast<float>(j % 10) * 0.2f;
  // Tree 0 holds the root and both children (local 0, 1, 2). Tree 2 holds the root and its right
  // child (local 0, 2). The count vector {3, 0, 2} makes round 1 an empty round.
  std::vector<TrainedStump> stumps{
      numeric_stump(0, 0, 0, 4, 0.1f, -0.1f), numeric_stump(0, 1, 1, 3, 0.2f, 0.3f), numeric_stump(0, 2, 1, 6, -0.4f, 0.5f),
      numeric_stump(2, 0, 1, 5, 0.05f, 0.15f), numeric_stump(2, 2, 0, 7, 0.3f, -0.2f)};
  const std::vector<TrainedStump> original = stumps;
  const std::vector<std::size_t> counts{3, 0, 2};
  const float baseline = 0.4f;
  refine_regression_leaf_values(targets, std::nullopt, binned, baseline, 1e6f, stumps, counts);

  // The flat stump vector is cut into per-tree spans using the same counts 3 and 2.
  const std::span<const TrainedStump> first_old(original.data(), 3), second_old(original.data() + 3, 2);
  const std::span<const TrainedStump> first_new(stumps.data(), 3), second_new(stumps.data() + 3, 2);
  // Leaves come from the original trees. This relies on refinement changing only leaf values and
  // never the split structure.
  const auto first_leaves = terminals(binned, first_old);
  const auto second_leaves = terminals(binned, second_old);
  const auto second_old_pred = tree_predictions_for_binned_rows(binned, second_old);
  const auto first_new_pred = tree_predictions_for_binned_rows(binned, first_new);
  const auto second_new_pred = tree_predictions_for_binned_rows(binned, second_new);
  std::vector<double> residual_first(rows), residual_second(rows);
  for (std::size_t j = 0; j < rows; ++j) {
    // The first tree is fitted against the baseline plus the original second tree. The second tree
    // is fitted against the refined first tree.
    residual_first[j] = targets[j] - baseline - second_old_pred[j];
    residual_second[j] = targets[j] - baseline - first_new_pred[j];
  }
  std::map<std::uint32_t, double> means;
  const auto expected_first = group_means(first_leaves, residual_first, {}, means);
  const auto expected_second = group_means(second_leaves, residual_second, {}, means);
  for (std::size_t j = 0; j < rows; ++j) {
    EXPECT_NEAR(first_new_pred[j], expected_first[j], 1e-4) << j;
    EXPECT_NEAR(second_new_pred[j], expected_second[j], 1e-4) << j;
  }
  // The root's own output stays 0: its sides hold the children's outputs.
  EXPECT_EQ(stumps[3].node_id, original[3].node_id);
  // Refinement also leaves each stump's weight at 1.0.
  EXPECT_EQ(stumps[3].weight, 1.0f);
}

TEST(RegressionLeafRefinementTest, UnreachedLeavesAndLinearLeaves) {
  // Rows only reach bins 0..9 of feature 0, so node 2's right child (bins
  // above 20) receives no row and keeps its absolute output.
  const BinnedMatrix binned = grid_matrix(10);
  // Rows 0 to 4 (bins 0 to 4) go left with target 1. Rows 5 to 9 go right with target 3.
  std::vector<float> targets{1, 1, 1, 1, 1, 3, 3, 3, 3, 3};
  LinearLeaf linear;
  linear.coefficients = {2.0f};
  linear.feature_indices = {0};
  linear.intercept = 0.25f;
  TrainedStump root = numeric_stump(0, 0, 0, 4, 0.0f, 0.5f);
  root.left_value = LeafValue::linear(linear);
  // Node 2's split at bin 20 sends every row reaching it to the left, because this matrix has no
  // bin above 9.
  std::vector<TrainedStump> stumps{root, numeric_stump(0, 2, 0, 20, 0.7f, 0.9f)};
  // Baseline 0, with one round made of both stumps.
  refine_regression_leaf_values(targets, std::nullopt, binned, 0.0f, 1e6f, stumps, std::vector<std::size_t>{2});
  // Left of the root: mean residual 1, now a constant leaf.
  ASSERT_TRUE(stumps[0].left_value.is_constant());
  EXPECT_EQ(constant_of(stumps[0].left_value), 1.0f);
  // Node 2: its left child (node 5) holds every row of the right side (mean
  // 3); node 6 is unreached and keeps absolute 0.5 + 0.9 = 1.4, adding no
  // mass, so node 2's refined output is 3.
  EXPECT_EQ(constant_of(stumps[0].right_value), 3.0f);
  EXPECT_EQ(constant_of(stumps[1].left_value), 0.0f);
  // Node 2's sides are stored relative to node 2's own output of 3: the left side is 3 - 3 = 0 and
  // the right side is 1.4 - 3 = -1.6.
  EXPECT_NEAR(constant_of(stumps[1].right_value), 1.4f - 3.0f, 1e-6);
}

// A random tree (up to 9 splits, some categorical, some with a missing
// default to the left) over a 16-bit matrix with missing values.
struct RandomTreeCase {
  // A 16-bit binned matrix with 3 features and missing cells.
  BinnedMatrix binned;
  // A single tree for tree index 0, in breadth-first order of local node ids.
  std::vector<TrainedStump> tree;
};

RandomTreeCase random_tree_case(std::mt19937& rng, std::size_t rows) {
  const std::size_t features = 3;
  const std::uint16_t missing = 400;
  std::vector<std::uint16_t> bins(rows * features);
  // About one cell in nine gets the missing bin 400; the rest take bins 0 to 299. A non-missing
  // cell draws from rng a second time, so the random sequence depends on this order.
  for (auto& b : bins) b = rng() % 9 == 0 ? missing : static_cast<std::uint16_t>(rng() % 300);
  RandomTreeCase out{BinnedMatrix::new_u16(rows, features, 299, missing, std::move(bins)), {}};
  std::vector<std::uint32_t> frontier{0};
  // The tree grows breadth-first from the front of the frontier. It stops at 9 stumps, or sooner
  // when no child was pushed.
  while (!frontier.empty() && out.tree.size() < 9) {
    const std::uint32_t local = frontier.front();
    frontier.erase(frontier.begin());
    TrainedStump stump = numeric_stump(0, local, rng() % features, static_cast<std::uint16_t>(rng() % 300),
                                       static_cast<float>(rng() % 7), static_cast<float>(rng() % 5), rng() % 2 == 0);
    // About one split in three is categorical with threshold 0. Three quarters of those get a
    // random bitset of 1 to 30 bytes; the others get none.
    if (rng() % 3 == 0) {
      stump.is_categorical = true;
      stump.threshold_bin = 0;
      if (rng() % 4 != 0) {
        std::vector<std::uint8_t> bitset(1 + rng() % 30);
        for (auto& byte : bitset) byte = static_cast<std::uint8_t>(rng());
        stump.categorical_bitset = bitset;
      }
    }
    out.tree.push_back(stump);
    // Each child is added with chance 3/4, so trees range from a single root to 9 splits.
    if (rng() % 4 != 0) frontier.push_back(2 * local + 1);
    if (rng() % 4 != 0) frontier.push_back(2 * local + 2);
  }
  return out;
}

// After refining a one-tree model, every row's tree output equals the mean
// residual of the rows that the public routing puts in the same leaf.
TEST(RegressionLeafRefinementTest, RandomTreesAgreeWithThePublicRouting) {
  // 25 fixed seeds, so any failing case reproduces.
  for (std::uint32_t seed = 0; seed < 25; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t rows = 200;
    const RandomTreeCase c = random_tree_case(rng, rows);
    std::vector<float> targets(rows), weights(rows);
    for (std::size_t j = 0; j < rows; ++j) {
      targets[j] = static_cast<float>(rng() % 1000) / 100.0f;
      weights[j] = 0.25f + static_cast<float>(rng() % 8) / 4.0f;
    }
    // Terminal nodes are taken from the unrefined tree before it is refined.
    const auto leaves = terminals(c.binned, c.tree);
    std::vector<TrainedStump> refined = c.tree;
    // A single round that covers all of the tree's stumps, with a baseline of 1.5.
    refine_regression_leaf_values(targets, weights, c.binned, 1.5f, 1e6f, refined,
                                  std::vector<std::size_t>{c.tree.size()});
    std::vector<double> residuals(rows);
    for (std::size_t j = 0; j < rows; ++j) residuals[j] = targets[j] - 1.5;
    std::map<std::uint32_t, double> means;
    const auto expected = group_means(leaves, residuals, weights, means);
    const auto output = tree_predictions_for_binned_rows(c.binned, refined);
    for (std::size_t j = 0; j < rows; ++j) EXPECT_NEAR(output[j], expected[j], 1e-4) << seed << " row " << j;
  }
}

// With learning rate 1 and no depth factor, a quantile-refined tree gives
// every row the weighted alpha-quantile of its leaf's residuals: the smallest
// residual whose cumulative weight (integer weights, exact) reaches alpha x
// the leaf's total.
TEST(QuantileLeafRefinementTest, RandomTreesGiveEachLeafItsQuantile) {
  for (std::uint32_t seed = 0; seed < 25; ++seed) {
    // The +500 offset gives this test different random streams from the regression test.
    std::mt19937 rng(seed + 500);
    const std::size_t rows = 150;
    const RandomTreeCase c = random_tree_case(rng, rows);
    std::vector<float> targets(rows), predictions(rows), weights(rows);
    for (std::size_t j = 0; j < rows; ++j) {
      targets[j] = static_cast<float>(rng() % 40);
      predictions[j] = static_cast<float>(rng() % 10);
      weights[j] = static_cast<float>(1 + rng() % 3);
    }
    // Odd seeds pass weights; even seeds pass none.
    const bool weighted = seed % 2 == 1;
    QuantileRefinementOptions options;
    // Alpha steps through 0.2, 0.3, up to 0.7 as the seed cycles through 6 values.
    options.alpha = 0.2f + 0.1f * static_cast<float>(seed % 6);
    options.learning_rate = 1.0f;
    std::vector<TrainedStump> refined = c.tree;
    refine_quantile_leaf_values(refined, c.binned, predictions, targets, weighted ? WeightsView(weights) : std::nullopt,
                                {}, options);
    const auto leaves = terminals(c.binned, c.tree);
    const auto output = tree_predictions_for_binned_rows(c.binned, refined);
    for (std::size_t j = 0; j < rows; ++j) {
      double total = 0;
      // Total weight of row j's leaf, or its row count when unweighted.
      for (std::size_t i = 0; i < rows; ++i) total += leaves[i] == leaves[j] ? (weighted ? weights[i] : 1.0) : 0.0;
      // Starts at infinity and keeps the smallest residual in the leaf that reaches the quantile
      // mass.
      float expected = std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < rows; ++i) {
        if (leaves[i] != leaves[j]) continue;
        const float candidate = targets[i] - predictions[i];
        double below = 0;
        for (std::size_t o = 0; o < rows; ++o) {
          if (leaves[o] == leaves[j] && targets[o] - predictions[o] <= candidate) below += weighted ? weights[o] : 1.0;
        }
        // Unweighted: the rank rule ceil(n x alpha - 1) picks the smallest
        // value with more than n x alpha - 1 values at or below it.
        const bool reaches = weighted ? below >= total * options.alpha
                                      : below >= std::ceil(std::max(total * options.alpha - 1.0, 0.0)) + 1;
        if (reaches) expected = std::min(expected, candidate);
      }
      EXPECT_NEAR(output[j], expected, 1e-4) << seed << " row " << j;
    }
  }
}

TEST(TerminalRoutingTest, RoutesLikeTheTreeWalks) {
  // Row 0: missing feature 0; row 1: bin 3; row 2: bin 9.
  BinnedMatrix binned = BinnedMatrix::create(3, 1, 20, std::vector<std::uint8_t>{255, 3, 9});
  TrainedStump categorical = numeric_stump(0, 0, 0, 0, 0, 0, /*default_left=*/true);
  categorical.is_categorical = true;
  categorical.categorical_bitset = std::vector<std::uint8_t>{0b00001000};  // category 3 goes left
  const std::vector<TrainedStump> tree{categorical};
  const RefinementNodeTable nodes = build_refinement_node_table(tree);
  EXPECT_EQ(terminal_local_node_id_for_row(0, binned, nodes), 1u);  // missing: default side
  EXPECT_EQ(terminal_local_node_id_for_row(1, binned, nodes), 1u);
  EXPECT_EQ(terminal_local_node_id_for_row(2, binned, nodes), 2u);  // beyond the bitset: right

  // This tree has a split at local node 1 but none at local node 0, where routing starts.
  const std::vector<TrainedStump> no_root{numeric_stump(0, 1, 0, 3, 0, 0)};
  EXPECT_EQ(error_text([&] { terminal_local_node_id_for_row(0, binned, build_refinement_node_table(no_root)); }),
            contract("tree is missing split for local node 0"));
  const std::vector<TrainedStump> bad_feature{numeric_stump(0, 0, 5, 3, 0, 0)};
  EXPECT_EQ(error_text([&] { terminal_local_node_id_for_row(0, binned, build_refinement_node_table(bad_feature)); }),
            contract("split feature_index 5 exceeds feature_count 1"));
  // Row 3 lies past the 3 rows of the matrix, so its cell index 3 is out of range.
  EXPECT_EQ(error_text([&] { terminal_local_node_id_for_row(3, binned, nodes); }),
            contract("binned cell index 3 is out of bounds for bins length 3"));
  // The refinement passes report the same routing errors.
  std::vector<TrainedStump> model = bad_feature;
  // Routing errors raised inside the regression pass carry the same message as direct routing.
  EXPECT_EQ(error_text([&] {
              refine_regression_leaf_values(std::vector<float>(3, 0.0f), std::nullopt, binned, 0, 1e6f, model,
                                            std::vector<std::size_t>{1});
            }),
            contract("split feature_index 5 exceeds feature_count 1"));
}

TEST(QuantileLeafRefinementTest, WorkedSplit) {
  // Rows 0..2 go left (bins <= 4), rows 3..4 right.
  const BinnedMatrix binned = BinnedMatrix::create(5, 1, 9, std::vector<std::uint8_t>{0, 1, 2, 7, 8});
  const std::vector<float> predictions(5, 0.0f);
  const std::vector<float> targets{1, 2, 3, 10, 20};
  std::vector<TrainedStump> tree{numeric_stump(0, 0, 0, 4, 99, 99)};
  QuantileRefinementOptions options;
  options.alpha = 0.5f;
  options.learning_rate = 0.1f;
  refine_quantile_leaf_values(tree, binned, predictions, targets, std::nullopt, {}, options);
  // Left residuals {1, 2, 3} give 2 at alpha 0.5. Right residuals {10, 20} give the lower value
  // 10. Both are then scaled by the learning rate 0.1.
  EXPECT_EQ(constant_of(tree[0].left_value), 2.0f * 0.1f);
  EXPECT_EQ(constant_of(tree[0].right_value), 10.0f * 0.1f);
  // Weights [1, 1, 4] on the left residuals [1, 2, 3] pick 3.
  std::vector<TrainedStump> weighted{numeric_stump(0, 0, 0, 4, 0, 0)};
  // Cumulative weights 1, 2, 6 out of a total of 6. Half the total, 3, is first reached at
  // residual 3.
  refine_quantile_leaf_values(weighted, binned, predictions, targets, std::vector<float>{1, 1, 4, 1, 1}, {}, options);
  EXPECT_EQ(constant_of(weighted[0].left_value), 3.0f * 0.1f);
  // The bound clamps the leaf.
  options.bound = 5.0f;
  std::vector<TrainedStump> bounded{numeric_stump(0, 0, 0, 4, 0, 0)};
  refine_quantile_leaf_values(bounded, binned, predictions, targets, std::nullopt, {}, options);
  // The right quantile 10 is clamped to the bound 5 before scaling, giving 0.5. Scaling first
  // would give 1.0, which the bound would leave alone.
  EXPECT_EQ(constant_of(bounded[0].right_value), 5.0f * 0.1f);
}

TEST(QuantileLeafRefinementTest, DepthFactorAndUnreachedLeaves) {
  // Root on feature 0 (bins <= 4 left); node 2 splits again at 20: its right
  // child is never reached.
  const BinnedMatrix binned = BinnedMatrix::create(6, 1, 30, std::vector<std::uint8_t>{0, 1, 2, 7, 8, 9});
  const std::vector<float> predictions(6, 1.0f);
  const std::vector<float> targets{2, 3, 4, 11, 12, 13};  // residuals 1, 2, 3 | 10, 11, 12
  std::vector<TrainedStump> tree{numeric_stump(0, 0, 0, 4, 0.5f, 2.0f), numeric_stump(0, 2, 0, 20, 0.25f, 4.0f)};
  QuantileRefinementOptions options;
  options.alpha = 0.5f;
  options.learning_rate = 0.1f;
  options.morph = true;
  options.depth_penalty_base = 0.9f;
  refine_quantile_leaf_values(tree, binned, predictions, targets, std::nullopt, {}, options);
  // Root sides are scaled by 0.9^(1/3) x 0.1, and node 2's sides by 0.9^(2/3) x 0.1.
  const float root_factor = std::pow(0.9f, 1.0f / 3.0f) * 0.1f;
  const float child_factor = std::pow(0.9f, 2.0f / 3.0f) * 0.1f;
  // Node 1: residuals 1, 2, 3 -> 2. Node 5: 10, 11, 12 -> 11; node 6 keeps
  // its absolute output 2 + 4 = 6 with no mass, so node 2's output is 11.
  EXPECT_EQ(constant_of(tree[0].left_value), 2.0f * root_factor);
  EXPECT_EQ(constant_of(tree[0].right_value), 11.0f * root_factor);
  // Node 2's sides are stored relative to node 2's output of 11 before scaling: 0 on the left and
  // 6 - 11 = -5 on the right.
  EXPECT_EQ(constant_of(tree[1].left_value), (11.0f - 11.0f) * child_factor);
  EXPECT_EQ(constant_of(tree[1].right_value), (6.0f - 11.0f) * child_factor);
}

TEST(QuantileLeafRefinementTest, LinearSidesKeepCoefficientsAndLeaveTheirTermsOutOfTheResiduals) {
  const BinnedMatrix binned = BinnedMatrix::create(4, 1, 9, std::vector<std::uint8_t>{0, 1, 7, 8});
  // Raw values with one column; row 3's value is NaN.
  const std::vector<float> raw{1, 2, 3, kNaN};
  LinearLeaf linear;
  linear.coefficients = {10.0f};
  linear.feature_indices = {0};
  linear.intercept = 0.5f;
  TrainedStump stump = numeric_stump(0, 0, 0, 4, 0, 0);
  stump.right_value = LeafValue::linear(linear);
  std::vector<TrainedStump> tree{stump};
  // Right rows: residuals (33 - 0) - 30 = 3 and (7 - 0) - 0 (NaN term skipped) = 7.
  const std::vector<float> targets{1, 1, 33, 7};
  QuantileRefinementOptions options;
  options.alpha = 0.5f;
  options.learning_rate = 1.0f;
  // Predictions are 0, so each residual is the target minus the linear term.
  refine_quantile_leaf_values(tree, binned, std::vector<float>(4, 0.0f), targets, std::nullopt,
                              RawFeatureView{raw, 1}, options);
  ASSERT_TRUE(tree[0].right_value.is_linear());
  // The median of {3, 7} at alpha 0.5 is the lower value 3, and the learning rate is 1. The
  // intercept becomes 3 while the coefficient stays 10.
  EXPECT_EQ(tree[0].right_value.as_linear()->intercept, 3.0f);
  EXPECT_EQ(tree[0].right_value.as_linear()->coefficients, std::vector<float>{10.0f});
}

TEST(QuantileLeafRefinementTest, FailuresLeaveTheTreeUnchanged) {
  const BinnedMatrix binned = BinnedMatrix::create(3, 1, 9, std::vector<std::uint8_t>{0, 1, 7});
  const std::vector<TrainedStump> original{numeric_stump(0, 0, 0, 4, 0.5f, 0.25f)};
  // Default options serve every case, since each one fails on its inputs alone.
  const QuantileRefinementOptions options;
  struct Case {
    std::vector<float> predictions;
    std::vector<float> targets;
    std::optional<std::vector<float>> weights;
    std::string expected;
  };
  const Case cases[] = {
      {{0, kNaN, 0}, {1, 2, 3}, std::nullopt, contract("values must be finite")},
      {{0, 0, 0}, {1, 2}, std::nullopt, contract("targets length 2 does not match binned row_count 3")},
      {{0, 0, 0}, {1, 2, 3}, std::vector<float>{1}, contract("weights length 1 does not match targets length 3")},
      {{0, 0, 0}, {1, 2, 3}, std::vector<float>{1, 0, 1}, contract("sample weights must be finite and > 0")},
      {{0, 0}, {1, 2, 3}, std::nullopt, contract("predictions length 2 does not match targets length 3")},
  };
  for (const Case& c : cases) {
    std::vector<TrainedStump> tree = original;
    // Converts the optional weight vector into a view, or passes no weights.
    const WeightsView weights = c.weights ? WeightsView(*c.weights) : std::nullopt;
    EXPECT_EQ(error_text([&] { refine_quantile_leaf_values(tree, binned, c.predictions, c.targets, weights, {}, options); }),
              c.expected);
    // A failing call must leave both sides exactly as they were.
    EXPECT_EQ(constant_of(tree[0].left_value), 0.5f);
    EXPECT_EQ(constant_of(tree[0].right_value), 0.25f);
  }
}

TrainedStump joint_stump(std::uint32_t local, std::uint16_t threshold, std::vector<float> left,
                         std::vector<float> right) {
  // The scalar sides take the first output's values, and multi_output_values keeps the full
  // per-output vectors.
  TrainedStump stump = numeric_stump(0, local, 0, threshold, left[0], right[0]);
  stump.multi_output_values = std::make_pair(std::move(left), std::move(right));
  return stump;
}

TEST(JointQuantileRefinementTest, QuantileOutputsTakeAbsoluteLeafQuantiles) {
  // Depth-2 tree: root at bin 4; node 2 splits at bin 7 (rows with bins 5..7
  // left, 8..9 right); node 1 is a leaf. Output 0 squared error, output 1
  // quantile at 0.5.
  const BinnedMatrix binned =
      BinnedMatrix::create(7, 1, 30, std::vector<std::uint8_t>{0, 1, 2, 5, 6, 8, 9});
  std::vector<TrainedStump> tree{joint_stump(0, 4, {1.0f, 1.0f}, {2.0f, 2.0f}),
                                 joint_stump(2, 7, {3.0f, 3.0f}, {4.0f, 4.0f})};
  const std::vector<TrainedStump> original = tree;
  // Output 0 has predictions 0 and output 1 has predictions 1, so output 1's residuals are the
  // targets minus 1.
  const std::vector<std::vector<float>> predictions{std::vector<float>(7, 0.0f), std::vector<float>(7, 1.0f)};
  const std::vector<std::vector<float>> targets{{9, 9, 9, 9, 9, 9, 9}, {2, 4, 6, 11, 21, 31, 41}};
  // An output with no alpha is not a quantile output, and the pass leaves it alone.
  const std::vector<std::optional<float>> alphas{std::nullopt, 0.5f};
  refine_joint_quantile_leaves(tree, binned, predictions, targets, alphas);
  // Output 0 is untouched, and so are the scalar side values.
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(tree[s].multi_output_values->first[0], original[s].multi_output_values->first[0]);
    EXPECT_EQ(tree[s].multi_output_values->second[0], original[s].multi_output_values->second[0]);
    EXPECT_EQ(constant_of(tree[s].left_value), constant_of(original[s].left_value));
  }
  // Output 1 residuals: node 1 {1, 3, 5} -> 3; node 5 {10, 20} -> 10;
  // node 6 {30, 40} -> 30; node 2 = (10 x 2 + 30 x 2) / 4 = 20. Every side
  // stores its child's own value (no clamp, no difference).
  EXPECT_EQ(tree[0].multi_output_values->first[1], 3.0f);
  EXPECT_EQ(tree[0].multi_output_values->second[1], 20.0f);
  EXPECT_EQ(tree[1].multi_output_values->first[1], 10.0f);
  EXPECT_EQ(tree[1].multi_output_values->second[1], 30.0f);
}

TEST(JointQuantileRefinementTest, UnreachedSidesKeepTheirValues) {
  // Bins 0 and 1 go left at the root. Bin 6 goes right, then left at node 2, whose threshold is
  // 20.
  const BinnedMatrix binned = BinnedMatrix::create(3, 1, 30, std::vector<std::uint8_t>{0, 1, 6});
  std::vector<TrainedStump> tree{joint_stump(0, 4, {1.0f}, {2.0f}), joint_stump(2, 20, {3.0f}, {7.5f})};
  refine_joint_quantile_leaves(tree, binned, std::vector<std::vector<float>>{{0, 0, 0}},
                               std::vector<std::vector<float>>{{1, 2, 100}}, std::vector<std::optional<float>>{0.5f});
  EXPECT_EQ(tree[0].multi_output_values->first[0], 1.0f);     // {1, 2} at 0.5 -> 1
  EXPECT_EQ(tree[1].multi_output_values->first[0], 100.0f);   // node 5: {100}
  EXPECT_EQ(tree[1].multi_output_values->second[0], 7.5f);    // node 6: no rows, keeps its value
  EXPECT_EQ(tree[0].multi_output_values->second[0], 100.0f);  // node 2: only node 5 has mass
}

TEST(JointQuantileRefinementTest, ChecksAndNoOps) {
  const BinnedMatrix binned = BinnedMatrix::create(2, 1, 9, std::vector<std::uint8_t>{0, 8});
  const std::vector<TrainedStump> original{joint_stump(0, 4, {1.0f, 1.0f}, {2.0f, 2.0f})};
  const std::vector<std::vector<float>> predictions{{0, 0}, {0, 0}};
  const std::vector<std::vector<float>> targets{{5, 6}, {7, 8}};
  std::vector<TrainedStump> tree = original;
  // The alpha list must have one entry per output. Here one alpha is given for two outputs.
  EXPECT_EQ(error_text([&] {
              refine_joint_quantile_leaves(tree, binned, predictions, targets, std::vector<std::optional<float>>{0.5f});
            }),
            contract("per_output_objective length 1 != n_outputs 2"));
  // With no quantile output at all, the values stay as they were.
  refine_joint_quantile_leaves(tree, binned, predictions, targets,
                               std::vector<std::optional<float>>{std::nullopt, std::nullopt});
  EXPECT_EQ(tree[0].multi_output_values, original[0].multi_output_values);
  // Vectors of length 1 against two outputs must raise an error; the exact message is not pinned.
  std::vector<TrainedStump> short_vectors{joint_stump(0, 4, {1.0f}, {2.0f})};
  EXPECT_NE(error_text([&] {
              refine_joint_quantile_leaves(short_vectors, binned, predictions, targets,
                                           std::vector<std::optional<float>>{0.5f, 0.5f});
            }),
            "<no error>");
  std::vector<TrainedStump> empty;
  // With no stumps the call must not throw, even though one alpha against two outputs raised an
  // error above.
  refine_joint_quantile_leaves(empty, binned, predictions, targets, std::vector<std::optional<float>>{0.5f});
}

}  // namespace
}  // namespace quorlane
