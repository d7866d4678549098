/*
 * Tests the node steps shared by level-wise and leaf-wise growth, mostly running each case under
 * both growths. Histogram subtraction must match a direct build. Refused roots must report their
 * reasons. Further cases cover monotone constraints, the gain threshold, leaf clamping, linear
 * leaves, interaction groups, the morph depth factor and the node-id limits. Prediction updates
 * must equal the tree walk bit for bit, and trees must not depend on the pool size.
 * `RecordingBackend` wraps the CPU backend to count which histograms are built and which searches
 * run. The last test compares the CPU backend's one-pass child search with that stepwise wrapper.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/parallel.h"
#include "engine/tree_build/growth_fixture.h"

namespace quorlane {
namespace {

using testing::GrowthFixture;
using testing::kBothGrowths;
using testing::expect_same_trees;
using testing::growth_name;
using testing::single_feature_fixture;

// Three binary features, every combination `repeats` times.
GrowthFixture three_bit_fixture(float w0, float w1, float w2, std::size_t repeats) {
  // Rows are laid out row-major, three bins per row, with 8 × `repeats` rows in all.
  std::vector<std::uint8_t> bins;
  std::vector<float> targets;
  for (std::size_t r = 0; r < repeats; ++r) {
    for (int code = 0; code < 8; ++code) {
      const int b0 = code & 1, b1 = (code >> 1) & 1, b2 = (code >> 2) & 1;
      bins.insert(bins.end(), {static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1),
                               static_cast<std::uint8_t>(b2)});
      // The target is the weighted sum of the set bits. For example, code 5 (b0 = 1, b2 = 1) gets
      // w0 + w2.
      targets.push_back(w0 * b0 + w1 * b1 + w2 * b2);
    }
  }
  return GrowthFixture(3, std::move(bins), targets);
}

// Bins are uniform in 0..15. Each raw value is its bin plus 0.1-scaled noise, so linear leaves see
// values that track the bins.
GrowthFixture random_fixture(std::size_t rows, std::size_t features, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> bin(0, 15);
  std::normal_distribution<float> noise;
  std::vector<std::uint8_t> bins(rows * features);
  std::vector<float> targets(rows);
  std::vector<float> raw(rows * features);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < features; ++f) {
      bins[r * features + f] = static_cast<std::uint8_t>(bin(rng));
      raw[r * features + f] = static_cast<float>(bins[r * features + f]) + 0.1f * noise(rng);
    }
    const std::uint8_t* b = &bins[r * features];
    // The target has a step on feature 0 above bin 7, a slope on feature 1, and a drop where
    // feature 2's bin is a multiple of 3. For example, bins {9, 4, 6} give 3 + 1.2 − 2 = 2.2
    // before noise.
    targets[r] = (b[0] > 7 ? 3.0f : -1.0f) + 0.3f * b[1] - (b[2] % 3 == 0 ? 2.0f : 0.0f) + 0.2f * noise(rng);
  }
  GrowthFixture f(features, std::move(bins), targets);
  f.raw = std::move(raw);
  return f;
}

TEST(HistogramSubtractionTest, EqualsDirectBuildOfTheSibling) {
  GrowthFixture f = random_fixture(500, 4, 1);
  const std::vector<std::uint32_t> all = f.all_rows();
  // The root is node 0 and holds every row.
  const NodeSlice root = NodeSlice::create(0, RowIndices(all.begin(), all.end()));
  const HistogramBundle parent = build_histograms(f.matrix, f.gradients, root, f.tiles);
  SplitCandidate split;
  split.feature_index = 0;
  split.threshold_bin = 7;
  const PartitionResult partition = apply_split_with_stats(f.matrix, f.gradients, root, split);
  const HistogramBundle left =
      build_histograms(f.matrix, f.gradients, NodeSlice::create(1, partition.left_rows), f.tiles);
  const HistogramBundle right =
      build_histograms(f.matrix, f.gradients, NodeSlice::create(2, partition.right_rows), f.tiles);

  // Parent minus left must reproduce the right child's directly built bundle. The derived bundle
  // takes the node id passed in, here 2.
  const HistogramBundle derived = subtract_histogram_bundle(parent, left, 2);
  EXPECT_EQ(derived.node_id, 2u);
  ASSERT_EQ(derived.feature_histograms.size(), right.feature_histograms.size());
  for (std::size_t j = 0; j < right.feature_histograms.size(); ++j) {
    const auto& want = right.feature_histograms[j];
    const auto& got = derived.feature_histograms[j];
    EXPECT_EQ(got.feature_index, want.feature_index);
    ASSERT_EQ(got.bins.size(), want.bins.size());
    for (std::size_t b = 0; b < want.bins.size(); ++b) {
      // Counts must match exactly. Sums are compared with tolerances because the two routes add
      // floats in different orders, and the squared gradients get the widest one.
      EXPECT_EQ(got.bins[b].count, want.bins[b].count);
      EXPECT_NEAR(got.bins[b].sum_gradient, want.bins[b].sum_gradient, 1e-3);
      EXPECT_NEAR(got.bins[b].sum_hessian, want.bins[b].sum_hessian, 1e-3);
      EXPECT_NEAR(got.bins[b].sum_gradient_sq, want.bins[b].sum_gradient_sq, 1e-2);
    }
  }
}

TEST(HistogramSubtractionTest, ShapeRules) {
  HistogramBundle parent;
  // The parent has two 256-bin histograms for features 4 and 9. Its bin 3 of the first holds {5,
  // 4, 3, 7}, where the first field is the gradient sum and the last is the count.
  for (std::uint32_t f : {4u, 9u}) parent.feature_histograms.push_back({HistogramBins(256), f});
  parent.feature_histograms[0].bins[3] = {5.0f, 4.0f, 3.0f, 7};
  HistogramBundle child;
  child.feature_histograms.push_back({HistogramBins(10), 99});
  try {
    // Bundles whose feature counts differ must throw, with the counts named in the message.
    subtract_histogram_bundle(parent, child, 1);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(),
                 "contract violation: parent histogram feature count 2 does not match child histogram feature count 1");
  }
  child.feature_histograms.push_back({HistogramBins(3), 98});
  child.feature_histograms[0].bins[3] = {1.0f, 1.0f, 1.0f, 2};
  // Now both bundles have two histograms, although the child's have only 10 and 3 bins. The result
  // takes the parent's 256 bins for each feature, and bin 3 becomes 5 − 1 = 4 for the gradient sum
  // and 7 − 2 = 5 for the count.
  const HistogramBundle sibling = subtract_histogram_bundle(parent, child, 6);
  for (const FeatureHistogram& h : sibling.feature_histograms) EXPECT_EQ(h.bins.size(), 256u);
  EXPECT_EQ(sibling.feature_histograms[0].feature_index, 4u);  // the parent's index, matched by position
  EXPECT_EQ(sibling.feature_histograms[0].bins[3].sum_gradient, 4.0f);
  EXPECT_EQ(sibling.feature_histograms[0].bins[3].count, 5u);
}

TEST(TreeGrowthTest, RefusedRootsReportTheirReason) {
  struct Case {
    const char* name;
    std::vector<float> per_bin_targets;
    std::size_t rows_per_bin;
    std::size_t min_rows_per_leaf;
    float min_abs_leaf_value;
    std::vector<std::int8_t> monotone;
    IterationStopReason reason;
  };
  // One case per refusal. A single bin gives no threshold. Four rows per bin cannot meet a minimum
  // of 5. No leaf reaches a magnitude of 1e5. A decreasing constraint contradicts targets that
  // rise with the bin.
  const Case cases[] = {
      {"one bin only", {5.0f}, 20, 1, 0.0f, {}, IterationStopReason::NoSplitCandidate},
      {"too few rows", {0.0f, 10.0f}, 4, 5, 0.0f, {}, IterationStopReason::LeafRowsBelowThreshold},
      {"changes too small", {0.0f, 1.0f}, 10, 1, 1e5f, {}, IterationStopReason::LeafMagnitudeBelowThreshold},
      {"decreasing constraint", {0.0f, 10.0f}, 10, 1, 0.0f, {-1}, IterationStopReason::MonotoneConstraintViolation},
  };
  for (TreeGrowth growth : kBothGrowths) {
    for (const Case& c : cases) {
      GrowthFixture f = single_feature_fixture(c.per_bin_targets, c.rows_per_bin);
      f.controls.min_rows_per_leaf = c.min_rows_per_leaf;
      f.controls.min_abs_leaf_value = c.min_abs_leaf_value;
      f.params.monotone_constraints = c.monotone;
      const GrownTree tree = f.grow(growth);
      EXPECT_TRUE(tree.stumps.empty()) << c.name << " " << growth_name(growth);
      EXPECT_EQ(tree.stop_reason, c.reason) << c.name << " " << growth_name(growth);
      // A refused root must leave every prediction at 0.0.
      EXPECT_TRUE(std::all_of(f.predictions.begin(), f.predictions.end(), [](float p) { return p == 0.0f; }));
    }
  }
}

TEST(TreeGrowthTest, MonotoneConstraintsTestClampedValues) {
  for (TreeGrowth growth : kBothGrowths) {
    // Targets rise with the bin, so both an increasing constraint (1) and no constraint (0) allow
    // the split.
    for (std::int8_t direction : {std::int8_t{1}, std::int8_t{0}}) {
      GrowthFixture f = single_feature_fixture({0.0f, 10.0f}, 10);
      f.params.monotone_constraints = {direction};
      EXPECT_EQ(f.grow(growth).stumps.size(), 1u) << int{direction};
    }
    // Falling targets under an increasing constraint are refused, and the refusal is reported as a
    // constraint violation.
    GrowthFixture f = single_feature_fixture({10.0f, 0.0f}, 10);
    f.params.monotone_constraints = {1};
    EXPECT_EQ(f.grow(growth).stop_reason, IterationStopReason::MonotoneConstraintViolation);
  }
}

TEST(TreeGrowthTest, GainEqualToMinimumDoesNotSurvive) {
  for (TreeGrowth growth : kBothGrowths) {
    GrowthFixture f = single_feature_fixture({0.0f, 4.0f}, 10);
    const GrownTree first = f.grow(growth);
    ASSERT_EQ(first.stumps.size(), 1u);
    GrowthFixture g = single_feature_fixture({0.0f, 4.0f}, 10);
    // The minimum is set to exactly the gain the same data produced, so a split survives only if
    // its gain is strictly greater.
    g.controls.min_split_gain = first.stumps[0].gain;
    const GrownTree refused = g.grow(growth);
    EXPECT_TRUE(refused.stumps.empty());
    EXPECT_EQ(refused.stop_reason, IterationStopReason::GainBelowThreshold);
  }
}

TEST(TreeGrowthTest, LeafValuesAreClampedAndStoredAsChanges) {
  for (TreeGrowth growth : kBothGrowths) {
    // Per-bin targets of −50, 0 and 50 at depth 2 give two splits. Leaves are clamped to ±2.
    GrowthFixture f = single_feature_fixture({-50.0f, 0.0f, 50.0f}, 10);
    f.controls.max_abs_leaf_value = 2.0f;
    f.params.max_depth = 2;
    const GrownTree tree = f.grow(growth);
    ASSERT_EQ(tree.stumps.size(), 2u);
    const TrainedStump& root = tree.stumps[0];
    // Root: bins {0} vs {1, 2}: left clamped to -2; right (G = -500 over 20
    // rows) also beyond the bound: +2 ... but the root's exact sides depend on
    // the best threshold, so check the clamp through the values.
    for (const TrainedStump& s : tree.stumps) {
      // Each stump stores the change from its parent's value. Both values lie within ±2, so a
      // change can reach 4 in magnitude.
      EXPECT_LE(std::fabs(*s.left_value.as_constant()), 4.0f);
      EXPECT_LE(std::fabs(*s.right_value.as_constant()), 4.0f);
    }
    // Every row's total (the value of its leaf) lies inside the bound.
    for (float p : f.predictions) EXPECT_LE(std::fabs(p), 2.0f);
    // Both root sides lie beyond the bound, so each root change is exactly ±2.
    EXPECT_EQ(std::fabs(*root.left_value.as_constant()), 2.0f);
    EXPECT_EQ(std::fabs(*root.right_value.as_constant()), 2.0f);
  }
}

TEST(TreeGrowthTest, PredictionsAddTheTreeOutputAndBothGrowersAgree) {
  std::vector<std::vector<TrainedStump>> trees;
  std::vector<std::vector<float>> predictions;
  for (TreeGrowth growth : kBothGrowths) {
    GrowthFixture f = random_fixture(2000, 5, 7);
    f.params.max_depth = 5;
    f.controls.min_rows_per_leaf = 20;
    std::vector<float> before(f.predictions.size());
    // Predictions start at non-zero values, so growth must add the tree output to them rather than
    // overwrite them.
    for (std::size_t r = 0; r < before.size(); ++r) before[r] = f.predictions[r] = 0.01f * static_cast<float>(r % 7);
    const GrownTree tree = f.grow(growth);
    ASSERT_GT(tree.stumps.size(), 5u);
    EXPECT_EQ(tree.stop_reason, IterationStopReason::CompletedRequestedRounds);
    const std::vector<float> output = f.walk(tree.stumps);
    for (std::size_t r = 0; r < before.size(); ++r) EXPECT_NEAR(f.predictions[r], before[r] + output[r], 1e-5) << r;
    std::vector<TrainedStump> sorted = tree.stumps;
    // Sorting by node id removes any difference in the order the two growers emit stumps before
    // the trees are compared.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
    trees.push_back(sorted);
    predictions.push_back(f.predictions);
  }
  expect_same_trees(trees[0], trees[1]);
  EXPECT_EQ(predictions[0], predictions[1]);
}

// Growth adds each split's value changes to its rows' predictions (at once,
// or per finished leaf once the tree is complete); either way every row must
// end with exactly the adds of the tree walk, root side first.
TEST(TreeGrowthTest, PredictionUpdatesEqualTheTreeWalkBitForBit) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t max_depth;
    bool reversed;  // root rows in descending order
  };
  // Each case varies the row count or the depth, and the last one feeds the root rows in
  // descending order.
  const Case cases[] = {
      {"deep", 3000, 9, false},
      {"depth limit", 3000, 3, false},
      {"pooled leaf pass", 40000, 7, false},
      {"descending rows", 3000, 6, true},
  };
  for (TreeGrowth growth : kBothGrowths) {
    for (const Case& c : cases) {
      for (std::size_t threads : {1, 3}) {
        const ScopedPoolSizeOverride pool(threads);
        GrowthFixture f = random_fixture(c.rows, 4, 17);
        f.params.max_depth = c.max_depth;
        f.controls.max_leaves = 40;
        f.controls.min_rows_per_leaf = 30;
        // Non-zero starting values make the result depend on the order of float additions, so the
        // comparison below is exact.
        for (std::size_t r = 0; r < f.predictions.size(); ++r) f.predictions[r] = 0.37f * static_cast<float>(r % 11);
        std::vector<float> expected = f.predictions;
        std::vector<std::uint32_t> rows = f.all_rows();
        if (c.reversed) std::reverse(rows.begin(), rows.end());
        const GrownTree tree = f.grow_rows(growth, std::move(rows));
        SCOPED_TRACE(std::string(growth_name(growth)) + " " + c.name + " threads " + std::to_string(threads));
        ASSERT_GT(tree.stumps.size(), 2u);
        // The stumps are replayed on the copy along each row's path. This is the reference that
        // growth's own updates must equal bit for bit.
        apply_round_stumps_tree_walk(expected, f.matrix, tree.stumps);
        EXPECT_EQ(f.predictions, expected);
      }
    }
  }
}

TEST(TreeGrowthTest, LinearLeavesTelescopeToTheTreeWalk) {
  for (TreeGrowth growth : kBothGrowths) {
    GrowthFixture f = random_fixture(1500, 3, 11);
    f.params.leaf_model = LeafModel::Linear;
    f.params.learning_rate = 0.3f;
    f.params.max_depth = 4;
    f.controls.min_rows_per_leaf = 30;
    const GrownTree tree = f.grow(growth);
    ASSERT_GT(tree.stumps.size(), 2u);
    std::size_t linear = 0;
    for (const TrainedStump& s : tree.stumps) {
      // Every stump's left value must be linear over all three features.
      if (const LinearLeaf* leaf = s.left_value.as_linear()) {
        ++linear;
        EXPECT_EQ(leaf->feature_indices, (std::vector<std::uint32_t>{0, 1, 2}));
      }
    }
    EXPECT_EQ(linear, tree.stumps.size());
    const std::vector<float> output = f.walk(tree.stumps);
    // Predictions start at zero here, so after growth they must equal the walked tree output.
    for (std::size_t r = 0; r < output.size(); ++r) EXPECT_NEAR(f.predictions[r], output[r], 1e-4) << r;
  }
}

TEST(TreeGrowthTest, LinearSplitWhoseUpdateLeavesF32KeepsConstantLeaves) {
  // Targets 20 x1 - 20 x2, so that the leaves' slopes are about 20. Row 0
  // holds x1 = 3e38 and x2 = -3e38. Rows 560 and 1120, the only ones with x1
  // or x2 missing, share its bin of every feature, and a missing value drops
  // its feature's moments in its bin, row 0's huge ones with them. Fitted on
  // the other bins, the leaves take row 0 to +inf - inf: such a split keeps
  // constant leaves, and every prediction stays finite and equal to the tree
  // walk.
  constexpr std::size_t kRows = 1200;
  std::mt19937 rng(4);
  std::normal_distribution<float> normal;
  std::vector<std::uint8_t> bins(kRows * 3);
  std::vector<float> raw(kRows * 3);
  std::vector<float> targets(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    const float x1 = normal(rng);
    const float x2 = normal(rng);
    // The bins cycle by r % 16, r % 7 and r % 5. Rows 0, 560 and 1120 are multiples of 16, 7 and
    // 5, so all three sit in bin 0 of every feature.
    bins[r * 3] = static_cast<std::uint8_t>(r % 16);
    bins[r * 3 + 1] = static_cast<std::uint8_t>(r % 7);
    bins[r * 3 + 2] = static_cast<std::uint8_t>(r % 5);
    targets[r] = 20.0f * x1 - 20.0f * x2;
    // Feature 0's raw value equals its bin, while features 1 and 2 carry the normal draws that
    // define the targets.
    raw[r * 3] = static_cast<float>(r % 16);
    raw[r * 3 + 1] = x1;
    raw[r * 3 + 2] = x2;
  }
  // Indices 1 and 2 hold row 0's x1 and x2.
  raw[1] = 3e38f;
  raw[2] = -3e38f;
  raw[560 * 3 + 1] = std::numeric_limits<float>::quiet_NaN();
  raw[1120 * 3 + 2] = std::numeric_limits<float>::quiet_NaN();
  for (TreeGrowth growth : kBothGrowths) {
    SCOPED_TRACE(growth_name(growth));
    GrowthFixture f(3, bins, targets);
    f.raw = raw;
    f.params.leaf_model = LeafModel::Linear;
    f.params.learning_rate = 0.3f;
    f.params.max_depth = 3;
    f.controls.min_rows_per_leaf = 20;
    const GrownTree tree = f.grow(growth);
    ASSERT_FALSE(tree.stumps.empty());
    // No prediction may become infinite or NaN, despite the extreme raw values of row 0.
    for (const float p : f.predictions) ASSERT_TRUE(std::isfinite(p)) << p;
    // The tree must contain both kinds of leaves: constant ones where the linear update was
    // refused, and linear ones elsewhere.
    EXPECT_TRUE(std::any_of(tree.stumps.begin(), tree.stumps.end(),
                            [](const TrainedStump& s) { return s.left_value.is_constant(); }));
    EXPECT_TRUE(std::any_of(tree.stumps.begin(), tree.stumps.end(),
                            [](const TrainedStump& s) { return s.left_value.as_linear() != nullptr; }));
    const std::vector<float> output = f.walk(tree.stumps);
    for (std::size_t r = 0; r < output.size(); ++r) EXPECT_NEAR(f.predictions[r], output[r], 1e-3) << r;
  }
}

TEST(TreeGrowthTest, MetadataOnlyRawValuesKeepConstantLeaves) {
  GrowthFixture f = random_fixture(300, 3, 2);
  // With no raw values, a linear leaf model must still produce only constant leaves.
  f.raw.clear();
  f.params.leaf_model = LeafModel::Linear;
  const GrownTree tree = f.grow(TreeGrowth::Level);
  ASSERT_FALSE(tree.stumps.empty());
  for (const TrainedStump& s : tree.stumps) EXPECT_TRUE(s.left_value.is_constant());
}

TEST(TreeGrowthTest, InteractionConstraintsKeepGroupsApartOnAPath) {
  // Feature 0 decides the root; feature 2 would help below it.
  for (TreeGrowth growth : kBothGrowths) {
    // With weights 10, 0 and 3, feature 0 gives the largest gain and feature 1 none.
    // Unconstrained, feature 2 appears below the root.
    GrowthFixture free = three_bit_fixture(10.0f, 0.0f, 3.0f, 6);
    const GrownTree unconstrained = free.grow(growth);
    ASSERT_EQ(unconstrained.stumps.front().feature_index, 0u);
    EXPECT_TRUE(std::any_of(unconstrained.stumps.begin(), unconstrained.stumps.end(),
                            [](const TrainedStump& s) { return s.feature_index == 2; }));

    GrowthFixture f = three_bit_fixture(10.0f, 0.0f, 3.0f, 6);
    // The root uses feature 0, so every path lies in group {0, 1}. Feature 2 belongs only to the
    // other group and must never appear.
    f.params.interaction_constraints = {{0, 1}, {2}};
    const GrownTree tree = f.grow(growth);
    ASSERT_EQ(tree.stumps.front().feature_index, 0u);
    for (const TrainedStump& s : tree.stumps) EXPECT_NE(s.feature_index, 2u) << growth_name(growth);

    GrowthFixture bad = three_bit_fixture(10.0f, 0.0f, 3.0f, 1);
    // Feature 3 does not exist in a three-feature matrix, so growth must throw.
    bad.params.interaction_constraints = {{0, 3}};
    EXPECT_THROW(bad.grow(growth), EngineError);
  }
}

TEST(TreeGrowthTest, MorphDepthFactorScalesRootValues) {
  MorphConfig config;
  config.morph_rate = 0.1f;
  config.depth_penalty_base = 0.9f;
  const MorphState state = MorphState::create(config, 1, 10, 1.0f);
  const MorphRoundInput morph{&state, 0, 10, 10, 1.0f};
  GrowthFixture plain = single_feature_fixture({0.0f, 4.0f}, 10);
  GrowthFixture scaled = single_feature_fixture({0.0f, 4.0f}, 10);
  scaled.morph = &morph;
  const GrownTree a = plain.grow(TreeGrowth::Level);
  const GrownTree b = scaled.grow(TreeGrowth::Level);
  ASSERT_EQ(a.stumps.size(), 1u);
  ASSERT_EQ(b.stumps.size(), 1u);
  // The factor is 0.9^(1/3) × 0.9, about 0.9655 × 0.9 ≈ 0.869. Equality is exact, so the values
  // must be scaled by exactly this product.
  const float k = std::pow(0.9f, 1.0f / 3.0f) * (1.0f - 0.1f * 1.0f);
  EXPECT_EQ(*b.stumps[0].left_value.as_constant(), *a.stumps[0].left_value.as_constant() * k);
  EXPECT_EQ(*b.stumps[0].right_value.as_constant(), *a.stumps[0].right_value.as_constant() * k);
}

TEST(TreeGrowthTest, NodeIdFormatLimits) {
  for (TreeGrowth growth : kBothGrowths) {
    GrowthFixture f = single_feature_fixture({0.0f, 4.0f}, 10);
    // The tree index occupies the bits above bit 20, so the root of tree 4095 has id 4095 << 20,
    // which still fits in 32 bits. Index 4096 would overflow those bits and must throw a contract
    // violation.
    EXPECT_EQ(f.grow(growth, 4095).stumps.front().node_id, 4095u << 20);
    try {
      f.grow(growth, 4096);
      FAIL() << "tree index 4096";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::ContractViolation);
    }
  }
  // One-hot features: feature i is 1 only on row i, so every split peels one
  // row off to the right and the rest continues down the left edge (local
  // ids 2^d - 1): a chain as deep as the rows allow.
  const std::size_t rows = 26;
  // 26 tiny histograms per node: serial is faster than waking the pool.
  const ScopedPoolSizeOverride serial(1);
  // A rows × rows one-hot matrix, with targets equal to the row number.
  std::vector<std::uint8_t> bins(rows * rows, 0);
  std::vector<float> targets(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    bins[i * rows + i] = 1;
    targets[i] = static_cast<float>(i);
  }
  for (TreeGrowth growth : kBothGrowths) {
    GrowthFixture deep_ok(rows, bins, targets);
    deep_ok.options.lambda_l2 = 0.0f;  // an extreme row always has a positive gain then
    deep_ok.params.max_depth = 20;  // children down to depth 19: local ids up to 2^20 - 2
    const GrownTree tree = deep_ok.grow(growth);
    // There is one stump per depth from 0 to 19. The last lies on the left edge at depth 19, with
    // local id 2^19 − 1 = 524287.
    EXPECT_EQ(tree.stumps.size(), 20u);
    EXPECT_EQ(local_node_id(tree.stumps.back().node_id), (1u << 19) - 1);
    // A right child at depth 20 would need local id 2^20: deeper requests
    // stop where the ids end and grow the same tree, instead of failing
    // after the work is done.
    for (const std::uint16_t max_depth : {21, 40, 65535}) {
      GrowthFixture deeper(rows, bins, targets);
      deeper.options.lambda_l2 = 0.0f;
      deeper.params.max_depth = max_depth;
      SCOPED_TRACE(max_depth);
      expect_same_trees(deeper.grow(growth).stumps, tree.stumps);
      EXPECT_EQ(deeper.predictions, deep_ok.predictions);
    }
  }
}


// Forwards to the CPU backend and records what tree growth asks of it.
struct RecordingBackend {
  // Every call is forwarded to the real CPU backend, so trees grown through this wrapper are built
  // by CPU code.
  CpuBackend inner;
  // The ids and row counts are parallel: one entry per histogram build, in call order. They are
  // mutable because the backend methods are const.
  mutable std::vector<std::uint32_t> built_node_ids;
  mutable std::vector<std::size_t> built_row_counts;
  mutable int plain_searches = 0;
  mutable int morph_searches = 0;
  mutable int searches_with_factor = 0;

  HistogramBundle build_histograms(const BinnedMatrix& m, std::span<const GradientPair> g, const NodeSlice& node,
                                   std::span<const FeatureTile> tiles) const {
    built_node_ids.push_back(node.node_id);
    built_row_counts.push_back(node.row_indices.size());
    return inner.build_histograms(m, g, node, tiles);
  }
  PartitionResult apply_split_with_stats(const BinnedMatrix& m, std::span<const GradientPair> g,
                                         const NodeSlice& node, const SplitCandidate& split) const {
    return inner.apply_split_with_stats(m, g, node, split);
  }
  std::optional<SplitCandidate> best_split_with_factor_context(const HistogramBundle& bundle,
                                                               const SplitSearchOptions& options,
                                                               std::span<const float> weights,
                                                               CategoricalFeatureSpan categorical,
                                                               const FactorSplitContext* factor) const {
    ++plain_searches;
    // Counts searches of either kind that received a factor context.
    searches_with_factor += factor != nullptr;
    return inner.best_split_with_factor_context(bundle, options, weights, categorical, factor);
  }
  std::optional<SplitCandidate> best_split_morph_with_factor_context(const HistogramBundle& bundle,
                                                                     const SplitSearchOptions& options,
                                                                     std::span<const float> weights,
                                                                     CategoricalFeatureSpan categorical,
                                                                     const MorphContext& morph,
                                                                     const FactorSplitContext* factor) const {
    ++morph_searches;
    searches_with_factor += factor != nullptr;
    return inner.best_split_morph_with_factor_context(bundle, options, weights, categorical, morph, factor);
  }
  std::optional<std::pair<LinearLeaf, LinearLeaf>> compute_linear_leaf_pair_from_partitions(
      const BinnedMatrix& m, std::span<const GradientPair> g, std::span<const float> raw, std::size_t f,
      std::uint32_t feature, std::uint16_t threshold, bool default_left, std::span<const std::uint32_t> linear,
      std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, float lr, float lambda) const {
    return inner.compute_linear_leaf_pair_from_partitions(m, g, raw, f, feature, threshold, default_left, linear,
                                                          left, right, lr, lambda);
  }
};
// The wrapper must satisfy the backend concept so that the growth functions accept it.
static_assert(BackendOps<RecordingBackend>);

// Builds the growth inputs from the fixture's fields. It then grows from all rows, leaf-wise or
// level-wise, depending on `growth`.
GrownTree grow_with(const RecordingBackend& backend, GrowthFixture& f, TreeGrowth growth) {
  const TreeGrowthInputs in{f.matrix,      f.gradients,          0,       f.tiles, f.options, f.params,
                            f.controls,    f.predictions,        f.params.feature_weights,   f.categorical,
                            f.morph,       f.raw,                f.exposures};
  return growth == TreeGrowth::Leaf ? grow_tree_leaf_wise(backend, in, f.all_rows())
                                    : grow_tree_level_wise(backend, in, f.all_rows());
}

TEST(TreeGrowthTest, OnlyTheSmallerChildIsBuiltFromRows) {
  for (TreeGrowth growth : kBothGrowths) {
    // Bins 0 | 1 2 split 10 | 20 rows: the left child is built. Bins 0 1 | 2
    // split 20 | 10: the right one. Equal halves: the left one.
    struct Case {
      std::vector<float> targets;
      std::uint32_t built_local_id;
      std::size_t built_rows;
    };
    const Case cases[] = {
        {{-10.0f, 5.0f, 5.0f}, 1, 10},
        {{5.0f, 5.0f, -10.0f}, 2, 10},
        {{-10.0f, 10.0f}, 1, 10},
    };
    for (const Case& c : cases) {
      GrowthFixture f = single_feature_fixture(c.targets, 10);
      f.params.max_depth = 2;
      RecordingBackend backend;
      const GrownTree tree = grow_with(backend, f, growth);
      ASSERT_FALSE(tree.stumps.empty());
      // Only two builds happen. The other child's histograms never come from rows.
      ASSERT_EQ(backend.built_node_ids.size(), 2u) << growth_name(growth);  // the root, then one child
      EXPECT_EQ(local_node_id(backend.built_node_ids[1]), c.built_local_id);
      EXPECT_EQ(backend.built_row_counts[1], c.built_rows);
    }
  }
}

TEST(TreeGrowthTest, FactorContextAndMorphSearchAreUsedWhenConfigured) {
  const FactorExposureMatrix exposures = FactorExposureMatrix::create(20, 1, std::vector<float>(20, 1.0f));
  MorphConfig config;
  config.depth_penalty_base = 1.0f;
  const MorphState state = MorphState::create(config, 1, 10, 1.0f);
  const MorphRoundInput morph{&state, 0, 1, 10, 1.0f};
  struct Case {
    const char* name;
    std::optional<NeutralizationConfig> neutralization;
    bool with_exposures;
    bool with_morph;
    bool expect_factor;
  };
  // The factor context should reach the search only when three things hold together: a
  // split-penalty kind, a non-zero penalty and present exposures. A penalty of −0.0 counts as
  // zero. With morph input, every search must be a morph search.
  const Case cases[] = {
      {"no neutralisation", std::nullopt, true, false, false},
      {"split penalty", NeutralizationConfig{0.0f, 0.5f, NeutralizationKind::SplitPenalty}, true, false, true},
      {"zero penalty", NeutralizationConfig{0.0f, -0.0f, NeutralizationKind::SplitPenalty}, true, false, false},
      {"no exposures", NeutralizationConfig{0.0f, 0.5f, NeutralizationKind::SplitPenalty}, false, false, false},
      {"gradient kind", NeutralizationConfig{0.0f, 0.0f, NeutralizationKind::PerRoundGradient}, true, false, false},
      {"morph", std::nullopt, false, true, false},
      {"morph with penalty", NeutralizationConfig{0.0f, 0.5f, NeutralizationKind::SplitPenalty}, true, true, true},
  };
  for (const Case& c : cases) {
    GrowthFixture f = single_feature_fixture({0.0f, 4.0f}, 10);
    f.params.neutralization_config = c.neutralization;
    f.exposures = c.with_exposures ? &exposures : nullptr;
    f.morph = c.with_morph ? &morph : nullptr;
    RecordingBackend backend;
    grow_with(backend, f, TreeGrowth::Level);
    const int searches = backend.plain_searches + backend.morph_searches;
    EXPECT_GT(searches, 0) << c.name;
    // With morph configured, all searches must be morph searches; without it, none.
    EXPECT_EQ(backend.morph_searches, c.with_morph ? searches : 0) << c.name;
    EXPECT_EQ(backend.searches_with_factor, c.expect_factor ? searches : 0) << c.name;
  }
}

TEST(TreeGrowthTest, CategoricalSplitsKeepConstantLeavesUnderLinearLeaves) {
  GrowthFixture f = single_feature_fixture({3.0f, -2.0f, 5.0f, -4.0f}, 10);
  // Raw values exist for every row, so the linear model has inputs available.
  f.raw.assign(f.matrix.row_count, 1.0f);
  f.params.leaf_model = LeafModel::Linear;
  f.params.max_depth = 1;
  // Marks feature 0 as categorical.
  f.categorical = {{0, 4}};
  const GrownTree tree = f.grow(TreeGrowth::Level);
  ASSERT_EQ(tree.stumps.size(), 1u);
  // The split is categorical, so both sides must keep constant leaves even though the leaf model
  // is linear.
  EXPECT_TRUE(tree.stumps[0].is_categorical);
  EXPECT_TRUE(tree.stumps[0].left_value.is_constant());
  EXPECT_TRUE(tree.stumps[0].right_value.is_constant());
}

// Large enough for pooled histograms (rows x features >= 131072) and pooled
// split search (more than 15 histograms); and large enough for partitions of
// nodes of 50000 rows or more, whose side sums (and so the leaf values and
// every later split) must not follow the pool size either.
TEST(TreeGrowthTest, TreesDoNotDependOnThePoolSize) {
  struct Case {
    std::size_t rows, features;
    std::uint16_t max_depth;
    unsigned seed;
  };
  for (const Case c : {Case{8000, 20, 4, 5}, Case{150000, 4, 3, 29}}) {
    for (TreeGrowth growth : kBothGrowths) {
      std::vector<std::vector<TrainedStump>> trees;
      std::vector<std::vector<float>> predictions;
      // Each pool size regrows the same data. Each result is compared with the first run at one
      // thread.
      for (std::size_t threads : {1, 2, 3, 8}) {
        const ScopedPoolSizeOverride pool(threads);
        GrowthFixture f = random_fixture(c.rows, c.features, c.seed);
        f.params.max_depth = c.max_depth;
        f.controls.min_rows_per_leaf = 50;
        trees.push_back(f.grow(growth).stumps);
        predictions.push_back(f.predictions);
        SCOPED_TRACE(std::string(growth_name(growth)) + " rows " + std::to_string(c.rows) + " threads " +
                     std::to_string(threads));
        expect_same_trees(trees.back(), trees.front());
        EXPECT_EQ(predictions.back(), predictions.front());
      }
    }
  }
}

}  // namespace
}  // namespace quorlane

namespace quorlane {
namespace {

// The CPU backend builds and searches each split's children in one pass;
// RecordingBackend offers only the separate steps. Both must grow the same
// trees, under every search setting the pass has to carry, at any pool size.
TEST(TreeGrowthTest, OnePassChildSearchGrowsTheSameTreesAsSeparateSteps) {
  // Only the CPU backend offers the fused search, so growing with it directly is compared against
  // the stepwise path through the wrapper.
  static_assert(FusedNodeSearch<CpuBackend> && !FusedNodeSearch<RecordingBackend>);
  // Factor exposures: one normally distributed factor for each of the 12000 rows.
  const FactorExposureMatrix exposures = [] {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    std::vector<float> values(12000);
    for (float& v : values) v = normal(rng);
    return FactorExposureMatrix::create(12000, 1, std::move(values));
  }();
  MorphConfig config;
  config.morph_rate = 0.2f;
  config.depth_penalty_base = 0.9f;
  const MorphState state = MorphState::create(config, 1, 10, 1.0f);
  const MorphRoundInput morph{&state, 0, 3, 10, 1.0f};
  struct Case {
    const char* name;
    void (*configure)(GrowthFixture&);
  };
  const Case cases[] = {
      {"plain", [](GrowthFixture&) {}},
      {"interaction groups", [](GrowthFixture& f) { f.params.interaction_constraints = {{0, 1}, {2, 3, 4}}; }},
      {"feature weights", [](GrowthFixture& f) { f.params.feature_weights = {1.0f, 0.25f, 2.0f, 1.0f, 0.5f}; }},
      {"categorical", [](GrowthFixture& f) { f.categorical = {{2, 16}}; }},
      {"l1 and uncertainty",
       [](GrowthFixture& f) {
         f.options.lambda_l1 = 0.5f;
         f.options.uncertainty_coefficient = 0.1f;
       }},
      {"split tiles", [](GrowthFixture& f) { f.tiles = {FeatureTile::create(3, 5), FeatureTile::create(0, 3)}; }},
  };
  for (TreeGrowth growth : kBothGrowths) {
    for (const Case& c : cases) {
      for (int extra = 0; extra < 3; ++extra) {  // 1: factor split penalty, 2: morph search
        for (std::size_t threads : {1, 3}) {
          const ScopedPoolSizeOverride pool(threads);
          GrowthFixture one_pass = random_fixture(12000, 5, 21);
          GrowthFixture stepwise = random_fixture(12000, 5, 21);
          // Both fixtures get identical settings, so any difference can only come from the fused
          // search.
          for (GrowthFixture* f : {&one_pass, &stepwise}) {
            f->params.max_depth = 5;
            f->controls.max_leaves = 12;
            f->controls.min_rows_per_leaf = 5;
            c.configure(*f);
            if (extra == 1) {
              f->params.neutralization_config = NeutralizationConfig{0.0f, 0.5f, NeutralizationKind::SplitPenalty};
              f->exposures = &exposures;
            }
            if (extra == 2) f->morph = &morph;
          }
          // The stepwise reference is grown through the wrapper, which has no fused search.
          const GrownTree expected = grow_with(RecordingBackend{}, stepwise, growth);
          const GrownTree got = one_pass.grow(growth);
          SCOPED_TRACE(std::string(growth_name(growth)) + " " + c.name + " extra " + std::to_string(extra) +
                       " threads " + std::to_string(threads));
          ASSERT_GT(expected.stumps.size(), 2u);
          expect_same_trees(got.stumps, expected.stumps);
          // Beyond the shared tree comparison, check each stump's categorical flag, default
          // direction and category bitset.
          for (std::size_t i = 0; i < got.stumps.size(); ++i) {
            EXPECT_EQ(got.stumps[i].is_categorical, expected.stumps[i].is_categorical);
            EXPECT_EQ(got.stumps[i].default_left, expected.stumps[i].default_left);
            EXPECT_EQ(got.stumps[i].categorical_bitset, expected.stumps[i].categorical_bitset);
          }
          EXPECT_EQ(got.stop_reason, expected.stop_reason);
          // Predictions must be exactly equal, not merely close.
          EXPECT_EQ(one_pass.predictions, stepwise.predictions);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorlane
