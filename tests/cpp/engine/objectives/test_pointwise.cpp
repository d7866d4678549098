/*
 * Checks the pointwise objectives' gradients, base scores and losses against hand-computed or f64
 * reference values and exact error texts. compute_gradients_into must give the same pairs as
 * compute_gradients and must reuse the caller's buffer. Each error case goes through
 * engine_error_text and is compared with the contract or core_validation message builder, so both
 * the kind of error and its wording are fixed. Two local ObjectiveOps subclasses exercise the
 * default compute_gradients_into, initial_prediction and name bodies. One loss test runs under
 * several pool sizes and requires the same f32 result each time.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/parallel.h"

#include "engine/objectives/objective_test_support.h"
#include "engine/objectives/pointwise.h"

namespace quorlane {
namespace {

using namespace testing;

TEST(SquaredErrorObjectiveTest, BaseScoreIsTheWeightedMean) {
  const SquaredErrorObjective objective;
  // The unweighted mean is (1 + 2 + 3 + 4) / 4 = 2.5. The weighted case on the next line gives (1
  // + 2 + 3 + 4 x 5) / (1 + 1 + 1 + 5) = 26 / 8 = 3.25.
  EXPECT_EQ(objective.initial_prediction(std::vector<float>{1, 2, 3, 4}, std::nullopt), 2.5f);
  EXPECT_EQ(objective.initial_prediction(std::vector<float>{1, 2, 3, 4}, std::vector<float>{1, 1, 1, 5}), 3.25f);
  // The unweighted sum starts at -0.0: all negative zeros keep their sign.
  EXPECT_TRUE(std::signbit(objective.initial_prediction(std::vector<float>{-0.0f, -0.0f}, std::nullopt)));
}

TEST(SquaredErrorObjectiveTest, GradientsAreResidualsTimesWeight) {
  const SquaredErrorObjective objective;
  const std::vector<float> predictions = testing::uniform_values(37, -3, 3, 1);
  const std::vector<float> targets = testing::uniform_values(37, -3, 3, 2);
  const std::vector<float> weights = testing::uniform_values(37, 0.1f, 4, 3);
  // The same inputs run with and without weights, so the unweighted path must behave as if every
  // weight were 1.
  for (const bool weighted : {false, true}) {
    const WeightsView w = weighted ? WeightsView(weights) : std::nullopt;
    const auto pairs = objective.compute_gradients(predictions, targets, w);
    // The buffer starts with 3 stale pairs, so compute_gradients_into must resize it to 37 and
    // overwrite every row rather than append or keep old values.
    std::vector<GradientPair> into(3, GradientPair{9, 9});
    objective.compute_gradients_into(predictions, targets, w, into);
    ASSERT_EQ(pairs.size(), 37u);
    ASSERT_EQ(into.size(), 37u);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const float wi = weighted ? weights[i] : 1.0f;
      // Exact equality: the gradient is the f32 residual multiplied once by the weight, and the
      // hessian is the weight itself.
      EXPECT_EQ(pairs[i].gradient, (predictions[i] - targets[i]) * wi);
      EXPECT_EQ(pairs[i].hessian, wi);
      EXPECT_EQ(into[i].gradient, pairs[i].gradient);
      EXPECT_EQ(into[i].hessian, pairs[i].hessian);
    }
  }
}

TEST(SquaredErrorObjectiveTest, GradientsIntoReuseTheBuffer) {
  const SquaredErrorObjective objective;
  const std::vector<float> predictions(100, 1.0f);
  const std::vector<float> targets(100, 0.0f);
  std::vector<GradientPair> buffer;
  // Capacity for 100 pairs is reserved up front, so a resize to 100 needs no reallocation and the
  // data pointer must not move across both calls.
  buffer.reserve(100);
  const GradientPair* storage = buffer.data();
  objective.compute_gradients_into(predictions, targets, std::nullopt, buffer);
  objective.compute_gradients_into(predictions, targets, std::nullopt, buffer);
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer.size(), 100u);
  // Prediction 1 minus target 0 with no weight gives gradient 1 in the last row.
  EXPECT_EQ(buffer[99].gradient, 1.0f);
}

TEST(PointwiseObjectivesTest, ErrorTexts) {
  const SquaredErrorObjective squared;
  const BinaryCrossEntropyObjective binary;
  const std::vector<float> two{0, 1};
  const std::vector<float> three{0, 1, 1};
  const std::vector<float> zero_weight{1, 0};
  std::vector<GradientPair> out;
  // Each case pairs a label, a call that should throw, and the expected text. The calls capture
  // the vectors by reference, so they must run while those vectors are alive.
  struct Case {
    const char* label;
    std::function<void()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"se lengths", [&] { squared.compute_gradients(three, two, std::nullopt); },
       contract("predictions length 3 does not match targets length 2")},
      {"se weights length", [&] { squared.compute_gradients(two, two, three); },
       contract("weights length 3 does not match targets length 2")},
      {"se weight zero", [&] { squared.compute_gradients(two, two, zero_weight); },
       contract("sample weights must be finite and > 0")},
      {"se weight nan", [&] { squared.compute_gradients(two, two, std::vector<float>{kNaN, 1}); },
       contract("sample weights must be finite and > 0")},
      {"se weight inf", [&] { squared.compute_gradients(two, two, std::vector<float>{kInf, 1}); },
       contract("sample weights must be finite and > 0")},
      {"se infinite residual", [&] { squared.compute_gradients(std::vector<float>{kInf, 0}, two, std::nullopt); },
       core_validation("gradient and hessian must be finite")},
      {"se into lengths", [&] { squared.compute_gradients_into(three, two, std::nullopt, out); },
       contract("predictions length 3 does not match targets length 2")},
      {"se empty targets", [&] { squared.initial_prediction(std::vector<float>{}, std::nullopt); },
       contract("targets cannot be empty")},
      {"se base weights length", [&] { squared.initial_prediction(two, three); },
       contract("weights length 3 does not match targets length 2")},
      {"se base weight zero", [&] { squared.initial_prediction(two, zero_weight); },
       contract("sample weights must be finite and > 0")},
      {"se loss lengths", [&] { squared.loss(two, three, std::nullopt); },
       contract("predictions length 2 does not match targets length 3")},
      {"bce weight zero", [&] { binary.compute_gradients(two, two, zero_weight); },
       core_validation("hessian must be greater than 0")},
      {"bce nan prediction", [&] { binary.compute_gradients(std::vector<float>{kNaN, 0}, two, std::nullopt); },
       core_validation("gradient and hessian must be finite")},
      {"bce empty targets", [&] { binary.initial_prediction(std::vector<float>{}, std::nullopt); },
       contract("targets cannot be empty")},
      {"bce base weight zero", [&] { binary.initial_prediction(two, zero_weight); },
       contract("sample weights must be finite and > 0")},
      {"bce loss weights length", [&] { binary.loss(two, two, three); },
       contract("weights length 3 does not match targets length 2")},
  };
  // The label is streamed on failure, so a mismatch names the case that broke.
  for (const Case& c : cases) EXPECT_EQ(engine_error_text(c.call), c.expected) << c.label;
}

// Row 1 has weight 0. Squared error gets hessian 0. Cross entropy gets gradient (p - 1) x 0 = 0
// and hessian 0, so no floor is applied after weighting on this path.
TEST(PointwiseObjectivesTest, GradientsIntoSkipRowValidation) {
  // Weight 0 is refused by the validating path but written by the buffer path.
  const std::vector<float> predictions{0.5f, 2.0f};
  const std::vector<float> targets{0.0f, 1.0f};
  const std::vector<float> weights{1.0f, 0.0f};
  std::vector<GradientPair> out;
  SquaredErrorObjective().compute_gradients_into(predictions, targets, weights, out);
  EXPECT_EQ(out[1].hessian, 0.0f);
  // The same out vector is reused; the cross-entropy call must overwrite the squared-error values
  // written into it just before.
  BinaryCrossEntropyObjective().compute_gradients_into(predictions, targets, weights, out);
  EXPECT_EQ(out[1].hessian, 0.0f);
  EXPECT_EQ(out[1].gradient, 0.0f);
}

TEST(PointwiseObjectivesTest, DefaultGradientsIntoLeavesBufferOnFailure) {
  // Poisson-like objectives rely on the default body; exercise it through a
  // minimal objective that fails on demand.
  struct Failing final : ObjectiveOps {
    // Throws before returning anything, so any change to out could only come from the default
    // compute_gradients_into itself.
    std::vector<GradientPair> compute_gradients(std::span<const float>, std::span<const float>,
                                                WeightsView) const override {
      throw EngineError::contract_violation("boom");
    }
    float loss(std::span<const float>, std::span<const float>, WeightsView) const override { return 0; }
  };
  std::vector<GradientPair> out{{1, 2}, {3, 4}};
  EXPECT_EQ(engine_error_text([&] { Failing().compute_gradients_into({}, {}, std::nullopt, out); }),
            contract("boom"));
  // The pre-filled pairs {1, 2} and {3, 4} must survive: the default body may not clear or resize
  // out before compute_gradients returns.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].hessian, 4.0f);
}

TEST(BinaryCrossEntropyObjectiveTest, BaseScoreClampsTheMean) {
  const BinaryCrossEntropyObjective objective;
  const float lower = objective.initial_prediction(std::vector<float>(5, 0.0f), std::nullopt);
  const float upper = objective.initial_prediction(std::vector<float>(5, 1.0f), std::nullopt);
  // An all-zero mean is clamped up to 1e-7 before the logit is taken, so the result equals the f32
  // expression exactly.
  EXPECT_EQ(lower, std::log(1e-7f / (1.0f - 1e-7f)));
  EXPECT_NEAR(lower, -16.118, 1e-3);
  // The upper value is not +16.118: in f32, 1 - 1e-7 rounds to 1 - 2^-23, so the logit is about
  // ln(2^23) ≈ 15.942.
  EXPECT_NEAR(upper, 15.942, 1e-3);
  // Weighted mean 0.75 -> logit ln 3.
  EXPECT_NEAR(objective.initial_prediction(std::vector<float>{1, 0}, std::vector<float>{3, 1}), std::log(3.0), 1e-6);
}

TEST(BinaryCrossEntropyObjectiveTest, GradientsMatchTheLogisticDerivatives) {
  const BinaryCrossEntropyObjective objective;
  std::vector<float> predictions = testing::uniform_values(64, -8, 8, 4);
  predictions.push_back(40.0f);   // p rounds to 1: hessian floor
  predictions.push_back(-90.0f);  // exp(z) underflows to 0: hessian floor
  std::vector<float> targets = testing::integer_values(predictions.size(), 0, 1, 5);
  const std::vector<float> weights = testing::uniform_values(predictions.size(), 0.5f, 2, 6);
  const auto pairs = objective.compute_gradients(predictions, targets, weights);
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    // The reference sigmoid and hessian are computed in double, with the same 1e-7 floor as the
    // objective.
    const double p = 1.0 / (1.0 + std::exp(-static_cast<double>(predictions[i])));
    const double h = std::max(p * (1.0 - p), 1e-7);
    EXPECT_NEAR(pairs[i].gradient, (p - targets[i]) * weights[i], 1e-6) << i;
    // 1 - p in f32 carries an absolute error of about 6e-8.
    EXPECT_NEAR(pairs[i].hessian, h * weights[i], (1.2e-7 + 1e-6 * h) * weights[i]) << i;
  }
  // Rows 64 and 65 hit the floor exactly: the hessian is 1e-7 in f32 multiplied by the weight, so
  // the floor is applied before weighting.
  EXPECT_EQ(pairs[64].hessian, 1e-7f * weights[64]);
  EXPECT_EQ(pairs[65].hessian, 1e-7f * weights[65]);
}

// The branch-free forms equal the two-branch definitions bit for bit.
TEST(BinaryCrossEntropyObjectiveTest, SigmoidMatchesTheTwoBranchForm) {
  // Signed zeros, infinities, tiny values and ±88 / ±104 are included; exp(88) is still finite in
  // f32 while exp(104) overflows, so both forms meet overflow and underflow here.
  std::vector<float> logits{0.0f, -0.0f, kInf, -kInf, 1e-30f, -1e-30f, 88.0f, -88.0f, 104.0f, -104.0f};
  // The float step accumulates rounding, but each z is fed to both forms unchanged, so only the
  // comparison matters, not the exact grid.
  for (float z = -120.0f; z <= 120.0f; z += 0.0137f) logits.push_back(z);
  for (const float z : logits) {
    const float expected = z >= 0.0f ? 1.0f / (1.0f + std::exp(-z)) : std::exp(z) / (1.0f + std::exp(z));
    EXPECT_EQ(sigmoid_f32(z), expected) << z;
  }
  // NaN must propagate rather than pick either branch.
  EXPECT_TRUE(std::isnan(sigmoid_f32(kNaN)));
}

TEST(PointwiseLossTest, SquaredErrorDividesByRowCount) {
  // The weighted squares sum to 2 x 1 + 2 x 1 = 4 and are divided by the 2 rows, not by the weight
  // sum 4, giving 2.
  EXPECT_EQ(squared_error_loss(std::vector<float>{1, 1}, std::vector<float>{0, 0}, std::vector<float>{2, 2}), 2.0f);
  // Empty inputs give 0 for both losses rather than a division of 0 by 0.
  EXPECT_EQ(squared_error_loss({}, {}, std::nullopt), 0.0f);
  EXPECT_EQ(binary_crossentropy_loss({}, {}, std::nullopt), 0.0f);
  // 1001 rows: four lanes plus a remainder; compare with an f64 mean.
  for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{1001}}) {
    const auto predictions = testing::uniform_values(n, -2, 2, 7);
    const auto targets = testing::uniform_values(n, -2, 2, 8);
    double reference = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(predictions[i]) - targets[i];
      reference += d * d;
    }
    // The f32 loss must stay within 1e-5 of the f64 mean for each size, including the 1-row and
    // 3-row cases.
    EXPECT_NEAR(squared_error_loss(predictions, targets, std::nullopt), reference / n, 1e-5) << n;
  }
}

TEST(PointwiseLossTest, BinaryCrossEntropyMatchesLogLoss) {
  const auto predictions = testing::uniform_values(50, -6, 6, 9);
  const auto targets = testing::integer_values(50, 0, 1, 10);
  const auto weights = testing::uniform_values(50, 0.5f, 2, 11);
  double plain = 0.0;
  double weighted = 0.0;
  for (std::size_t i = 0; i < 50; ++i) {
    // The reference uses the textbook log loss in double with p from the sigmoid, once unweighted
    // and once with each term multiplied by its weight, both divided by 50 rows.
    const double p = 1.0 / (1.0 + std::exp(-static_cast<double>(predictions[i])));
    const double term = -(targets[i] * std::log(p) + (1 - targets[i]) * std::log(1 - p));
    plain += term;
    weighted += term * weights[i];
  }
  EXPECT_NEAR(binary_crossentropy_loss(predictions, targets, std::nullopt), plain / 50, 1e-5);
  EXPECT_NEAR(binary_crossentropy_loss(predictions, targets, weights), weighted / 50, 1e-5);
  // Large logits do not overflow.
  EXPECT_NEAR(binary_crossentropy_loss(std::vector<float>{100, -100}, std::vector<float>{0, 1}, std::nullopt), 100.0,
              1e-3);
}

// Large inputs compute their terms on the pool; the f32 sum must still be
// the row-order one, whatever the pool size.
TEST(PointwiseLossTest, BinaryCrossEntropyOfLargeInputsSumsInRowOrder) {
  // An odd size that is not a multiple of any small block, so the last block is partial.
  const std::size_t n = 300007;  // several blocks of the pooled path
  const auto predictions = testing::uniform_values(n, -6, 6, 12);
  const auto targets = testing::integer_values(n, 0, 1, 13);
  const auto weights = testing::uniform_values(n, 0.5f, 2, 14);
  for (const bool weighted : {false, true}) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float z = predictions[i];
      // The expected sum uses the stable form max(z, 0) - t z + log(1 + exp(-|z|)) in f32, added
      // strictly in row order.
      float term = (std::max(z, 0.0f) - targets[i] * z) + std::log(1.0f + std::exp(-std::fabs(z)));
      if (weighted) term *= weights[i];
      sum += term;
    }
    const WeightsView view = weighted ? WeightsView(weights) : std::nullopt;
    for (const std::size_t threads : {1, 2, 4, 8}) {
      const ScopedPoolSizeOverride pool(threads);
      // Exact equality under 1, 2, 4 and 8 threads: the pooled path may compute terms anywhere,
      // but it must add them in row order and divide the f32 sum by n.
      EXPECT_EQ(binary_crossentropy_loss(predictions, targets, view), sum / static_cast<float>(n))
          << weighted << " " << threads;
    }
  }
}

TEST(ObjectiveOpsTest, DefaultBaseScoreIsTheF64Mean) {
  struct Plain final : ObjectiveOps {
    std::vector<GradientPair> compute_gradients(std::span<const float>, std::span<const float>,
                                                WeightsView) const override {
      return {};
    }
    float loss(std::span<const float>, std::span<const float>, WeightsView) const override { return 0; }
  };
  const Plain objective;
  // A subclass that does not override name reports "custom".
  EXPECT_EQ(objective.name(), "custom");
  // Empty targets give 0 here rather than the contract error that SquaredErrorObjective raises.
  EXPECT_EQ(objective.initial_prediction({}, std::nullopt), 0.0f);
  EXPECT_EQ(objective.initial_prediction(std::vector<float>{1, 2, 3, 4}, std::nullopt), 2.5f);
  EXPECT_EQ(objective.initial_prediction(std::vector<float>{1, 2, 3, 4}, std::vector<float>{1, 1, 1, 5}), 3.25f);
  // All-zero weights give 0 rather than an error or NaN, unlike the squared-error objective, which
  // rejects weight 0.
  EXPECT_EQ(objective.initial_prediction(std::vector<float>{1, 2}, std::vector<float>{0, 0}), 0.0f);
  // The f64 sum does not lose the small terms an f32 sum would.
  std::vector<float> targets(1000, 1.0f);
  targets[0] = 1e8f;
  // In f32, the spacing near 1e8 is 8, so adding 1 after 1e8 would be lost each time. The f64 sum
  // keeps all 999 ones and gives (1e8 + 999) / 1000.
  EXPECT_EQ(objective.initial_prediction(targets, std::nullopt), static_cast<float>((1e8 + 999) / 1000));
}

}  // namespace
}  // namespace quorlane
