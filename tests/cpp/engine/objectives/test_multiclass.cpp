#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/objectives/multiclass.h"
#include "engine/objectives/objective_test_support.h"

namespace quorlane {
namespace {

using namespace testing;

TEST(MultiClassSoftmaxObjectiveTest, NeedsTwoClasses) {
  EXPECT_EQ(engine_error_text([] { MultiClassSoftmaxObjective::create(1); }),
            invalid_config("multiclass_softmax requires at least 2 classes, got 1"));
  EXPECT_EQ(engine_error_text([] { MultiClassSoftmaxObjective::create(0); }),
            invalid_config("multiclass_softmax requires at least 2 classes, got 0"));
  const auto objective = MultiClassSoftmaxObjective::create(2);
  EXPECT_EQ(objective.initial_predictions(), (std::vector<float>{0, 0}));
}

TEST(MultiClassSoftmaxObjectiveTest, WorkedRows) {
  const auto objective = MultiClassSoftmaxObjective::create(2);
  // Row 0: scores (0, 0), class 0. Row 1: scores (1000, 0), class 1 - no overflow.
  const std::vector<std::vector<float>> scores{{0, 1000}, {0, 0}};
  const std::vector<float> targets{0, 1};
  std::vector<GradientPair> class0, class1;
  objective.compute_gradients_for_class(scores, targets, std::nullopt, 0, class0);
  objective.compute_gradients_for_class(scores, targets, std::nullopt, 1, class1);
  EXPECT_EQ(class0[0].gradient, -0.5f);
  EXPECT_EQ(class1[0].gradient, 0.5f);
  EXPECT_EQ(class0[0].hessian, 0.25f);
  EXPECT_EQ(class1[0].hessian, 0.25f);
  EXPECT_EQ(class0[1].gradient, 1.0f);   // p = 1, not the row's class
  EXPECT_EQ(class1[1].gradient, -1.0f);  // p = 0, the row's class
  EXPECT_EQ(class0[1].hessian, 1e-7f);
  EXPECT_EQ(class1[1].hessian, 1e-7f);
  // The floor applies after the weight: 0.25 x 1e-8 is lifted to exactly 1e-7.
  objective.compute_gradients_for_class(scores, targets, std::vector<float>{1e-8f, 1}, 0, class0);
  EXPECT_EQ(class0[0].hessian, 1e-7f);
  EXPECT_EQ(class0[0].gradient, -0.5f * 1e-8f);
}

TEST(MultiClassSoftmaxObjectiveTest, GradientsAndLossMatchSoftmaxReference) {
  const std::size_t classes = 4, rows = 25;
  const auto objective = MultiClassSoftmaxObjective::create(classes);
  std::vector<std::vector<float>> scores;
  for (std::size_t k = 0; k < classes; ++k) scores.push_back(testing::uniform_values(rows, -4, 4, 40 + k));
  const auto targets = testing::integer_values(rows, 0, classes - 1, 50);
  const auto weights = testing::uniform_values(rows, 0.5f, 2, 51);
  std::vector<std::vector<GradientPair>> pairs(classes);
  for (std::size_t k = 0; k < classes; ++k) objective.compute_gradients_for_class(scores, targets, weights, k, pairs[k]);
  double loss_sum = 0, weight_sum = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    double denominator = 0;
    for (std::size_t k = 0; k < classes; ++k) denominator += std::exp(static_cast<double>(scores[k][i]));
    double gradient_sum = 0;
    for (std::size_t k = 0; k < classes; ++k) {
      const double p = std::exp(static_cast<double>(scores[k][i])) / denominator;
      const double indicator = static_cast<std::size_t>(targets[i]) == k ? 1 : 0;
      EXPECT_NEAR(pairs[k][i].gradient, (p - indicator) * weights[i], 1e-6);
      EXPECT_NEAR(pairs[k][i].hessian, std::max(p * (1 - p) * weights[i], 1e-7), 1e-6);
      gradient_sum += pairs[k][i].gradient;
    }
    EXPECT_NEAR(gradient_sum, 0.0, 1e-6);
    const std::size_t target = static_cast<std::size_t>(targets[i]);
    loss_sum += (std::log(denominator) - scores[target][i]) * weights[i];
    weight_sum += weights[i];
  }
  EXPECT_NEAR(objective.loss(scores, targets, weights), loss_sum / weight_sum, 1e-6);
}

TEST(MultiClassSoftmaxObjectiveTest, LossEdgeCases) {
  const auto objective = MultiClassSoftmaxObjective::create(2);
  const std::vector<std::vector<float>> zeros{{0, 0, 0}, {0, 0, 0}};
  EXPECT_NEAR(objective.loss(zeros, std::vector<float>{0, 1, 1}, std::nullopt), 0.6931472f, 1e-7);
  EXPECT_EQ(objective.loss(zeros, std::vector<float>{0, 1, 1}, std::vector<float>{0, 0, 0}), 0.0f);
  const std::vector<std::vector<float>> empty{{}, {}};
  EXPECT_EQ(objective.loss(empty, {}, std::nullopt), 0.0f);
  std::vector<GradientPair> out{{1, 1}};
  objective.compute_gradients_for_class(empty, {}, std::nullopt, 0, out);
  EXPECT_TRUE(out.empty());
}

TEST(MultiClassSoftmaxObjectiveTest, ErrorTextsLeaveTheBufferUntouched) {
  const auto objective = MultiClassSoftmaxObjective::create(2);
  const std::vector<std::vector<float>> three_vectors{{0}, {0}, {0}};
  const std::vector<std::vector<float>> two_rows{{0, 0}, {0, 0}};
  const std::vector<std::vector<float>> ragged{{0, 0}, {0}};
  std::vector<GradientPair> out{{7, 7}};
  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  const Case cases[] = {
      {[&] { objective.compute_gradients_for_class(three_vectors, std::vector<float>{0}, std::nullopt, 0, out); },
       contract("expected 2 class prediction arrays, got 3")},
      {[&] { objective.loss(three_vectors, std::vector<float>{0}, std::nullopt); },
       contract("expected 2 class prediction arrays, got 3")},
      {[&] { objective.compute_gradients_for_class(two_rows, std::vector<float>{0}, std::nullopt, 0, out); },
       contract("targets length 1 does not match predictions length 2")},
      {[&] { objective.compute_gradients_for_class(two_rows, std::vector<float>{0, 1}, std::vector<float>{1}, 0, out); },
       contract("sample_weights length 1 does not match predictions length 2")},
      // Inputs the loop never passes are refused instead of read out of bounds.
      {[&] { objective.compute_gradients_for_class(ragged, std::vector<float>{0, 1}, std::nullopt, 0, out); },
       contract("class 1 predictions length 1 does not match predictions length 2")},
      {[&] { objective.compute_gradients_for_class(two_rows, std::vector<float>{0, 1}, std::nullopt, 2, out); },
       contract("class index 2 is out of range for 2 classes")},
      {[&] { objective.loss(two_rows, std::vector<float>{0, 5}, std::nullopt); },
       contract("target class index 5 is out of range for 2 classes")},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_error_text(c.call), c.expected);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].gradient, 7.0f);
}

}  // namespace
}  // namespace quorlane
