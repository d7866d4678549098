/*
 * Tests the bridge's pre-target neutralization in two parts. The support check accepts the
 * pre_target kind only for squared-error regression without validation targets. The transform
 * replaces each target with its residual from a weighted ridge fit on the factor exposures.
 * Expected residuals come from a separate double-precision solver in this test, so the comparison
 * does not reuse the engine's arithmetic. Each refusal case checks the exact error text and that
 * the targets and the presence of exposures are unchanged. Kinds other than pre_target are shown
 * to leave the dataset alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/error.h"
#include "training/pre_target_neutralization.h"
#include "error_text.h"

namespace quorlane {
namespace {

using testing::engine_error_text;

// Without a kind, neutralization_config stays unset, which is the "no neutralization" case. With a
// kind, the config gets lambda 1e-6, 0 in its second field and the given kind.
TrainParams params_with(std::optional<NeutralizationKind> kind) {
  TrainParams params{};
  if (kind) params.neutralization_config = NeutralizationConfig{1e-6f, 0.0f, *kind};
  return params;
}

// A true third flag with squared_error is refused as "not a regressor", the same as a
// non-squared-error objective. A true fourth flag with squared_error gets the validation message
// instead.
TEST(PreTargetNeutralizationTest, SupportCheck) {
  const auto pre = params_with(NeutralizationKind::PreTarget);
  const std::string only_regressor =
      "contract violation: neutralization='pre_target' is only supported for GBMRegressor squared-error training; "
      "in this module that is objective='squared_error' without a `custom_objective_fn`, in the "
      "`train_regression_artifact` functions";
  const std::string no_validation =
      "contract violation: neutralization='pre_target' does not support validation targets in this release because "
      "validation factor_exposures are not accepted";
  EXPECT_EQ(engine_error_text([&] { validate_bridge_pre_target_neutralization_support(pre, "binary_crossentropy", false, false); }),
            only_regressor);
  EXPECT_EQ(engine_error_text([&] { validate_bridge_pre_target_neutralization_support(pre, "squared_error", true, false); }),
            only_regressor);
  // With both faults present ("custom" plus a true fourth flag), the regressor message wins, so
  // the objective is checked before validation.
  EXPECT_EQ(engine_error_text([&] { validate_bridge_pre_target_neutralization_support(pre, "custom", false, true); }),
            only_regressor);
  EXPECT_EQ(engine_error_text([&] { validate_bridge_pre_target_neutralization_support(pre, "squared_error", false, true); }),
            no_validation);
  EXPECT_NO_THROW(validate_bridge_pre_target_neutralization_support(pre, "squared_error", false, false));
  // An unset config, None and PerRoundGradient all pass even with poisson and both flags true. The
  // check therefore constrains only the pre_target kind.
  for (const auto kind : {std::optional<NeutralizationKind>{}, std::optional{NeutralizationKind::None},
                          std::optional{NeutralizationKind::PerRoundGradient}}) {
    EXPECT_NO_THROW(validate_bridge_pre_target_neutralization_support(params_with(kind), "poisson", true, true));
  }
}

// The matrix holds metadata only, with one column and one row per target. Exposures and weights
// are optional so cases can omit them or give lengths that disagree with the targets.
PreparedTrainingMatrices dataset_with(std::vector<float> targets, std::optional<FactorExposureMatrix> exposures,
                                      std::optional<std::vector<float>> weights = std::nullopt) {
  PreparedTrainingMatrices prepared;
  prepared.dataset.matrix = DatasetMatrix::new_metadata_only(targets.size(), 1);
  prepared.dataset.targets = std::move(targets);
  prepared.dataset.factor_exposures = std::move(exposures);
  prepared.dataset.sample_weights = std::move(weights);
  return prepared;
}

// Builds a pre_target config with ridge strength lambda and 0 in the second field, matching
// params_with.
NeutralizationConfig pre_target(float lambda) { return {lambda, 0.0f, NeutralizationKind::PreTarget}; }

// Plain reference: weighted ridge normal equations solved by Gaussian
// elimination in f64, residuals unweighted.
std::vector<float> ridge_residuals(const std::vector<float>& y, const std::vector<float>& x, std::size_t k,
                                   const std::vector<float>& w, double lambda) {
  const std::size_t n = y.size();
  // Builds an augmented k x (k+1) system. Columns 0..k-1 accumulate X^T W X and column k
  // accumulates X^T W y, with x laid out row-major as n rows of k factors.
  std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t p = 0; p < k; ++p) {
      for (std::size_t q = 0; q < k; ++q) a[p][q] += double(x[i * k + p]) * w[i] * x[i * k + q];
      a[p][k] += double(x[i * k + p]) * w[i] * y[i];
    }
  }
  // The ridge term goes on the diagonal only, so lambda 0 leaves a singular Gram matrix singular.
  for (std::size_t p = 0; p < k; ++p) a[p][p] += lambda;
  // Forward elimination runs without row swaps. The symmetric positive definite systems these
  // tests pass keep each pivot a[p][p] positive.
  for (std::size_t p = 0; p < k; ++p) {
    for (std::size_t r = p + 1; r < k; ++r) {
      const double factor = a[r][p] / a[p][p];
      for (std::size_t c = p; c <= k; ++c) a[r][c] -= factor * a[p][c];
    }
  }
  std::vector<double> beta(k);
  // Back substitution runs from row k-1 down to 0. The `p-- > 0` form stops after 0 without
  // wrapping the unsigned index.
  for (std::size_t p = k; p-- > 0;) {
    double s = a[p][k];
    for (std::size_t c = p + 1; c < k; ++c) s -= a[p][c] * beta[c];
    beta[p] = s / a[p][p];
  }
  std::vector<float> out(n);
  // Residuals are y - X·beta for every row with no weight applied, so a zero-weight row is
  // excluded from the fit but still gets a residual.
  for (std::size_t i = 0; i < n; ++i) {
    double fitted = 0.0;
    for (std::size_t p = 0; p < k; ++p) fitted += double(x[i * k + p]) * beta[p];
    out[i] = static_cast<float>(y[i] - fitted);
  }
  return out;
}

TEST(PreTargetNeutralizationTest, ResidualsOfAWeightedRidgeFit) {
  const std::vector<float> y = {1.0f, 4.0f, -2.0f, 7.5f, 3.0f, 0.5f};
  // Row-major 6 x 2 exposures: the first column is a constant 1 that acts as an intercept, and the
  // second is the factor value.
  const std::vector<float> x = {1, 0.5f, 1, -1, 1, 2, 1, 0, 1, 1.5f, 1, -0.5f};
  const std::vector<float> w = {1, 2, 0, 1, 0.5f, 3};  // a zero weight leaves its row out of the fit
  auto prepared = dataset_with(y, FactorExposureMatrix::create(6, 2, x), w);
  // The lambda passed here, 0.25f, is exactly representable, so the reference's 0.25 solves the
  // same system.
  apply_bridge_pre_target_neutralization(prepared, pre_target(0.25f));
  const auto expected = ridge_residuals(y, x, 2, w, 0.25);
  ASSERT_EQ(prepared.dataset.targets.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(prepared.dataset.targets[i], expected[i], 1e-5f) << i;
  EXPECT_NE(prepared.dataset.targets[2], y[2]);  // the zero-weight row is still residualised
  // A successful pass consumes the exposures but keeps the sample weights unchanged.
  EXPECT_FALSE(prepared.dataset.factor_exposures.has_value());
  EXPECT_EQ(prepared.dataset.sample_weights, w);

  // One constant factor: the targets minus (almost exactly) their mean.
  const std::vector<float> targets = {2, 4, 9};
  // Worked example: with one all-ones factor and tiny lambda, beta = 15 / (3 + 1e-6) ≈ 5. The
  // residuals are 2-5 = -3, 4-5 = -1 and 9-5 = 4.
  auto centred = dataset_with(targets, FactorExposureMatrix::create(3, 1, {1, 1, 1}));
  apply_bridge_pre_target_neutralization(centred, pre_target(1e-6f));
  EXPECT_NEAR(centred.dataset.targets[0], -3.0f, 1e-5f);
  EXPECT_NEAR(centred.dataset.targets[1], -1.0f, 1e-5f);
  EXPECT_NEAR(centred.dataset.targets[2], 4.0f, 1e-5f);
}

// Each case builds a fresh dataset, expects the exact message, and then requires the targets and
// the exposure presence to be as they were before the call.
TEST(PreTargetNeutralizationTest, RefusalsLeaveTheDatasetUnchanged) {
  const std::vector<float> five = {1, 2, 3, 4, 5};
  const std::vector<float> twin_columns = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  struct Case {
    std::function<PreparedTrainingMatrices()> make;
    float lambda;
    const char* text;
  };
  // The second case has 5 targets, 4 exposure rows and 3 weights but reports the value length.
  // Targets are therefore checked against row_count before weights. The third case fixes the
  // exposures and gets the weight message. In the fifth case, with lambda 0 only rows 0, 1, 3 and
  // 4 count: the Gram sum is 2 and the cross sum is 6e38, so beta is 3e38 and row 2's residual 1 -
  // 100·3e38 is far outside f32.
  const Case cases[] = {
      {[&] { return dataset_with(five, std::nullopt); }, 0.1f,
       "contract violation: factor_exposures are required when neutralization is active"},
      {[&] { return dataset_with(five, FactorExposureMatrix::create(4, 1, {1, 2, 3, 4}), std::vector<float>{1, 1, 1}); },
       0.1f, "contract violation: value length must match factor_exposures row_count"},
      {[&] { return dataset_with(five, FactorExposureMatrix::create(5, 1, {1, 2, 3, 4, 5}), std::vector<float>{1, 1, 1}); },
       0.1f, "contract violation: sample_weight length must match factor_exposures row_count"},
      {[&] { return dataset_with(five, FactorExposureMatrix::create(5, 2, twin_columns)); }, 0.0f,
       "contract violation: factor exposure Gram matrix is singular; increase factor_neutralization_lambda"},
      {[&] {
         // The zero-weight row sits far out on the factor: its residual overflows f32.
         return dataset_with({3e38f, -3e38f, 1, 1, 1}, FactorExposureMatrix::create(5, 1, {1, -1, 100, 0, 0}),
                             std::vector<float>{1, 1, 0, 1, 1});
       },
       0.0f, "contract violation: residualized value must be finite"},
      // A non-finite target is named before it spoils every residual.
      {[&] {
         // The message names the row index (2) and the value as "inf".
         return dataset_with({1, 2, std::numeric_limits<float>::infinity(), 4, 5},
                             FactorExposureMatrix::create(5, 1, {1, 2, 3, 4, 5}));
       },
       0.1f, "contract violation: targets must be finite; row 2 has inf"},
  };
  for (const auto& c : cases) {
    PreparedTrainingMatrices prepared = c.make();
    const std::vector<float> before = prepared.dataset.targets;
    const bool had_exposures = prepared.dataset.factor_exposures.has_value();
    EXPECT_EQ(engine_error_text([&] { apply_bridge_pre_target_neutralization(prepared, pre_target(c.lambda)); }), c.text);
    EXPECT_EQ(prepared.dataset.targets, before);
    EXPECT_EQ(prepared.dataset.factor_exposures.has_value(), had_exposures);
  }
  // The same twin columns are solvable with a ridge term.
  auto solvable = dataset_with(five, FactorExposureMatrix::create(5, 2, twin_columns));
  EXPECT_NO_THROW(apply_bridge_pre_target_neutralization(solvable, pre_target(1.0f)));

  // Other kinds do nothing, even without exposures.
  auto untouched = dataset_with(five, std::nullopt);
  // PerRoundGradient raises no "exposures required" error here, and the targets come back equal to
  // the input.
  apply_bridge_pre_target_neutralization(untouched, {0.1f, 0.0f, NeutralizationKind::PerRoundGradient});
  EXPECT_EQ(untouched.dataset.targets, five);
}

}  // namespace
}  // namespace quorlane
