/*
 * Checks the list-wise ranking objectives (XeNDCG and YetiRank), the query-grouped RMSE objective
 * and the log-sum-exp helper against hand-worked numbers and double-precision references. Each
 * objective is built from a per-row group id vector. It is then asked for per-row gradient/hessian
 * pairs, or a scalar loss, over predictions, labels and optional weights. YetiRank is also held
 * against LambdaMART, which it must match whenever its score noise cannot change the ranking.
 * QueryRMSE is held against plain squared error, whose gradients and base score it must share
 * exactly.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/objectives/listwise_ranking.h"
#include "engine/objectives/objective_test_support.h"
#include "engine/objectives/pair_ranking.h"

namespace quorlane {
namespace {

using namespace testing;

TEST(LogSumExpTest, Cases) {
  // ln(e^1 + e^0) = 1 + ln(1 + e^-1) = 1 + 0.3132616. The second case stays finite only if the
  // maximum is taken out before exponentiating, leaving 1000 + ln 2.
  EXPECT_NEAR(log_sum_exp_f32(std::vector<float>{1, 0}), 1.3132616f, 1e-6);
  EXPECT_NEAR(log_sum_exp_f32(std::vector<float>{1000, 1000}), 1000 + std::log(2.0), 1e-3);
  // The maximum skips NaN, the sum does not.
  EXPECT_TRUE(std::isnan(log_sum_exp_f32(std::vector<float>{kNaN, 0, 0})));
  // An all-NaN input, an infinite element and an empty input each give exactly 0, not NaN or
  // infinity.
  EXPECT_EQ(log_sum_exp_f32(std::vector<float>{kNaN, kNaN}), 0.0f);
  EXPECT_EQ(log_sum_exp_f32(std::vector<float>{kInf, 0}), 0.0f);
  EXPECT_EQ(log_sum_exp_f32({}), 0.0f);
}

TEST(XeNDCGObjectiveTest, WorkedGroups) {
  // Both ids are 0, so one group of two. The target distribution is the softmax of the labels,
  // e/(e+1) = 0.7310586 and 0.2689414. The model's softmax of equal scores is 0.5 each. So the
  // gradients are 0.5 - 0.7310586 = -0.2310586 and its opposite, the hessian is 0.5 x 0.5, and the
  // cross-entropy -(0.731 + 0.269) ln 0.5 is ln 2.
  const XeNDCGObjective objective(std::vector<std::uint32_t>{0, 0});
  const auto pairs = objective.compute_gradients(std::vector<float>{0, 0}, std::vector<float>{1, 0}, std::nullopt);
  EXPECT_NEAR(pairs[0].gradient, -0.2310586, 1e-6);
  EXPECT_NEAR(pairs[1].gradient, 0.2310586, 1e-6);
  EXPECT_EQ(pairs[0].hessian, 0.25f);
  EXPECT_NEAR(objective.loss(std::vector<float>{0, 0}, std::vector<float>{1, 0}, std::nullopt), 0.6931472, 1e-6);
  // Uniform distributions: zero gradients, hessian (1 - 1/m)(1/m), loss ln m.
  const XeNDCGObjective five(std::vector<std::uint32_t>(5, 3));
  const std::vector<float> zeros(5, 0.0f);
  const auto uniform = five.compute_gradients(zeros, zeros, std::nullopt);
  for (const auto& pair : uniform) {
    EXPECT_NEAR(pair.gradient, 0.0f, 1e-7);
    EXPECT_NEAR(pair.hessian, 0.8 * 0.2, 1e-7);
  }
  EXPECT_NEAR(five.loss(zeros, zeros, std::nullopt), std::log(5.0), 1e-6);
  // A group of one: (0, 1e-7), and it counts in the loss's divisor.
  const XeNDCGObjective mixed(ids_for_sizes({2, 1}));
  const auto single = mixed.compute_gradients(std::vector<float>{0, 0, 4}, std::vector<float>{1, 0, 2}, std::nullopt);
  EXPECT_EQ(single[2].gradient, 0.0f);
  EXPECT_EQ(single[2].hessian, 1e-7f);
  // ln 2 from the pair plus 0 from the single row, divided by 2 groups.
  EXPECT_NEAR(mixed.loss(std::vector<float>{0, 0, 4}, std::vector<float>{1, 0, 2}, std::nullopt), 0.6931472 / 2, 1e-6);
}

TEST(XeNDCGObjectiveTest, GradientIsModelMinusTargetSoftmax) {
  const auto ids = ids_for_sizes({4, 6, 3});
  // The reference below uses exp(label) directly as the unnormalised target weight, so any other
  // gain on labels would fail it.
  const auto labels = testing::integer_values(13, 0, 4, 91);
  const auto predictions = testing::uniform_values(13, -3, 3, 92);
  const XeNDCGObjective objective(ids);
  // A vector of zero weights is accepted, and the expected values below ignore weights, so weights
  // must have no effect on these gradients.
  const auto pairs = objective.compute_gradients(predictions, labels, std::vector<float>(13, 0.0f));
  double loss = 0;
  // Consecutive boundary entries give each group's start and end, so g + 1 < size visits every
  // group once.
  for (std::size_t g = 0; g + 1 < objective.group_boundaries.size(); ++g) {
    const std::size_t s = objective.group_boundaries[g], e = objective.group_boundaries[g + 1];
    double label_sum = 0, score_sum = 0;
    for (std::size_t i = s; i < e; ++i) {
      label_sum += std::exp(static_cast<double>(labels[i]));
      score_sum += std::exp(static_cast<double>(predictions[i]));
    }
    for (std::size_t i = s; i < e; ++i) {
      const double target = std::exp(static_cast<double>(labels[i])) / label_sum;
      const double model = std::exp(static_cast<double>(predictions[i])) / score_sum;
      EXPECT_NEAR(pairs[i].gradient, model - target, 1e-6) << i;
      // p(1 - p) is floored at 1e-7, so a document whose softmax share is near 0 or 1 still gets a
      // positive hessian.
      EXPECT_NEAR(pairs[i].hessian, std::max(model * (1 - model), 1e-7), 1e-6) << i;
      loss -= target * std::log(model);
    }
  }
  // The sum is divided by 3, the group count: the loss is the mean of per-group cross-entropies,
  // not a per-row mean.
  EXPECT_NEAR(objective.loss(predictions, labels, std::nullopt), loss / 3, 1e-5);
}

TEST(XeNDCGObjectiveTest, NonFiniteScoresFail) {
  const XeNDCGObjective objective(std::vector<std::uint32_t>{0, 0});
  EXPECT_EQ(engine_error_text([&] {
              objective.compute_gradients(std::vector<float>{kNaN, 0}, std::vector<float>{1, 0}, std::nullopt);
            }),
            core_validation("gradient and hessian must be finite"));
}

TEST(YetiRankObjectiveTest, NoSamplesGivesZeroGradients) {
  // Zero noise samples: every document gets gradient 0 and the 1e-7 hessian floor, whatever its
  // score or label.
  const YetiRankObjective objective(ids_for_sizes({3, 2}), 0, 7);
  const auto pairs = objective.compute_gradients(std::vector<float>{0, 1, 2, 3, 4}, std::vector<float>{2, 1, 0, 0, 1},
                                                 std::nullopt);
  for (const auto& pair : pairs) {
    EXPECT_EQ(pair.gradient, 0.0f);
    EXPECT_EQ(pair.hessian, 1e-7f);
  }
}

TEST(YetiRankObjectiveTest, NoiseIsFixedBySeedGroupAndSample) {
  const auto ids = ids_for_sizes({12, 9, 15});
  const auto labels = testing::integer_values(36, 0, 3, 101);
  // Scores within 0.2 of each other: the noise reorders the documents.
  const auto predictions = testing::uniform_values(36, 0, 0.2f, 102);
  // Ten samples with seed 42. Two calls must agree bit for bit, so nothing carried between calls
  // feeds the noise, and seed 43 must change at least one gradient.
  const YetiRankObjective objective(ids, 10, 42);
  const auto first = objective.compute_gradients(predictions, labels, std::nullopt);
  const auto second = objective.compute_gradients(predictions, labels, std::nullopt);
  const auto other_seed = YetiRankObjective(ids, 10, 43).compute_gradients(predictions, labels, std::nullopt);
  const auto lambda = LambdaMARTObjective(ids).compute_gradients(predictions, labels, std::nullopt);
  bool seed_changes_something = false;
  bool differs_from_lambda = false;
  for (std::size_t i = 0; i < 36; ++i) {
    EXPECT_EQ(first[i].gradient, second[i].gradient);
    EXPECT_EQ(first[i].hessian, second[i].hessian);
    seed_changes_something |= first[i].gradient != other_seed[i].gradient;
    // The 1e-4 margin means YetiRank must differ from LambdaMART by more than rounding.
    differs_from_lambda |= std::fabs(first[i].gradient - lambda[i].gradient) > 1e-4f;
  }
  EXPECT_TRUE(seed_changes_something);
  EXPECT_TRUE(differs_from_lambda);
}

TEST(YetiRankObjectiveTest, SeparatedScoresReproduceLambdaMart) {
  // Scores more than 1 apart: noise in [-0.5, 0.5] cannot reorder them, so
  // every sample ranks like the scores.
  const auto ids = ids_for_sizes({5, 7, 1, 4});
  const auto labels = testing::integer_values(17, 0, 3, 111);
  std::vector<float> predictions(17);
  // Because 7 and 17 are coprime, (i * 7) mod 17 runs through 0..16 once each. The scores are
  // therefore 0, 1.5, ..., 24 in shuffled order, every two at least 1.5 apart.
  for (std::size_t i = 0; i < 17; ++i) predictions[i] = static_cast<float>((i * 7) % 17) * 1.5f;
  // Sample counts 1, 3 and 10 must all reproduce LambdaMART's pairs to 1e-6.
  for (const std::size_t samples : {std::size_t{1}, std::size_t{3}, std::size_t{10}}) {
    const auto yeti = YetiRankObjective(ids, samples, 5).compute_gradients(predictions, labels, std::nullopt);
    const auto lambda = LambdaMARTObjective(ids).compute_gradients(predictions, labels, std::nullopt);
    for (std::size_t i = 0; i < 17; ++i) {
      EXPECT_NEAR(yeti[i].gradient, lambda[i].gradient, 1e-6) << samples << " " << i;
      EXPECT_NEAR(yeti[i].hessian, lambda[i].hessian, 1e-6) << samples << " " << i;
    }
  }
  const YetiRankObjective yeti(ids, 10, 5);
  // The loss must equal LambdaMART's exactly, and the base score must be 0.
  EXPECT_EQ(yeti.loss(predictions, labels, std::nullopt),
            LambdaMARTObjective(ids).loss(predictions, labels, std::nullopt));
  EXPECT_EQ(yeti.initial_prediction(labels, std::nullopt), 0.0f);
}

TEST(YetiRankObjectiveTest, NoiseGeneratorDraws) {
  // SplitMix64 from state 0 produces the well-known first output.
  std::uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xe220a8397b1dcdafULL);
  // Each call adds this constant to the state before mixing, so one draw from 0 leaves the state
  // equal to the constant itself.
  EXPECT_EQ(state, 0x9e3779b97f4a7c15ULL);
}

TEST(QueryRMSEObjectiveTest, LossIsTheMeanGroupRmse) {
  const QueryRMSEObjective one(std::vector<std::uint32_t>{0, 0});
  // One group with errors 1 and -1: sqrt((1 + 1) / 2) = 1. Weights of 2 on both rows give sqrt 2,
  // so the weights do not cancel as they would in a weighted mean.
  EXPECT_EQ(one.loss(std::vector<float>{1, -1}, std::vector<float>{0, 0}, std::nullopt), 1.0f);
  EXPECT_EQ(one.loss(std::vector<float>{1, -1}, std::vector<float>{0, 0}, std::vector<float>{2, 2}),
            static_cast<float>(std::sqrt(2.0)));
  // Group RMSEs 1 (one row) and 3 (three rows): mean 2 whatever the sizes.
  const QueryRMSEObjective two(ids_for_sizes({1, 3}));
  // Pooling all four rows would give sqrt(28 / 4) = sqrt 7, about 2.65, rather than 2.
  EXPECT_EQ(two.loss(std::vector<float>{1, 3, -3, 3}, std::vector<float>(4, 0.0f), std::nullopt), 2.0f);
  EXPECT_EQ(engine_error_text([&] {
              two.loss(std::vector<float>(4, 0.0f), std::vector<float>(4, 0.0f), std::vector<float>{1, 1});
            }),
            contract("group boundaries cover 4 rows but weights length is 2"));
}

TEST(QueryRMSEObjectiveTest, GradientsAndBaseScoreAreSquaredErrors) {
  const auto predictions = testing::uniform_values(9, -1, 1, 121);
  const auto targets = testing::uniform_values(9, -1, 1, 122);
  const auto weights = testing::uniform_values(9, 0.5f, 2, 123);
  const QueryRMSEObjective query(ids_for_sizes({4, 5}));
  const SquaredErrorObjective squared;
  // Same predictions, targets and weights go through both objectives, and they are compared for
  // exact equality, not within a tolerance.
  const auto a = query.compute_gradients(predictions, targets, weights);
  const auto b = squared.compute_gradients(predictions, targets, weights);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(a[i].gradient, b[i].gradient);
    EXPECT_EQ(a[i].hessian, b[i].hessian);
  }
  EXPECT_EQ(query.initial_prediction(targets, weights), squared.initial_prediction(targets, weights));
  // All-zero weights are refused before any gradient is returned.
  EXPECT_EQ(engine_error_text([&] { query.compute_gradients(predictions, targets, std::vector<float>(9, 0.0f)); }),
            contract("sample weights must be finite and > 0"));
  EXPECT_EQ(query.name(), "queryrmse");
}

}  // namespace
}  // namespace quorlane
