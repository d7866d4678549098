/*
 * Exercises Trainer::evaluate_fit_contract_on_active_dataset. It takes the objective's initial
 * prediction as the base, asks for gradients at that constant prediction on every row and refuses
 * non-finite bases, a wrong gradient count and invalid values. For the kinds that act on
 * gradients, it also projects the gradients against the factor exposures. ScriptedObjective
 * returns fixed outputs and records its calls, so a test can tell which steps ran before a
 * refusal. trainer_with builds the trainer with or without a neutralization config.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/objectives/glm.h"
#include "engine/objectives/pointwise.h"
#include "engine/trainer/capture_error.h"
#include "engine/trainer/fixtures.h"
#include "engine/trainer/trainer.h"

namespace quorlane {
namespace {

using testing::capture_engine_error;
using testing::make_dataset;
using testing::valid_params;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An objective that returns a fixed base score and fixed gradients, and
// records what the contract asked of it.
class ScriptedObjective final : public ObjectiveOps {
 public:
  // Targets and weights are ignored. The gradients come back exactly as given, whatever the row
  // count.
  ScriptedObjective(float base, std::vector<GradientPair> gradients)
      : base_(base), gradients_(std::move(gradients)) {}

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float>,
                                              WeightsView) const override {
    // These fields are mutable because the overrides are const; they let a test see the
    // predictions passed in and whether gradients were asked for.
    seen_predictions.assign(predictions.begin(), predictions.end());
    ++gradient_calls;
    return gradients_;
  }
  float initial_prediction(std::span<const float>, WeightsView) const override { return base_; }
  float loss(std::span<const float>, std::span<const float>, WeightsView) const override { return 0.0f; }

  mutable std::vector<float> seen_predictions;
  mutable int gradient_calls = 0;

 private:
  float base_;
  std::vector<GradientPair> gradients_;
};

// With no kind, the valid_params defaults stay untouched; otherwise the kind and ridge lambda are
// set.
Trainer trainer_with(std::optional<NeutralizationKind> kind, float lambda = 0.0f) {
  TrainParams params = valid_params();
  if (kind) {
    NeutralizationConfig config;
    config.kind = *kind;
    config.ridge_lambda = lambda;
    params.neutralization_config = config;
  }
  return Trainer::create(params);
}

TEST(FitContractTest, ReturnsTheBaseAndTheGradientsAtIt) {
  const TrainingDataset dataset = make_dataset(2, {1, 2, 3});
  // The -0.0 gradient and the tiny positive hessian 1e-40 must pass through unchanged: only values
  // such as a zero hessian or NaN are refused.
  const std::vector<GradientPair> gradients = {{0.5f, 1.0f}, {-0.0f, 1e-40f}, {2.0f, 3.0f}};
  const ScriptedObjective objective(1.5f, gradients);
  const FitContractResult result =
      trainer_with(std::nullopt).evaluate_fit_contract_on_active_dataset(dataset, objective);
  EXPECT_EQ(result.base_prediction, 1.5f);
  // All three rows are evaluated at the base, 1.5.
  EXPECT_EQ(objective.seen_predictions, std::vector<float>(3, 1.5f));
  ASSERT_EQ(result.gradients.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.gradients[i].gradient, gradients[i].gradient);
    EXPECT_EQ(result.gradients[i].hessian, gradients[i].hessian);
  }
}

TEST(FitContractTest, RefusalsInStepOrder) {
  struct Case {
    const char* name;
    float base;
    std::vector<GradientPair> gradients;
    const char* message;
    bool gradients_computed;
  };
  // The cases fix the check order. A bad base is refused before any gradient call. The count case
  // also holds a zero hessian, yet reports the count, so the count is checked before the values.
  const Case cases[] = {
      {"NaN base", kNaN, {{0, 1}, {0, 1}, {0, 1}}, "objective returned non-finite initial prediction", false},
      {"infinite base", -kInf, {{0, 1}, {0, 1}, {0, 1}}, "objective returned non-finite initial prediction", false},
      {"gradient count", 0.0f, {{0, 0}, {0, 1}}, "objective returned 2 gradients for row_count 3", true},
      {"zero hessian", 0.0f, {{0, 1}, {0, 0}, {0, 1}}, "objective produced invalid gradient/hessian values", true},
      {"NaN gradient", 0.0f, {{0, 1}, {kNaN, 1}, {0, 1}}, "objective produced invalid gradient/hessian values", true},
  };
  const TrainingDataset dataset = make_dataset(2, {1, 2, 3});
  for (const Case& c : cases) {
    const ScriptedObjective objective(c.base, c.gradients);
    const auto error = capture_engine_error(
        [&] { trainer_with(std::nullopt).evaluate_fit_contract_on_active_dataset(dataset, objective); });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), EngineError::Kind::ContractViolation) << c.name;
    EXPECT_EQ(error->message(), c.message) << c.name;
    // gradient_calls shows whether the refusal came before or after the gradient step.
    EXPECT_EQ(objective.gradient_calls > 0, c.gradients_computed) << c.name;
  }
}

TEST(FitContractTest, ObjectiveErrorsPassThrough) {
  const TrainingDataset dataset = make_dataset(1, {1, -2, 3});
  const PoissonObjective poisson;
  // Poisson's initial prediction fails on the -2 target. The trainer must surface exactly that
  // error, not one of its own.
  const auto direct = capture_engine_error([&] { poisson.initial_prediction(dataset.targets, std::nullopt); });
  ASSERT_TRUE(direct);
  const auto error = capture_engine_error(
      [&] { trainer_with(std::nullopt).evaluate_fit_contract_on_active_dataset(dataset, poisson); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, *direct);

  // Squared error: base = mean, gradient = base - target, hessian 1.
  const TrainingDataset positive = make_dataset(1, {1, 2, 6});
  const FitContractResult result =
      trainer_with(std::nullopt).evaluate_fit_contract_on_active_dataset(positive, SquaredErrorObjective{});
  EXPECT_EQ(result.base_prediction, 3.0f);
  ASSERT_EQ(result.gradients.size(), 3u);
  EXPECT_EQ(result.gradients[0].gradient, 2.0f);
  EXPECT_EQ(result.gradients[2].gradient, -3.0f);
}

TEST(FitContractTest, GradientNeutralisationProjectsTheTrialGradients) {
  TrainingDataset dataset = make_dataset(1, {0, 0, 0, 0});
  // Gradients 1, 2, 3, 6 (mean 3); hessians must survive the projection.
  const std::vector<GradientPair> gradients = {{1, 1}, {2, 2}, {3, 3}, {6, 4}};
  const ScriptedObjective objective(0.0f, gradients);

  // Both kinds are expected to project the trial gradients, and both need exposures.
  for (const auto kind : {NeutralizationKind::PerRoundGradient, NeutralizationKind::SplitPenalty}) {
    dataset.factor_exposures.reset();
    const auto missing = capture_engine_error(
        [&] { trainer_with(kind).evaluate_fit_contract_on_active_dataset(dataset, objective); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message(), "factor_exposures are required when neutralization is active");

    // A single factor of ones without ridge removes the mean.
    dataset.factor_exposures = FactorExposureMatrix::create(4, 1, {1, 1, 1, 1});
    const FitContractResult result = trainer_with(kind).evaluate_fit_contract_on_active_dataset(dataset, objective);
    const std::vector<float> expected = {-2, -1, 0, 3};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(result.gradients[i].gradient, expected[i]);
      EXPECT_EQ(result.gradients[i].hessian, gradients[i].hessian);
    }
  }

  // Kinds that do not act on gradients skip the projection, exposures or not.
  for (const auto kind : {std::optional<NeutralizationKind>{}, std::optional(NeutralizationKind::PreTarget)}) {
    for (const bool with_exposures : {false, true}) {
      if (with_exposures) {
        dataset.factor_exposures = FactorExposureMatrix::create(4, 1, {1, 1, 1, 1});
      } else {
        dataset.factor_exposures.reset();
      }
      const FitContractResult result = trainer_with(kind).evaluate_fit_contract_on_active_dataset(dataset, objective);
      for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(result.gradients[i].gradient, gradients[i].gradient);
    }
  }
}

TEST(FitContractTest, ProjectorErrorsPassThrough) {
  TrainingDataset dataset = make_dataset(1, {0, 0, 0});
  // Two identical factors without ridge: singular.
  dataset.factor_exposures = FactorExposureMatrix::create(3, 2, std::vector<float>(6, 1.0f));
  const ScriptedObjective finite(0.0f, {{1, 1}, {2, 1}, {3, 1}});
  auto error = capture_engine_error([&] {
    trainer_with(NeutralizationKind::PerRoundGradient).evaluate_fit_contract_on_active_dataset(dataset, finite);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "factor exposure Gram matrix is singular; increase factor_neutralization_lambda");

  // Finite gradients whose residual overflows f32 fail in the projector.
  dataset.factor_exposures = FactorExposureMatrix::create(3, 1, {1, 1, 1});
  // Each input is finite, but after removing the mean 1e38 the residuals are 2e38, 2e38 and -4e38,
  // and -4e38 is past the float range.
  const ScriptedObjective huge(0.0f, {{3e38f, 1}, {3e38f, 1}, {-3e38f, 1}});
  error = capture_engine_error([&] {
    trainer_with(NeutralizationKind::SplitPenalty).evaluate_fit_contract_on_active_dataset(dataset, huge);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "projected gradient must be finite");

  // Invalid hessians are still caught after a projection.
  const ScriptedObjective zero_hessian(0.0f, {{1, 1}, {2, 0}, {3, 1}});
  error = capture_engine_error([&] {
    trainer_with(NeutralizationKind::PerRoundGradient).evaluate_fit_contract_on_active_dataset(dataset, zero_hessian);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "objective produced invalid gradient/hessian values");
}

}  // namespace
}  // namespace quorlane
