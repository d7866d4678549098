/*
 * Checks weighted_quantile, the rank-selection helper, and QuantileObjective's pinball gradients,
 * base score and loss. The worked table and a brute-force reference with integer weights fix which
 * sample value is chosen at each alpha, including ties and alpha outside (0, 1). Error cases fix
 * both the order of checks and the message texts. The objective tests confirm that weighting
 * multiplies both the gradient and the hessian, and that the loss divides by the row count.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/objectives/objective_test_support.h"
#include "engine/objectives/quantile.h"

namespace quorlane {
namespace {

using namespace testing;

TEST(WeightedQuantileTest, WorkedCases) {
  struct Case {
    std::vector<float> values;
    std::optional<std::vector<float>> weights;
    float alpha;
    float expected;
  };
  const std::vector<float> ten{9, 3, 7, 1, 5, 2, 8, 4, 6, 10};
  // Unweighted rank is ceil(max(n x alpha - 1, 0)), clamped to n - 1. For {5, 1, 3, 2} at 0.5: 4 x
  // 0.5 - 1 = 1, so sorted {1, 2, 3, 5}[1] = 2. Weighted {1, 2, 3} with {1, 1, 4}: total 6,
  // threshold 3; the cumulative weights 1, 2, 6 first reach 3 at value 3.
  const Case cases[] = {
      {{5, 1, 3, 2}, std::nullopt, 0.5f, 2},
      {{1, 2, 3, 4, 5}, std::nullopt, 0.5f, 3},
      {ten, std::nullopt, 0.05f, 1},      // n x alpha <= 1: the minimum
      {ten, std::nullopt, 0.9999f, 10},   // never beyond the maximum
      {ten, std::nullopt, 1.5f, 10},      // rank limited to n - 1
      {{1, 2, 3}, std::vector<float>{1, 1, 1}, 0.5f, 2},
      {{1, 2, 3}, std::vector<float>{1, 1, 4}, 0.5f, 3},
      {{1, 2, 3}, std::vector<float>{1, 1, 1}, 2.0f, 3},  // threshold never reached: the last value
      {{7}, std::nullopt, 0.01f, 7},
      {{7}, std::nullopt, 0.99f, 7},
      {{7}, std::vector<float>{0.5f}, 0.01f, 7},
  };
  for (const Case& c : cases) {
    const WeightsView w = c.weights ? WeightsView(*c.weights) : std::nullopt;
    // Values are printed by size and alpha only, so a failure identifies the case without dumping
    // the vector.
    EXPECT_EQ(weighted_quantile(c.values, w, c.alpha), c.expected) << c.values.size() << " alpha " << c.alpha;
  }
}

// The smallest sample value whose cumulative weight (all values <= it)
// reaches alpha x total; integer weights keep the sums exact.
float brute_force_weighted_quantile(const std::vector<float>& values, const std::vector<float>& weights,
                                    float alpha) {
  // Sums are taken in double. With integer weights, each cumulative weight and each threshold
  // comparison is exact.
  double total = 0;
  for (float w : weights) total += w;
  std::vector<float> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // Quadratic scan: for each candidate in sorted order, sum the weight of every value not above
  // it, and return the first whose sum reaches alpha x total.
  for (float candidate : sorted) {
    double below = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] <= candidate) below += weights[i];
    }
    if (below >= total * alpha) return candidate;
  }
  // Reached only when no candidate meets the threshold, which here means alpha above 1.
  return sorted.back();
}

TEST(WeightedQuantileTest, AgreesWithBruteForce) {
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    const std::size_t n = 1 + seed % 30;  // crosses the 20-pair sort threshold
    const auto values = testing::integer_values(n, -5, 5, seed);  // many ties
    const auto weights = testing::integer_values(n, 1, 4, seed + 1000);
    // Alpha runs from 0.05 to 0.95 in 17 steps, so each size meets several ranks.
    const float alpha = 0.05f + 0.9f * static_cast<float>(seed % 17) / 16.0f;
    EXPECT_EQ(weighted_quantile(values, weights, alpha), brute_force_weighted_quantile(values, weights, alpha))
        << seed;
    // Unit weights and no weights pick the same value except at exact rank
    // boundaries; check the unweighted rank rule against a sort.
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Same rank formula as the worked cases. For n = 10 and alpha 0.95: 9.5 - 1 = 8.5, so rank 9.
    const double rank = std::ceil(std::max(static_cast<double>(n) * alpha - 1.0, 0.0));
    EXPECT_EQ(weighted_quantile(values, std::nullopt, alpha), sorted[std::min<std::size_t>(rank, n - 1)]) << seed;
  }
}

TEST(WeightedQuantileTest, ErrorTexts) {
  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  // The first case checks emptiness before anything else. The later cases fix the order:
  // finiteness of values, then each row's weight before its value, with the weights length checked
  // separately.
  const Case cases[] = {
      {[] { weighted_quantile({}, std::nullopt, 0.5f); }, contract("values cannot be empty")},
      {[] { weighted_quantile(std::vector<float>{1, kNaN}, std::nullopt, 0.5f); }, contract("values must be finite")},
      {[] { weighted_quantile(std::vector<float>{1, kNaN}, std::vector<float>{1, 1}, 0.5f); },
       contract("values must be finite")},
      // The weight of a row is checked before its value.
      {[] { weighted_quantile(std::vector<float>{1, kNaN}, std::vector<float>{1, kNaN}, 0.5f); },
       contract("sample weights must be finite and > 0")},
      {[] { weighted_quantile(std::vector<float>{1, 2, 3}, std::vector<float>{1, 1}, 0.5f); },
       contract("weights length 2 does not match values length 3")},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_error_text(c.call), c.expected);
}

TEST(QuantileObjectiveTest, PinballGradients) {
  const QuantileObjective objective(0.25f);
  // The last prediction is NaN. Every comparison with NaN is false, so it takes the same branch as
  // a prediction at or above the target.
  const std::vector<float> predictions{0, 1, 2, kNaN};
  const std::vector<float> targets{1, 1, 1, 1};
  const std::vector<float> weights{2, 3, 4, 5};
  const auto plain = objective.compute_gradients(predictions, targets, std::nullopt);
  // Below the target -alpha; at it, above it or NaN: 1 - alpha.
  const float expected[] = {-0.25f, 0.75f, 0.75f, 0.75f};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plain[i].gradient, expected[i]);
    // The pinball hessian is a constant 1 per row, scaled only by the weight.
    EXPECT_EQ(plain[i].hessian, 1.0f);
  }
  const auto weighted = objective.compute_gradients(predictions, targets, weights);
  std::vector<GradientPair> into;
  objective.compute_gradients_into(predictions, targets, weights, into);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(weighted[i].gradient, expected[i] * weights[i]);
    EXPECT_EQ(weighted[i].hessian, weights[i]);
    EXPECT_EQ(into[i].gradient, weighted[i].gradient);
    EXPECT_EQ(into[i].hessian, weighted[i].hessian);
  }
  // Weight 0 is rejected by compute_gradients here, the same contract check as for squared error.
  EXPECT_EQ(engine_error_text([&] { objective.compute_gradients(predictions, targets, std::vector<float>{1, 1, 0, 1}); }),
            contract("sample weights must be finite and > 0"));
  // compute_gradients_into still checks lengths and reports the predictions and targets lengths in
  // that order.
  EXPECT_EQ(engine_error_text([&] { objective.compute_gradients_into(predictions, std::vector<float>{1}, std::nullopt, into); }),
            contract("predictions length 4 does not match targets length 1"));
}

TEST(QuantileObjectiveTest, BaseScoreAndPinballLoss) {
  // The base score is the weighted quantile at the objective's alpha: the median 2 here, and 3
  // with weights {1, 1, 4}.
  EXPECT_EQ(QuantileObjective(0.5f).initial_prediction(std::vector<float>{5, 1, 3, 2}, std::nullopt), 2.0f);
  EXPECT_EQ(QuantileObjective(0.5f).initial_prediction(std::vector<float>{1, 2, 3}, std::vector<float>{1, 1, 4}), 3.0f);
  const QuantileObjective quarter(0.25f);
  // Target 1 above prediction 0 costs alpha x 1 = 0.25; target -1 below it costs (1 - alpha) x 1 =
  // 0.75. Their sum 1 over 2 rows gives 0.5.
  EXPECT_EQ(quarter.loss(std::vector<float>{0, 0}, std::vector<float>{1, -1}, std::nullopt), 0.5f);
  // Weighted terms are still divided by the row count: (2 x 0.25 + 1 x 0.75) / 2.
  EXPECT_EQ(quarter.loss(std::vector<float>{0, 0}, std::vector<float>{1, -1}, std::vector<float>{2, 1}), 0.625f);
  // An empty loss is 0 rather than a division by zero.
  EXPECT_EQ(quarter.loss({}, {}, std::nullopt), 0.0f);
  EXPECT_EQ(engine_error_text([&] {
              quarter.loss(std::vector<float>{0, 0}, std::vector<float>{1, -1}, std::vector<float>{1, -1});
            }),
            contract("sample weights must be finite and > 0"));
}

}  // namespace
}  // namespace quorlane
