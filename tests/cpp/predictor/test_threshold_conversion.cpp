#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "predictor_fixtures.h"

namespace quorlane {
namespace {

using namespace predictor_testing;
using Kind = PredictorError::Kind;

// Feature 0 at bins 1 and 4, feature 1 at bin 3; feature 2 unused.
TrainedModel conversion_model() {
  return model_of(3, {stump(0, 0, 0, 1, -1.0f, 1.0f), stump(1, 0, 0, 4, -10.0f, 10.0f), stump(2, 0, 1, 3, -100.0f, 100.0f)});
}

float threshold_of(const Predictor& predictor, std::size_t tree) {
  return predictor.node(predictor.trees()[tree], 0)->threshold;
}

TEST(ThresholdConversion, LinearRuleWithItsWorkedNumbers) {
  Predictor predictor = load(conversion_model());
  const std::vector<float> mins = {2.0f, 5.0f, 0.0f};
  const std::vector<float> maxs = {6.0f, 5.0f, 1.0f};
  predictor.convert_bin_thresholds_to_float(mins, maxs, 4);
  EXPECT_TRUE(predictor.strict_thresholds());
  EXPECT_EQ(threshold_of(predictor, 0), 3.5f);                    // 2 + 4 * ((1 + 0.5) / 4)
  EXPECT_EQ(threshold_of(predictor, 1), 2.0f + 4.0f * (4.5f / 4.0f));
  EXPECT_EQ(threshold_of(predictor, 2), 5.0000005f);  // min equal to max: 5 + 2^-21, the next f32 above 5
  // Strict now: 3.5 goes right, 3.4 left.
  const std::vector<float> rows = {3.5f, 0.0f, 0.0f, 3.4f, 0.0f, 0.0f};
  const auto scores = predictor.predict_batch_dense(rows, 2, 3);
  EXPECT_EQ(scores[0], 1.0f - 10.0f - 100.0f);
  EXPECT_EQ(scores[1], -1.0f - 10.0f - 100.0f);
}

// A feature of zero range (min equal to max) has its present values in bin 0,
// so min itself must go left: the threshold is min + 2^-23, or the next f32
// above min where that sum rounds back to min (the spacing of f32 values at
// min is 2^-22 or more from |min| = 2 on, and ties round to an even
// mantissa, which min's is there).
TEST(ThresholdConversion, AZeroRangeFeatureSendsItsValueLeft) {
  struct Case {
    float min;
    float threshold;
  };
  const std::vector<Case> cases = {
      {1.0f, 1.0000001f},        // 1 + 2^-23
      {2.0f, 2.0000002f},        // 2 + 2^-23 would round back to 2: 2 + 2^-22
      {3.0f, 3.0000002f},        // 3 + 2^-22
      {-1000.0f, -999.99994f},   // -1000 + 2^-14
      {-2.0f, -1.9999999f},      // -2 + 2^-23 is an f32
      {-3.0f, -2.9999998f},      // -3 + 2^-22
      {0.25f, 0.25f + FLT_EPSILON},  // 0.25 + 2^-23 is an f32
      {0.0f, FLT_EPSILON},
      {-0.0f, FLT_EPSILON},
      {1e30f, 1e30f + 0x1p76f},  // the f32 spacing at 1e30 is 2^76
  };
  std::vector<TrainedStump> stumps;
  std::vector<float> mins;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto f = static_cast<std::uint32_t>(i);
    stumps.push_back(stump(f, 0, f, 0, 0.0f, 1.0f));
    mins.push_back(cases[i].min);
  }
  Predictor predictor = load(model_of(cases.size(), stumps));
  predictor.convert_bin_thresholds_to_float(mins, mins, 254);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(threshold_of(predictor, i), cases[i].threshold) << "min " << cases[i].min;
  }
  // Every feature at its minimum goes left, to the 0 side of every tree.
  EXPECT_EQ(predictor.predict_batch_dense(mins, 1, cases.size())[0], 0.0f);
}

// Non-finite bounds keep the plain rule's results: a min of +inf under a
// finite max is a negative range, +inf + 2^-23 is +inf and nothing lies above
// it; a NaN range (NaN min, or -inf twice) makes NaN.
TEST(ThresholdConversion, NonFiniteBoundsKeepTheirThresholds) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Predictor predictor =
      load(model_of(3, {stump(0, 0, 0, 0, 0.0f, 1.0f), stump(1, 0, 1, 0, 0.0f, 1.0f), stump(2, 0, 2, 0, 0.0f, 1.0f)}));
  const std::vector<float> mins = {inf, nan, -inf};
  const std::vector<float> maxs = {5.0f, nan, -inf};
  predictor.convert_bin_thresholds_to_float(mins, maxs, 254);
  EXPECT_EQ(threshold_of(predictor, 0), inf);
  EXPECT_TRUE(std::isnan(threshold_of(predictor, 1)));
  EXPECT_TRUE(std::isnan(threshold_of(predictor, 2)));
}

TEST(ThresholdConversion, LinearRuleKeepsTheGivenArithmeticOrder) {
  // lo + range * ((t + 0.5) / n), each step rounded to f32, for awkward values.
  Predictor predictor = load(model_of(1, {stump(0, 0, 0, 200, 0, 0)}));
  const std::vector<float> mins = {0.1f};
  const std::vector<float> maxs = {0.7f};
  predictor.convert_bin_thresholds_to_float(mins, maxs, 254);
  const float range = 0.7f - 0.1f;
  const float fraction = (200.0f + 0.5f) / 254.0f;
  const float product = fraction * range;
  EXPECT_EQ(threshold_of(predictor, 0), 0.1f + product);
}

