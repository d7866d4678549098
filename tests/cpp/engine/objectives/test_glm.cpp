/*
 * Checks the Poisson, Gamma and Tweedie objectives, which work on log-link scores where mu is exp
 * of the score. The base score is the log of the weighted target mean, and an all-zero mean gives
 * log(1e-7). Gradients and hessians follow the log-link derivatives times each row's weight, and
 * losses are weighted means of per-row terms. Inputs are validated in a fixed order with exact
 * error texts built by the shared helpers, while gradients leave target domains unchecked and
 * refuse only non-finite results.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/objectives/glm.h"
#include "engine/objectives/objective_test_support.h"

namespace quorlane {
namespace {

using namespace testing;

TEST(GlmObjectivesTest, BaseScores) {
  const PoissonObjective poisson;
  const GammaObjective gamma;
  const TweedieObjective tweedie = TweedieObjective::create(1.5f);
  // All-zero targets have mean 0, whose log would be minus infinity; the result is log(1e-7),
  // about -16.118.
  EXPECT_EQ(poisson.initial_prediction(std::vector<float>{0, 0, 0}, std::nullopt), std::log(1e-7f));
  EXPECT_NEAR(poisson.initial_prediction(std::vector<float>{0, 0, 0}, std::nullopt), -16.118, 1e-3);
  EXPECT_EQ(poisson.initial_prediction(std::vector<float>{2, 2}, std::nullopt), std::log(2.0f));
  EXPECT_EQ(tweedie.initial_prediction(std::vector<float>{0, 4}, std::nullopt), std::log(2.0f));
  // Weighted mean (1 x 3 + 3 x 1) / (3 + 1) = 1.5.
  EXPECT_EQ(gamma.initial_prediction(std::vector<float>{1, 3}, std::vector<float>{3, 1}), std::log(1.5f));
  // Negative zero passes the non-negative check, and the mean of -0 and 1 is 0.5.
  EXPECT_EQ(poisson.initial_prediction(std::vector<float>{-0.0f, 1}, std::nullopt), std::log(0.5f));
}

TEST(GlmObjectivesTest, ErrorTexts) {
  const PoissonObjective poisson;
  const GammaObjective gamma;
  const TweedieObjective tweedie = TweedieObjective::create(1.5f);
  const std::vector<float> two{1, 2};
  const std::vector<float> three{1, 2, 3};
  struct Case {
    const char* label;
    std::function<void()> call;
    std::string expected;
  };
  // Each call must throw an EngineError with exactly the expected text; a call that returns
  // normally yields "<no error>" and fails the comparison.
  const Case cases[] = {
      {"poisson empty", [&] { poisson.initial_prediction({}, std::nullopt); }, contract("targets cannot be empty")},
      {"poisson negative", [&] { poisson.initial_prediction(std::vector<float>{1, -1}, std::nullopt); },
       contract("Poisson targets must be finite and non-negative")},
      {"poisson inf", [&] { poisson.initial_prediction(std::vector<float>{kInf}, std::nullopt); },
       contract("Poisson targets must be finite and non-negative")},
      {"tweedie nan", [&] { tweedie.initial_prediction(std::vector<float>{kNaN}, std::nullopt); },
       contract("Tweedie targets must be finite and non-negative")},
      {"gamma zero", [&] { gamma.initial_prediction(std::vector<float>{1, 0}, std::nullopt); },
       contract("Gamma targets must be finite and strictly positive (> 0)")},
      // Targets are checked before the weights.
      {"gamma target before weights", [&] { gamma.initial_prediction(std::vector<float>{0}, three); },
       contract("Gamma targets must be finite and strictly positive (> 0)")},
      {"poisson base weights length", [&] { poisson.initial_prediction(two, three); },
       contract("weights length 3 does not match targets length 2")},
      {"poisson base weight zero", [&] { poisson.initial_prediction(two, std::vector<float>{1, 0}); },
       contract("sample weights must be finite and > 0")},
      {"poisson gradients lengths", [&] { poisson.compute_gradients(three, two, std::nullopt); },
       contract("predictions length 3 does not match targets length 2")},
      // Weights are read by row: a short vector is refused, never read past its end.
      {"gamma gradients short weights", [&] { gamma.compute_gradients(three, three, two); },
       contract("weights length 2 does not match targets length 3")},
      {"tweedie loss short weights", [&] { tweedie.loss(three, three, two); },
       contract("weights length 2 does not match targets length 3")},
      {"poisson gradient weight", [&] { poisson.compute_gradients(two, two, std::vector<float>{1, kNaN}); },
       contract("sample weights must be finite and > 0")},
      {"poisson nan prediction", [&] { poisson.compute_gradients(std::vector<float>{0, kNaN}, two, std::nullopt); },
       core_validation("gradient and hessian must be finite")},
      {"gamma overflowing ratio", [&] { gamma.compute_gradients(std::vector<float>{-50, 0}, std::vector<float>{1e38f, 1}, std::nullopt); },
       core_validation("gradient and hessian must be finite")},
  };
  // In the last case exp(-50) is about 1.9e-22, so 1e38 / mu is far above the float maximum,
  // overflows to infinity and is refused.
  for (const Case& c : cases) EXPECT_EQ(engine_error_text(c.call), c.expected) << c.label;
}

TEST(GlmObjectivesTest, TweediePowerMustLieStrictlyBetweenOneAndTwo) {
  const std::string tail = "); use the poisson objective for p=1 and the gamma objective for p=2";
  struct Case {
    float power;
    const char* shown;
  };
  // Both ends are excluded, NaN and infinity fail the range test too, and the message prints each
  // value in the form given by shown.
  const Case refused[] = {{1.0f, "1"}, {2.0f, "2"}, {kNaN, "NaN"}, {kInf, "inf"}, {0.5f, "0.5"}};
  for (const Case& c : refused) {
    EXPECT_EQ(engine_error_text([&] { TweedieObjective::create(c.power); }),
              invalid_config(std::string("Tweedie variance_power must satisfy 1 < p < 2 (got ") + c.shown + tail));
  }
  // 1.0000001f and 1.9999999f round to the floats next to 1 and 2, so the closest accepted powers
  // are stored unchanged.
  EXPECT_EQ(TweedieObjective::create(1.0000001f).variance_power(), 1.0000001f);
  EXPECT_EQ(TweedieObjective::create(1.9999999f).variance_power(), 1.9999999f);
}

TEST(GlmObjectivesTest, GradientsMatchTheLogLinkDerivatives) {
  const auto predictions = testing::uniform_values(40, -3, 3, 21);
  const auto targets = testing::uniform_values(40, 0.1f, 5, 22);
  const auto weights = testing::uniform_values(40, 0.5f, 2, 23);
  // Reference power in double; the float 1.3f differs slightly, which the relative tolerance
  // absorbs.
  const double p = 1.3;
  const PoissonObjective poisson;
  const GammaObjective gamma;
  const TweedieObjective tweedie = TweedieObjective::create(1.3f);
  const auto poisson_pairs = poisson.compute_gradients(predictions, targets, weights);
  const auto gamma_pairs = gamma.compute_gradients(predictions, targets, weights);
  const auto tweedie_pairs = tweedie.compute_gradients(predictions, targets, weights);
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    const double mu = std::exp(static_cast<double>(predictions[i]));
    const double y = targets[i];
    const double w = weights[i];
    // Relative tolerance of 1e-5, with a minimum of 1e-5 absolute near zero.
    auto near = [](double value, double expected) { return std::fabs(value - expected) <= 1e-5 * (1 + std::fabs(expected)); };
    EXPECT_TRUE(near(poisson_pairs[i].gradient, (mu - y) * w)) << i;
    EXPECT_TRUE(near(poisson_pairs[i].hessian, mu * w)) << i;
    EXPECT_TRUE(near(gamma_pairs[i].gradient, (1 - y / mu) * w)) << i;
    EXPECT_TRUE(near(gamma_pairs[i].hessian, y / mu * w)) << i;
    // Checks a gradient of mu^(2-p) - y mu^(1-p) and a hessian of mu^(2-p), both scaled by the row
    // weight.
    EXPECT_TRUE(near(tweedie_pairs[i].gradient, (std::pow(mu, 2 - p) - y * std::pow(mu, 1 - p)) * w)) << i;
    EXPECT_TRUE(near(tweedie_pairs[i].hessian, std::pow(mu, 2 - p) * w)) << i;
  }
  // The default buffer path gives the same pairs.
  std::vector<GradientPair> into;
  // into starts empty and must end with one pair per row, each gradient exactly equal to the
  // returning path.
  tweedie.compute_gradients_into(predictions, targets, weights, into);
  ASSERT_EQ(into.size(), tweedie_pairs.size());
  for (std::size_t i = 0; i < into.size(); ++i) EXPECT_EQ(into[i].gradient, tweedie_pairs[i].gradient);
}

TEST(GlmObjectivesTest, ScoresAreClampedToFifty) {
  const PoissonObjective poisson;
  const std::vector<float> targets{3};
  // A score of 60 is clamped to 50 before exp, so its pairs match those at a score of 50.
  const auto at_sixty = poisson.compute_gradients(std::vector<float>{60}, targets, std::nullopt);
  const auto at_fifty = poisson.compute_gradients(std::vector<float>{50}, targets, std::nullopt);
  EXPECT_EQ(at_sixty[0].gradient, std::exp(50.0f) - 3.0f);
  EXPECT_EQ(at_sixty[0].hessian, at_fifty[0].hessian);
  // The loss uses the clamped score in both terms: mu - z x y.
  EXPECT_EQ(poisson.loss(std::vector<float>{60}, targets, std::nullopt), std::exp(50.0f) - 50.0f * 3.0f);
  // Hessian floors: a very negative score gives the Poisson floor.
  const auto low = poisson.compute_gradients(std::vector<float>{-60}, std::vector<float>{0}, std::vector<float>{2});
  EXPECT_EQ(low[0].hessian, 2.0f * 1e-7f);
}

TEST(GlmObjectivesTest, LossesAreWeightedMeans) {
  const TweedieObjective tweedie = TweedieObjective::create(1.5f);
  // p = 1.5, y = 0, f = 0: gradient w, hessian w, loss term 4 per unit weight.
  const auto pairs = tweedie.compute_gradients(std::vector<float>{0}, std::vector<float>{0}, std::vector<float>{3});
  EXPECT_EQ(pairs[0].gradient, 3.0f);
  EXPECT_EQ(pairs[0].hessian, 3.0f);
  // Both rows give 4, so the mean weighted by 3 and 1 is still 4.
  EXPECT_EQ(tweedie.loss(std::vector<float>{0, 0}, std::vector<float>{0, 0}, std::vector<float>{3, 1}), 4.0f);
  // All-zero weights give a loss of 0 rather than a division by a zero weight sum; empty inputs
  // also give 0.
  EXPECT_EQ(PoissonObjective().loss(std::vector<float>{1, 2}, std::vector<float>{1, 2}, std::vector<float>{0, 0}), 0.0f);
  EXPECT_EQ(GammaObjective().loss({}, {}, std::nullopt), 0.0f);

  // Against f64 references: Poisson mu - f y, Gamma r - ln r - 1, Tweedie unit deviance.
  const auto predictions = testing::uniform_values(30, -2, 2, 31);
  const auto targets = testing::uniform_values(30, 0.2f, 4, 32);
  const auto weights = testing::uniform_values(30, 0.5f, 2, 33);
  double poisson_sum = 0, gamma_sum = 0, tweedie_sum = 0, weight_sum = 0;
  for (std::size_t i = 0; i < 30; ++i) {
    const double f = predictions[i], y = targets[i], w = weights[i], mu = std::exp(f);
    poisson_sum += (mu - f * y) * w;
    const double r = y / mu;
    gamma_sum += (r - std::log(r) - 1) * w;
    // Tweedie unit deviance for p = 1.5, where 1 - p = -0.5 and 2 - p = 0.5.
    tweedie_sum += 2 * w * (std::pow(y, 0.5) / (-0.5 * 0.5) - y * std::pow(mu, -0.5) / -0.5 + std::pow(mu, 0.5) / 0.5);
    weight_sum += w;
  }
  EXPECT_NEAR(PoissonObjective().loss(predictions, targets, weights), poisson_sum / weight_sum, 1e-5);
  EXPECT_NEAR(GammaObjective().loss(predictions, targets, weights), gamma_sum / weight_sum, 1e-5);
  // Tweedie gets the looser 1e-4 tolerance.
  EXPECT_NEAR(tweedie.loss(predictions, targets, weights), tweedie_sum / weight_sum, 1e-4);
}

TEST(GlmObjectivesTest, GradientsDoNotCheckTargets) {
  // The domain rule belongs to the base score; gradients of a negative
  // Poisson target are still produced.
  const auto pairs = PoissonObjective().compute_gradients(std::vector<float>{0}, std::vector<float>{-1}, std::nullopt);
  // mu = exp(0) = 1, so the gradient is 1 - (-1) = 2 even though the target is negative.
  EXPECT_EQ(pairs[0].gradient, 2.0f);
  const auto sums = weighted_target_sum(std::vector<float>{1, 2}, std::vector<float>{2, 3});
  // Sum of target times weight: 1 x 2 + 2 x 3 = 8; the second member is the weight sum 2 + 3 = 5.
  EXPECT_EQ(sums.first, 8.0f);
  EXPECT_EQ(sums.second, 5.0f);
}

}  // namespace
}  // namespace quorlane
