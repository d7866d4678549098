/*
 * Tests the factor projector, which subtracts from a vector its ridge-regularised, optionally
 * weighted least-squares fit on the factor exposures. Residuals are compared with a long-double
 * normal-equation solve, and the Cholesky factor with the Gram matrix it must reproduce. Small
 * cases are checked against hand-computed exact results. Singular Gram matrices, non-finite
 * results and length mismatches must throw contract violations with fixed messages and leave their
 * inputs unwritten. The last test applies the same residualisation to a training set's targets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/factor_projection.h"
#include "model/error.h"

namespace quorlane {
namespace {

// Values are row-major: factor p of row i sits at i * factors + p, as the reference below reads
// them.
FactorExposureMatrix exposures_of(std::size_t rows, std::size_t factors, std::vector<float> values) {
  return FactorExposureMatrix::create(rows, factors, std::move(values));
}

// Reference residuals: normal equations solved by Gaussian elimination with
// partial pivoting in long double.
std::vector<double> reference_residuals(const FactorExposureMatrix& x, const std::vector<float>* weights,
                                        double lambda, const std::vector<float>& y) {
  const std::size_t n = x.row_count;
  const std::size_t k = x.factor_count;
  // a holds the augmented k x (k + 1) system [X^T W X + lambda I | X^T W y] in long double;
  // without weights every w is 1.
  std::vector<std::vector<long double>> a(k, std::vector<long double>(k + 1, 0.0L));
  for (std::size_t i = 0; i < n; ++i) {
    const long double w = weights ? (*weights)[i] : 1.0L;
    for (std::size_t p = 0; p < k; ++p) {
      for (std::size_t q = 0; q < k; ++q) a[p][q] += w * x.values[i * k + p] * x.values[i * k + q];
      a[p][k] += w * x.values[i * k + p] * y[i];
    }
  }
  for (std::size_t p = 0; p < k; ++p) a[p][p] += lambda;
  // Gauss-Jordan elimination: each column is pivoted on its largest entry and cleared from every
  // other row, so the matrix ends diagonal and beta_q = a[q][k] / a[q][q] needs no
  // back-substitution.
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < k; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    std::swap(a[c], a[pivot]);
    for (std::size_t r = 0; r < k; ++r) {
      if (r == c) continue;
      const long double f = a[r][c] / a[c][c];
      for (std::size_t q = c; q <= k; ++q) a[r][q] -= f * a[c][q];
    }
  }
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    long double p = 0;
    for (std::size_t q = 0; q < k; ++q) p += x.values[i * k + q] * (a[q][k] / a[q][q]);
    out[i] = static_cast<double>(y[i] - p);
  }
  return out;
}

template <typename Fn>
void expect_contract_violation(Fn&& fn, const std::string& message) {
  // Only EngineError is caught; a call that returns normally fails with the expected message, and
  // any other exception escapes to gtest as a failure.
  try {
    fn();
    FAIL() << "expected: " << message;
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::ContractViolation);
    EXPECT_EQ(e.message(), message);
  }
}

TEST(FactorProjectorTest, ResidualsMatchReferenceWithAndWithoutWeights) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> positive(0.1f, 3.0f);
  struct Case {
    std::size_t rows;
    std::size_t factors;
    bool weighted;
    float lambda;
  };
  const Case cases[] = {{50, 1, false, 0.0f}, {200, 3, false, 1e-6f}, {200, 3, true, 0.5f}, {500, 7, true, 0.0f}};
  for (const Case& c : cases) {
    std::vector<float> values(c.rows * c.factors);
    for (float& v : values) v = normal(rng);
    const FactorExposureMatrix x = exposures_of(c.rows, c.factors, values);
    std::vector<float> weights(c.rows);
    for (float& w : weights) w = positive(rng);
    std::vector<float> y(c.rows);
    for (float& v : y) v = 2.0f * normal(rng) + 1.0f;

    std::optional<std::span<const float>> w;
    if (c.weighted) w = std::span<const float>(weights);
    const FactorProjector projector(x, w, c.lambda);
    std::vector<float> got = y;
    // The projection overwrites its input, so y stays intact for the reference.
    projector.residualize_values_in_place(got);
    const std::vector<double> want = reference_residuals(x, c.weighted ? &weights : nullptr, c.lambda, y);
    for (std::size_t i = 0; i < c.rows; ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << c.rows << "x" << c.factors;

    // The factor reproduces the regularised Gram matrix.
    const std::vector<double>& l = projector.cholesky_factor();
    // L is read as a row-major k x k matrix; L L^T must match the regularised Gram matrix to a
    // tolerance relative to each entry, and each entry above the diagonal must be exactly zero.
    for (std::size_t p = 0; p < c.factors; ++p) {
      for (std::size_t q = 0; q < c.factors; ++q) {
        double llt = 0.0;
        for (std::size_t m = 0; m < c.factors; ++m) llt += l[p * c.factors + m] * l[q * c.factors + m];
        double gram = p == q ? static_cast<double>(c.lambda) : 0.0;
        for (std::size_t i = 0; i < c.rows; ++i) {
          gram += (c.weighted ? static_cast<double>(weights[i]) : 1.0) * values[i * c.factors + p] *
                  values[i * c.factors + q];
        }
        EXPECT_NEAR(llt, gram, 1e-9 * std::max(1.0, std::fabs(gram)));
        if (q > p) {
          EXPECT_EQ(l[p * c.factors + q], 0.0);
        }
      }
    }
  }
}

TEST(FactorProjectorTest, SingleConstantFactorRemovesTheMean) {
  const FactorExposureMatrix ones = exposures_of(4, 1, {1, 1, 1, 1});
  const FactorProjector projector(ones, std::nullopt, 0.0f);
  std::vector<float> y{1.0f, 2.0f, 3.0f, 10.0f};
  projector.residualize_values_in_place(y);
  // One constant factor makes beta the mean, (1 + 2 + 3 + 10) / 4 = 4, so the residuals are y - 4,
  // exact in float.
  EXPECT_EQ(y, (std::vector<float>{-3.0f, -2.0f, -1.0f, 6.0f}));
}

TEST(FactorProjectorTest, SingularGramAndRidge) {
  // Two identical columns of ones give the Gram matrix [[4, 4], [4, 4]] with zero determinant.
  const FactorExposureMatrix twin = exposures_of(4, 2, {1, 1, 1, 1, 1, 1, 1, 1});
  expect_contract_violation([&] { FactorProjector(twin, std::nullopt, 0.0f); },
                            "factor exposure Gram matrix is singular; increase factor_neutralization_lambda");
  // With ridge l the Gram matrix is [[4 + l, 4], [4, 4 + l]]; L00 = sqrt(4 + l), L10 = 4 / L00 and
  // L11^2 = 4 + l - 16 / (4 + l), about 2l; entry 3 is L11.
  const FactorProjector ridge(twin, std::nullopt, 1e-6f);
  // Second pivot: sqrt(about 2e-6).
  EXPECT_NEAR(ridge.cholesky_factor()[3], std::sqrt(2e-6), 1e-8);
}

TEST(FactorProjectorTest, ZeroWeightRowDoesNotMoveBetaButIsResidualised) {
  const FactorExposureMatrix x = exposures_of(4, 1, {1, 2, 3, 4});
  const std::vector<float> weights{1.0f, 1.0f, 1.0f, 0.0f};
  const FactorProjector weighted(x, std::span<const float>(weights), 0.0f);
  std::vector<float> y{2.0f, 4.0f, 6.0f, 100.0f};  // the first three rows are exactly 2 * x
  weighted.residualize_values_in_place(y);
  // Only the first three rows weigh in, so beta = (2 + 8 + 18) / (1 + 4 + 9) = 2; the zero-weight
  // row is still residualised, 100 - 2 * 4 = 92.
  EXPECT_EQ(y, (std::vector<float>{0.0f, 0.0f, 0.0f, 92.0f}));
}

TEST(FactorProjectorTest, GradientPairsKeepHessians) {
  const FactorExposureMatrix x = exposures_of(3, 1, {1, 1, 1});
  const FactorProjector projector(x, std::nullopt, 0.0f);
  std::vector<GradientPair> pairs{{1.0f, 0.25f}, {2.0f, 0.5f}, {6.0f, 4.0f}};
  // The gradients lose their plain mean (1 + 2 + 6) / 3 = 3, so the hessians neither change nor
  // weight the fit.
  projector.project_gradient_pairs_in_place(pairs);
  const float want_gradient[] = {-2.0f, -1.0f, 3.0f};
  const float want_hessian[] = {0.25f, 0.5f, 4.0f};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pairs[i].gradient, want_gradient[i]);
    EXPECT_EQ(pairs[i].hessian, want_hessian[i]);
  }
}

TEST(FactorProjectorTest, NonFiniteResidualFailsWithoutWriting) {
  const FactorExposureMatrix ones = exposures_of(3, 1, {1, 1, 1});
  const FactorProjector projector(ones, std::nullopt, 0.0f);
  // Mean 1e38; the middle residual -4e38 overflows f32.
  const std::vector<float> y{3e38f, -3e38f, 3e38f};
  std::vector<float> values = y;
  expect_contract_violation([&] { projector.residualize_values_in_place(values); },
                            "residualized value must be finite");
  // The check precedes any write: the first residual, 3e38 - 1e38 = 2e38, would have been finite
  // yet is not stored.
  EXPECT_EQ(values, y);
  std::vector<GradientPair> pairs{{3e38f, 1.0f}, {-3e38f, 1.0f}, {3e38f, 1.0f}};
  expect_contract_violation([&] { projector.project_gradient_pairs_in_place(pairs); },
                            "projected gradient must be finite");
  // The first pair, whose projection would be finite, is likewise untouched.
  EXPECT_EQ(pairs[0].gradient, 3e38f);
  EXPECT_EQ(pairs[1].gradient, -3e38f);
}

TEST(FactorProjectorTest, LengthErrors) {
  const FactorExposureMatrix x = exposures_of(3, 2, {1, 0, 0, 1, 1, 1});
  // Lengths are checked against row_count 3, and the solve's rhs against factor_count 2.
  const std::vector<float> short_weights{1.0f, 1.0f};
  expect_contract_violation([&] { FactorProjector(x, std::span<const float>(short_weights), 0.1f); },
                            "sample_weight length must match factor_exposures row_count");
  const FactorProjector projector(x, std::nullopt, 0.1f);
  std::vector<GradientPair> pairs(2, GradientPair{1.0f, 1.0f});
  expect_contract_violation([&] { projector.project_gradient_pairs_in_place(pairs); },
                            "gradient length must match factor_exposures row_count");
  std::vector<float> values(4, 1.0f);
  expect_contract_violation([&] { projector.residualize_values_in_place(values); },
                            "value length must match factor_exposures row_count");
  const std::vector<double> rhs(3, 1.0);
  expect_contract_violation([&] { projector.solve_cholesky(rhs); },
                            "factor projection rhs length must match factor count");

  // Exposures whose public fields were filled by hand with a wrong shape.
  FactorExposureMatrix broken;
  broken.row_count = 3;
  broken.factor_count = 2;
  broken.values = {1, 2, 3};
  // Filling the fields by hand bypasses create, so the constructor itself catches 3 values against
  // 3 * 2; this error is matched by its full what() text rather than by kind.
  try {
    FactorProjector(broken, std::nullopt, 0.1f);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(),
                 "core error: validation error: factor_exposures values length 3 does not match row_count * "
                 "factor_count 6");
  }
}

TEST(FactorProjectorTest, SolveCholeskySolvesTheRidgeSystem) {
  // With rows (1, 2), (0, 1), (3, 1) the products sum to 10, 5 and 6, plus 0.5 on the diagonal.
  const FactorExposureMatrix x = exposures_of(3, 2, {1, 2, 0, 1, 3, 1});
  const FactorProjector projector(x, std::nullopt, 0.5f);
  // X^T X + 0.5 I = [[10.5, 5], [5, 6.5]]
  const std::vector<double> beta = projector.solve_cholesky(std::vector<double>{1.0, -2.0});
  // beta is checked by substituting it back into both equations.
  EXPECT_NEAR(10.5 * beta[0] + 5.0 * beta[1], 1.0, 1e-12);
  EXPECT_NEAR(5.0 * beta[0] + 6.5 * beta[1], -2.0, 1e-12);
}

TEST(PreTargetNeutralizationTest, ResidualisesTargetsWithTheSetsWeights) {
  TrainingDataset dataset;
  dataset.matrix = DatasetMatrix::new_metadata_only(4, 1);
  dataset.targets = {1.0f, 2.0f, 3.0f, 50.0f};
  dataset.sample_weights = std::vector<float>{1.0f, 1.0f, 1.0f, 0.0f};
  dataset.factor_exposures = exposures_of(4, 1, {1, 1, 1, 1});
  // beta is fitted with the set's own weights, so the zero-weight 50 does not move it but still
  // becomes 50 - 2 = 48.
  apply_pre_target_neutralization(dataset, 0.0f);
  const float want[] = {-1.0f, 0.0f, 1.0f, 48.0f};  // beta is the weighted mean 2
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(dataset.targets[i], want[i], 1e-6);

  TrainingDataset without;
  without.matrix = DatasetMatrix::new_metadata_only(2, 1);
  without.targets = {1.0f, 2.0f};
  expect_contract_violation([&] { apply_pre_target_neutralization(without, 0.0f); },
                            "factor_exposures are required when neutralization is active");
  EXPECT_EQ(without.targets, (std::vector<float>{1.0f, 2.0f}));

  TrainingDataset singular = dataset;
  singular.targets = {1.0f, 2.0f, 3.0f, 4.0f};
  // All-zero weights make the weighted Gram matrix zero, singular at lambda 0; the targets must
  // survive the throw unchanged.
  singular.sample_weights = std::vector<float>(4, 0.0f);
  expect_contract_violation([&] { apply_pre_target_neutralization(singular, 0.0f); },
                            "factor exposure Gram matrix is singular; increase factor_neutralization_lambda");
  EXPECT_EQ(singular.targets, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
}

}  // namespace
}  // namespace quorlane