TEST(ThresholdConversion, QuantileAndPrebinnedRules) {
  Predictor quantile = load(conversion_model());
  const std::vector<std::vector<float>> cuts = {{0.5f, 1.0f, 2.5f}, {}, {7.0f}};
  quantile.convert_bin_thresholds_to_float_quantile(cuts);
  EXPECT_EQ(threshold_of(quantile, 0), 1.0f);                               // bin 1
  EXPECT_EQ(threshold_of(quantile, 1), std::numeric_limits<float>::max());  // bin 4 beyond the list
  EXPECT_EQ(threshold_of(quantile, 2), std::numeric_limits<float>::max());  // empty list
  EXPECT_TRUE(quantile.strict_thresholds());

  Predictor prebinned = load(conversion_model());
  prebinned.convert_bin_thresholds_to_float_prebinned();
  EXPECT_EQ(threshold_of(prebinned, 1), 4.5f);
  // Feature 0 at 4.0 goes left of 4.5, at 5.0 right.
  const std::vector<float> rows = {4.0f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f};
  EXPECT_EQ(prebinned.predict_batch_dense(rows, 2, 3), (std::vector<float>{1.0f - 10.0f - 100.0f, 1.0f + 10.0f - 100.0f}));
  // Converting again applies the rule to the converted values.
  prebinned.convert_bin_thresholds_to_float_prebinned();
  EXPECT_EQ(threshold_of(prebinned, 1), 5.0f);
}

TEST(ThresholdConversion, RefusedArgumentsChangeNothing) {
  Predictor predictor = load(conversion_model());
  const std::vector<float> three = {0.0f, 0.0f, 0.0f};
  const std::vector<float> two = {0.0f, 0.0f};
  expect_predictor_error([&] { predictor.convert_bin_thresholds_to_float(two, three, 254); }, Kind::InvalidInput,
                         "feature_mins/maxs length (2/3) must match feature_count 3");
  expect_predictor_error([&] { predictor.convert_bin_thresholds_to_float(three, two, 254); }, Kind::InvalidInput,
                         "feature_mins/maxs length (3/2) must match feature_count 3");
  const std::vector<std::vector<float>> cuts(4);
  expect_predictor_error([&] { predictor.convert_bin_thresholds_to_float_quantile(cuts); }, Kind::InvalidInput,
                         "feature_cuts length 4 must match feature_count 3");
  EXPECT_FALSE(predictor.strict_thresholds());
  EXPECT_EQ(threshold_of(predictor, 0), 1.0f);
  // A value equal to a bin threshold still goes left.
  const std::vector<float> row = {1.0f, 3.0f, 0.0f};
  EXPECT_EQ(predictor.predict_batch_dense(row, 1, 3)[0], -1.0f - 10.0f - 100.0f);
}

TEST(ThresholdConversion, CoversEveryClassAndLeavesOutOfRangeFeaturesAlone) {
  MultiClassTrainedModel model;
  model.num_classes = 2;
  model.feature_count = 2;
  model.class_baselines = {0.0f, 0.0f};
  model.class_stumps = {{stump(0, 0, 0, 2, 0, 0)}, {stump(0, 0, 1, 6, 0, 0), stump(0, 1, 5, 6, 0, 0)}};
  Predictor predictor = load(model);
  const std::vector<std::vector<float>> cuts = {{0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6.5f}};
  predictor.convert_bin_thresholds_to_float_quantile(cuts);
  EXPECT_EQ(predictor.node(predictor.class_trees(0)[0], 0)->threshold, 2.0f);
  EXPECT_EQ(predictor.node(predictor.class_trees(1)[0], 0)->threshold, 6.5f);
  EXPECT_EQ(predictor.node(predictor.class_trees(1)[0], 1)->threshold, 6.0f);  // feature 5 of a 2-feature model
}

// After a pre-binned conversion, random models with every node kind score
// like the reference walk with thresholds t + 0.5 and strict comparison.
TEST(ThresholdConversion, StrictScoringMatchesTheReferenceWalk) {
  std::mt19937 rng(5);
  for (int round = 0; round < 4; ++round) {
    RandomModelShape shape;
    shape.trees = 40;
    shape.max_depth = 6;
    const TrainedModel model = model_of(shape.features, random_stumps(rng, shape), 0.0f);
    Predictor predictor = load(model);
    predictor.convert_bin_thresholds_to_float_prebinned();
    std::vector<float> values = random_rows(rng, 600, shape.features);
    for (std::size_t i = 0; i < values.size(); i += 7) values[i] = std::floor(values[i]) + 0.5f;  // on a threshold
    std::vector<float> expected;
    const auto trees = reference_trees(model.stumps);
    for (const auto& row : as_rows(values, shape.features)) {
      float score = model.base_score;
      for (const auto& tree : trees) {
        score = reference_walk(tree, row, score, true, [](const TrainedStump& s) { return s.threshold_bin + 0.5f; });
      }
      expected.push_back(score);
    }
    EXPECT_TRUE(same_bits(predictor.predict_batch_dense(values, 600, shape.features), expected));
  }
}

}  // namespace
}  // namespace quorlane
