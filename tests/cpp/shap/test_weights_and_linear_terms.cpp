#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "shap/explain.h"
#include "shap/linear_terms.h"
#include "shap/tree_weights.h"
#include "shap_fixtures.h"

namespace quorlane {
namespace {

using shap_testing::model_of;
using shap_testing::stump;

LinearLeaf linear(std::vector<float> coefficients, std::vector<std::uint32_t> indices, float intercept) {
  LinearLeaf leaf;
  leaf.coefficients = std::move(coefficients);
  leaf.feature_indices = std::move(indices);
  leaf.intercept = intercept;
  return leaf;
}

TEST(ScaleModelByTreeWeight, FoldsWeightsBeyondEpsilonIntoTheSides) {
  TrainedStump half = stump(0, 0, 0, 1, 2.0f, -4.0f);
  half.weight = 0.5f;
  TrainedStump half_linear = stump(1, 0, 0, 1, 0.0f, 1.0f);
  half_linear.left_value = LeafValue::linear(linear({1.0f, -2.0f}, {0, 1}, 3.0f));
  half_linear.weight = 0.5f;
  TrainedStump near_one = stump(2, 0, 0, 1, 2.0f, 3.0f);
  near_one.weight = 1.0000001f;  // 1 + FLT_EPSILON: within epsilon
  TrainedStump beyond = stump(3, 0, 0, 1, 2.0f, 3.0f);
  beyond.weight = 1.0000002f;
  const TrainedModel model = model_of(2, {half, half_linear, near_one, beyond});
  EXPECT_TRUE(model_needs_weight_rescale(model.stumps));
  const TrainedModel scaled = scale_model_by_tree_weight(model);

  EXPECT_EQ(*scaled.stumps[0].left_value.as_constant(), 1.0f);
  EXPECT_EQ(*scaled.stumps[0].right_value.as_constant(), -2.0f);
  EXPECT_EQ(scaled.stumps[0].weight, 1.0f);
  // A linear side keeps its leaf, its stump the weight; the constant side
  // beside it carries the weight.
  const LinearLeaf& leaf = *scaled.stumps[1].left_value.as_linear();
  EXPECT_EQ(leaf.coefficients, (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(leaf.feature_indices, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(leaf.intercept, 3.0f);
  EXPECT_EQ(*scaled.stumps[1].right_value.as_constant(), 0.5f);
  EXPECT_EQ(scaled.stumps[1].weight, 0.5f);
  EXPECT_EQ(scaled.stumps[2].weight, 1.0000001f);
  EXPECT_EQ(*scaled.stumps[2].left_value.as_constant(), 2.0f);
  EXPECT_EQ(scaled.stumps[3].weight, 1.0f);
  EXPECT_EQ(*scaled.stumps[3].left_value.as_constant(), 2.0f * 1.0000002f);

  const TrainedModel plain = model_of(2, {stump(0, 0, 0, 1, 2.0f, 3.0f)});
  EXPECT_FALSE(model_needs_weight_rescale(plain.stumps));
  EXPECT_EQ(*scale_model_by_tree_weight(plain).stumps[0].left_value.as_constant(), 2.0f);
}

TEST(ScaleModelByTreeWeight, AWeightOfTwoExplainsLikeDoubledSides) {
  TrainedStump a = stump(0, 0, 0, 3, 1.5f, -0.5f, 4, 6);
  TrainedStump b = stump(0, 1, 1, 2, 0.25f, 1.0f, 1, 3);
  TrainedModel weighted = model_of(2, {a, b});
  for (TrainedStump& s : weighted.stumps) s.weight = 2.0f;
  TrainedModel doubled = model_of(2, {stump(0, 0, 0, 3, 3.0f, -1.0f, 4, 6), stump(0, 1, 1, 2, 0.5f, 2.0f, 1, 3)});
  const std::vector<std::vector<float>> rows = {{1, 1}, {1, 5}, {7, 0}};
  const ShapExplanationBatch w = explain_rows_from_model(weighted, rows, nullptr);
  const ShapExplanationBatch d = explain_rows_from_model(doubled, rows, nullptr);
  EXPECT_EQ(w.values, d.values);
  EXPECT_EQ(w.expected_value, d.expected_value);
}

TEST(DistributeLinearTerms, AddsTheTakenLinearSidesRemainders) {
  // Tree 0: root f0 <= 2; its left side is linear over features 1 and 7.
  TrainedStump root = stump(0, 0, 0, 2, 0.0f, 0.0f);
  root.left_value = LeafValue::linear(linear({2.0f, 3.0f}, {1, 7}, 1.0f));
  root.right_value = LeafValue::linear(linear({5.0f, 6.0f, 7.0f}, {0, 1}, 0.0f));  // two terms
  // Tree 1 has no root stump: it contributes nothing.
  TrainedStump orphan = stump(1, 1, 0, 0, 0.0f, 0.0f);
  orphan.left_value = LeafValue::linear(linear({100.0f}, {0}, 0.0f));
  orphan.right_value = orphan.left_value;
  // Tree 2 splits on a feature beyond the row: NaN takes default_left.
  TrainedStump beyond = stump(2, 0, 9, 0, 0.0f, 0.0f);
  beyond.default_left = true;
  beyond.left_value = LeafValue::linear(linear({0.5f}, {2}, 0.0f));
  const TrainedModel model = model_of(5, {root, orphan, beyond});
  const std::vector<float> row = {1.0f, 4.0f, 3.0f, 0.0f, 0.0f};

  std::vector<double> phi(10, 0.0);
  distribute_linear_terms_for_row(model, row, {}, nullptr, phi);
  // Without a baseline: coefficient * x; feature 7 lies beyond the row (x = 0).
  EXPECT_EQ(phi, (std::vector<double>{0, 8, 1.5, 0, 0, 0, 0, 0, 0, 0}));

  const std::vector<float> baseline = {0.5f, 1.0f, 1.0f, 0.0f, 0.0f};  // no entry for feature 7
  std::fill(phi.begin(), phi.end(), 0.0);
  distribute_linear_terms_for_row(model, row, baseline, nullptr, phi);
  EXPECT_EQ(phi, (std::vector<double>{0, 6, 1.0, 0, 0, 0, 0, 0, 0, 0}));

  // Pairs outside phi are skipped; the right side takes its two terms.
  const std::vector<float> right_row = {3.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  std::vector<double> short_phi(1, 0.0);
  distribute_linear_terms_for_row(model, right_row, {}, nullptr, short_phi);
  EXPECT_EQ(short_phi, (std::vector<double>{15.0}));
}

TEST(LinearSides, FollowThePredictorsF32Arithmetic) {
  // 0.3 + 1e8 rounds to 1e8 in f32 and then cancels to 0: the predictor adds
  // 0 (times the weight), where the exact sum is 0.3.
  const LinearLeaf cancelling = linear({1e8f, -1e8f, 2.0f}, {0, 1, 2}, 0.3f);
  const std::vector<float> row = {1.0f, 1.0f, 0.25f};
  EXPECT_EQ(linear_side_output(cancelling, row, 0.75f), 0.375f);  // (0 + 0.5) * 0.75
  EXPECT_EQ(linear_side_output(cancelling, {}, 0.75f), 0.3f * 0.75f);
  const std::vector<float> missing = {1.0f, std::numeric_limits<float>::quiet_NaN()};  // NaN and beyond: no term
  EXPECT_EQ(linear_side_output(cancelling, missing, 1.0f), 1e8f);

  TrainedStump weighted = stump(0, 0, 0, 1, 0.0f, 0.0f);  // the row goes left
  weighted.left_value = LeafValue::linear(cancelling);
  weighted.right_value = LeafValue::constant(4.0f);  // folded already: read as stored
  weighted.weight = 0.75f;
  const std::vector<float> baseline = {0.5f, 0.5f, 1.0f};
  const float at_baseline = linear_side_output(cancelling, baseline, 0.75f);
  EXPECT_EQ(side_value_at_baseline(weighted, weighted.left_value, baseline), static_cast<double>(at_baseline));
  EXPECT_EQ(side_value_at_baseline(weighted, weighted.right_value, baseline), 4.0);
  EXPECT_EQ(side_output(weighted, weighted.left_value, row), 0.375f);
  EXPECT_EQ(side_output(weighted, weighted.right_value, row), 4.0f);

  // The row's terms are the f32 steps on the row less those on the baseline:
  // with the output at the baseline they add up to the output on the row,
  // not to the exact 0.3 + 2 * 0.25 = 0.8 (times 0.75).
  const TrainedModel model = model_of(3, {weighted});
  std::vector<double> phi(3, 0.0);
  distribute_linear_terms_for_row(model, row, baseline, nullptr, phi);
  EXPECT_EQ(phi[2], (0.5 - 2.0) * 0.75);
  EXPECT_NEAR(static_cast<double>(at_baseline) + phi[0] + phi[1] + phi[2], 0.375, 1e-12);
}

}  // namespace
}  // namespace quorlane
