/*
 * Checks the K-class softmax objective: its construction limits, gradients, hessians and loss
 * against worked rows and a double-precision reference, its input checks, and agreement between
 * its per-class and all-classes-at-once gradient paths. Scores are held class-major, one vector of
 * row scores per class, and gradients come back the same way, one GradientPair buffer per class.
 * Hostile inputs (infinities, NaN, huge values, out-of-range targets and odd weights) must give
 * bit-identical results from both paths and under any thread count. A failing call must leave the
 * caller's buffers as they were.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/parallel.h"
#include "engine/objectives/multiclass.h"
#include "engine/objectives/objective_test_support.h"

namespace quorlane {
namespace {

using namespace testing;

// K below 2 fails at creation with the count in the message; K = 2 starts every class score at 0.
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
  // Row 0 has p = 0.5 for both classes. Class 0, the row's class, gets 0.5 - 1 = -0.5, class 1
  // gets 0.5, and each hessian is 0.5 x 0.5.
  EXPECT_EQ(class0[0].gradient, -0.5f);
  EXPECT_EQ(class1[0].gradient, 0.5f);
  EXPECT_EQ(class0[0].hessian, 0.25f);
  EXPECT_EQ(class1[0].hessian, 0.25f);
  EXPECT_EQ(class0[1].gradient, 1.0f);   // p = 1, not the row's class
  EXPECT_EQ(class1[1].gradient, -1.0f);  // p = 0, the row's class
  // p(1 - p) is 0 for the saturated row, so both hessians fall to the 1e-7 floor.
  EXPECT_EQ(class0[1].hessian, 1e-7f);
  EXPECT_EQ(class1[1].hessian, 1e-7f);
  // The floor applies after the weight: 0.25 x 1e-8 is lifted to exactly 1e-7.
  objective.compute_gradients_for_class(scores, targets, std::vector<float>{1e-8f, 1}, 0, class0);
  EXPECT_EQ(class0[0].hessian, 1e-7f);
  // The gradient is scaled by the weight and gets no floor.
  EXPECT_EQ(class0[0].gradient, -0.5f * 1e-8f);
}

TEST(MultiClassSoftmaxObjectiveTest, GradientsAndLossMatchSoftmaxReference) {
  const std::size_t classes = 4, rows = 25;
  const auto objective = MultiClassSoftmaxObjective::create(classes);
  std::vector<std::vector<float>> scores;
  // Scores are indexed scores[class][row]: four class vectors of 25 rows, each drawn with its own
  // seed.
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
      // The gradient is the softmax share minus the one-hot target, times the row's weight.
      EXPECT_NEAR(pairs[k][i].gradient, (p - indicator) * weights[i], 1e-6);
      EXPECT_NEAR(pairs[k][i].hessian, std::max(p * (1 - p) * weights[i], 1e-7), 1e-6);
      gradient_sum += pairs[k][i].gradient;
    }
    // The shares of a row sum to 1 and the indicators to 1, so the class gradients of each row
    // cancel.
    EXPECT_NEAR(gradient_sum, 0.0, 1e-6);
    const std::size_t target = static_cast<std::size_t>(targets[i]);
    // Row loss is log-sum-exp minus the target class's score, weighted. It is averaged over the
    // weight sum, not the row count.
    loss_sum += (std::log(denominator) - scores[target][i]) * weights[i];
    weight_sum += weights[i];
  }
  EXPECT_NEAR(objective.loss(scores, targets, weights), loss_sum / weight_sum, 1e-6);
}

TEST(MultiClassSoftmaxObjectiveTest, LossEdgeCases) {
  const auto objective = MultiClassSoftmaxObjective::create(2);
  const std::vector<std::vector<float>> zeros{{0, 0, 0}, {0, 0, 0}};
  // Two equal scores per row give ln 2 per row, whatever the target class.
  EXPECT_NEAR(objective.loss(zeros, std::vector<float>{0, 1, 1}, std::nullopt), 0.6931472f, 1e-7);
  // All weights zero yields 0 rather than 0/0.
  EXPECT_EQ(objective.loss(zeros, std::vector<float>{0, 1, 1}, std::vector<float>{0, 0, 0}), 0.0f);
  const std::vector<std::vector<float>> empty{{}, {}};
  EXPECT_EQ(objective.loss(empty, {}, std::nullopt), 0.0f);
  std::vector<GradientPair> out{{1, 1}};
  // A buffer holding one stale pair is emptied when there are no rows.
  objective.compute_gradients_for_class(empty, {}, std::nullopt, 0, out);
  EXPECT_TRUE(out.empty());
}

TEST(MultiClassSoftmaxObjectiveTest, ErrorTextsLeaveTheBufferUntouched) {
  const auto objective = MultiClassSoftmaxObjective::create(2);
  const std::vector<std::vector<float>> three_vectors{{0}, {0}, {0}};
  const std::vector<std::vector<float>> two_rows{{0, 0}, {0, 0}};
  const std::vector<std::vector<float>> ragged{{0, 0}, {0}};
  // Each failing case must throw before touching this stale {7, 7} pair.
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
  // Messages must match exactly, naming the sizes or indices involved.
  for (const Case& c : cases) EXPECT_EQ(engine_error_text(c.call), c.expected);
  // After every case has thrown, the buffer still holds its single stale pair.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].gradient, 7.0f);
}

// Scores mixing ordinary values with the ones that stress the soft-max: huge
// magnitudes, infinities, NaN, and whole rows of -inf or NaN.
std::vector<std::vector<float>> hostile_scores(std::size_t classes, std::size_t rows, std::uint32_t seed) {
  // Seeded, so every run draws the same scores.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::uniform_int_distribution<int> pick(0, 19);
  const float specials[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 88.0f, -104.0f, 3.4e38f, -0.0f, 1e-40f};
  std::vector<std::vector<float>> scores(classes, std::vector<float>(rows));
  for (std::size_t i = 0; i < rows; ++i) {
    // Row kinds 0 and 1, 2 of 20 values, set every class of the row to -inf or NaN. Other rows mix
    // per cell: kinds below 10 draw from a normal with spread 3, the rest pick one of the ten
    // specials.
    const int row_kind = pick(rng);
    for (std::size_t k = 0; k < classes; ++k) {
      const int kind = pick(rng);
      float v = kind < 10 ? normal(rng) : specials[kind - 10];
      if (row_kind == 0) v = -kInf;
      if (row_kind == 1) v = kNaN;
      scores[k][i] = v;
    }
  }
  return scores;
}

// Equal bit patterns, except that any two NaNs match: which operand's NaN a
// commutative operation returns (and so its sign) follows register allocation,
// not the arithmetic, and nothing downstream tells NaNs apart.
bool same_bits(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Bit comparison also tells -0.0 from 0.0, which == would not.
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
bool same_bits(const GradientPair& a, const GradientPair& b) {
  return same_bits(a.gradient, b.gradient) && same_bits(a.hessian, b.hessian);
}

TEST(MultiClassSoftmaxObjectiveTest, AllClassesAtOnceMatchesPerClassBitForBit) {
  // 1100 rows cross internal block boundaries and end on a partial block.
  const std::size_t rows = 1100;
  for (const std::size_t classes : {2u, 3u, 10u}) {
    SCOPED_TRACE("K = " + std::to_string(classes));
    const auto objective = MultiClassSoftmaxObjective::create(classes);
    // The seed depends on K, so each class count gets its own scores.
    const auto scores = hostile_scores(classes, rows, 60 + static_cast<std::uint32_t>(classes));
    auto targets = testing::integer_values(rows, 0, static_cast<int>(classes) - 1, 61);
    // Targets the loop would refuse still go through the same saturating index.
    targets[3] = -2.0f;
    targets[4] = kNaN;
    targets[5] = static_cast<float>(classes) + 7.0f;
    targets[6] = 1.7f;
    // Weights lie in [0, 3). Every seventh row then cycles through zero, tiny, huge, +inf, NaN and
    // negative weights.
    auto weights = testing::uniform_values(rows, 0.0f, 3.0f, 62);
    const float odd_weights[] = {0.0f, 1e-8f, 1e30f, kInf, kNaN, -1.5f};
    for (std::size_t i = 0; i < rows; i += 7) weights[i] = odd_weights[(i / 7) % 6];

    for (const bool weighted : {false, true}) {
      SCOPED_TRACE(weighted ? "weighted" : "unweighted");
      // Both the weighted and unweighted forms are checked; WeightsView wraps the vector or
      // nullopt.
      const WeightsView view = weighted ? WeightsView(weights) : WeightsView(std::nullopt);
      std::vector<std::vector<GradientPair>> expected(classes);
      for (std::size_t k = 0; k < classes; ++k) {
        // The per-class path, one call per class, serves as the reference.
        objective.compute_gradients_for_class(scores, targets, view, k, expected[k]);
      }
      // Buffers of stale contents and assorted sizes are replaced, not appended to.
      std::vector<std::vector<GradientPair>> all(classes);
      all[0].assign(rows + 9, GradientPair{5, 5});
      all[1].assign(3, GradientPair{6, 6});
      // The call must leave each buffer exactly rows long. Class 0 shrinks from rows + 9, class 1
      // grows from 3, and the rest grow from empty.
      objective.compute_gradients_for_all_classes(scores, targets, view, all);
      for (std::size_t k = 0; k < classes; ++k) {
        ASSERT_EQ(all[k].size(), rows);
        std::size_t mismatches = 0;
        // Mismatches are counted rather than asserted per cell, so one failure reports how many
        // cells differ.
        for (std::size_t i = 0; i < rows; ++i) mismatches += same_bits(all[k][i], expected[k][i]) ? 0 : 1;
        EXPECT_EQ(mismatches, 0u) << "class " << k;
      }
    }
  }
}

// Large inputs are split into row chunks that may run on several threads; the
// results must not depend on how many.
TEST(MultiClassSoftmaxObjectiveTest, ChunkedWorkIsIndependentOfThreadCount) {
  const std::size_t classes = 3, rows = 40'000;
  const auto objective = MultiClassSoftmaxObjective::create(classes);
  const auto hostile = hostile_scores(classes, rows, 70);
  std::vector<std::vector<float>> scores;
  // The loss below uses these plain scores in [-30, 30]; the gradients use the hostile ones.
  for (std::size_t k = 0; k < classes; ++k) scores.push_back(testing::uniform_values(rows, -30, 30, 71 + k));
  const auto targets = testing::integer_values(rows, 0, classes - 1, 74);
  auto weights = testing::uniform_values(rows, 0, 2, 75);
  // Two rows of weight +-1e20 with equal terms of opposite sign: in row order
  // the terms between them vanish against 1e20, so any other summation order
  // (per-chunk partial sums, say) shows in the result.
  for (const std::size_t i : {std::size_t{0}, rows / 2}) {
    // With all classes equal to 1, each of these rows has term ln 3 - 0 = ln 3, whatever its
    // target.
    for (std::size_t k = 0; k < classes; ++k) scores[k][i] = 1.0f;
  }
  weights[0] = 1e20f;
  weights[rows / 2] = -1e20f;

  // The loss as a plain row-by-row loop: row terms and weights summed in f64
  // in row order.
  double loss_sum = 0, weight_sum = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const double w = weights[i];
    float maximum = -kInf;
    for (std::size_t k = 0; k < classes; ++k) maximum = scores[k][i] > maximum ? scores[k][i] : maximum;
    double exp_sum = 0;
    for (std::size_t k = 0; k < classes; ++k) exp_sum += std::exp(static_cast<double>(scores[k][i] - maximum));
    const std::size_t t = static_cast<std::size_t>(targets[i]);
    // The reference takes the score difference in float, widens it, and adds log and weight in
    // f64.
    loss_sum += (std::log(exp_sum) - static_cast<double>(scores[t][i] - maximum)) * w;
    weight_sum += w;
  }
  // Row 0 puts 1e20 ln 3 in the loss sum and 1e20 in the weight sum. Each later term is under half
  // an ulp of those values (8192) and rounds away. Row 20000 then subtracts the same amounts, back
  // to exactly 0. The expected loss is therefore the weighted mean of rows 20001 onward only.
  const float expected_loss = static_cast<float>(loss_sum / weight_sum);

  std::vector<std::vector<GradientPair>> expected(classes);
  for (std::size_t k = 0; k < classes; ++k) {
    // Gradient reference from the per-class path on hostile scores.
    objective.compute_gradients_for_class(hostile, targets, weights, k, expected[k]);
  }
  auto bad_targets = targets;
  bad_targets[rows - 5] = 9;   // last chunk
  bad_targets[20'000] = 4;     // a middle chunk: reported first
  // The pool is overridden to 1 and then 4 threads, and every result must be bit-identical to the
  // references.
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE("threads = " + std::to_string(threads));
    // The override applies to this loop iteration only.
    ScopedPoolSizeOverride pool(threads);
    // The bit comparison means the loss must accumulate in the reference's row order whatever the
    // chunking.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(objective.loss(scores, targets, weights)),
              std::bit_cast<std::uint32_t>(expected_loss));
    // Of the two bad rows, row 20000 (index 4) is reported over row 39995 (index 9) under both
    // thread counts.
    EXPECT_EQ(engine_error_text([&] { objective.loss(scores, bad_targets, weights); }),
              contract("target class index 4 is out of range for 3 classes"));
    std::vector<std::vector<GradientPair>> all(classes);
    objective.compute_gradients_for_all_classes(hostile, targets, weights, all);
    for (std::size_t k = 0; k < classes; ++k) {
      ASSERT_EQ(all[k].size(), rows);
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < rows; ++i) mismatches += same_bits(all[k][i], expected[k][i]) ? 0 : 1;
      EXPECT_EQ(mismatches, 0u) << "class " << k;
    }
  }
}

TEST(MultiClassSoftmaxObjectiveTest, AllClassesAtOnceChecksBeforeWriting) {
  const auto objective = MultiClassSoftmaxObjective::create(2);
  const std::vector<std::vector<float>> two_rows{{0, 0}, {0, 0}};
  const std::vector<float> targets{0, 1};
  const std::vector<GradientPair> stale{{7, 7}};
  // Two and three buffers, each holding one stale pair.
  std::vector<std::vector<GradientPair>> two(2, stale);
  std::vector<std::vector<GradientPair>> three(3, stale);
  // Three buffers for K = 2 is refused before anything is written.
  EXPECT_EQ(engine_error_text([&] { objective.compute_gradients_for_all_classes(two_rows, targets, std::nullopt, three); }),
            contract("expected 2 gradient buffers, got 3"));
  EXPECT_EQ(engine_error_text([&] {
              objective.compute_gradients_for_all_classes(two_rows, std::vector<float>{0}, std::nullopt, two);
            }),
            contract("targets length 1 does not match predictions length 2"));
  EXPECT_EQ(engine_error_text([&] {
              objective.compute_gradients_for_all_classes(two_rows, targets, std::vector<float>{1}, two);
            }),
            contract("sample_weights length 1 does not match predictions length 2"));
  // After the failed calls, each buffer still holds its stale pair.
  for (const auto& buffer : two) {
    ASSERT_EQ(buffer.size(), 1u);
    EXPECT_EQ(buffer[0].gradient, 7.0f);
  }
  // The mis-sized outer vector is left alone as well.
  for (const auto& buffer : three) EXPECT_EQ(buffer.size(), 1u);
  // No rows: every buffer is emptied.
  const std::vector<std::vector<float>> empty{{}, {}};
  objective.compute_gradients_for_all_classes(empty, {}, std::nullopt, two);
  EXPECT_TRUE(two[0].empty());
  EXPECT_TRUE(two[1].empty());
}

}  // namespace
}  // namespace quorlane
