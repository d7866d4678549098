#include "engine/factor_projection.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/error.h"
#include "model/error.h"

namespace quorlane {
namespace {

// Smallest diagonal value accepted during factoring. A positive lambda lifts every diagonal entry
// and so keeps pivots away from it.
constexpr double kSingularPivot = 1e-12;

void require_exposure_shape(const FactorExposureMatrix& exposures) {
  if (exposures.factor_count == 0) {
    throw EngineError(CoreError::validation("factor_exposures factor_count must be greater than 0"));
  }
  // factor_count is already known to be nonzero, so the division is defined. The check runs before
  // the multiplication below can wrap.
  if (exposures.row_count > std::numeric_limits<std::size_t>::max() / exposures.factor_count) {
    throw EngineError(CoreError::validation("factor_exposures row_count * factor_count overflow"));
  }
  const std::size_t expected = exposures.row_count * exposures.factor_count;
  if (exposures.values.size() != expected) {
    throw EngineError(CoreError::validation("factor_exposures values length " +
                                            std::to_string(exposures.values.size()) +
                                            " does not match row_count * factor_count " + std::to_string(expected)));
  }
}

// The lower triangle of X^T W X + lambda I (row-major, k x k; W = 1 without
// weights), rows added in order.
std::vector<double> regularised_gram(const FactorExposureMatrix& exposures,
                                     std::optional<std::span<const float>> weights, float lambda) {
  const std::size_t k_count = exposures.factor_count;
  std::vector<double> gram(k_count * k_count, 0.0);
  std::vector<double> weighted_row(k_count);
  const float* x = exposures.values.data();
  for (std::size_t i = 0; i < exposures.row_count; ++i, x += k_count) {
    // Each row's weight enters once, through weighted_row, so entry (a, b) gains x_a * w * x_b.
    const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
    for (std::size_t a = 0; a < k_count; ++a) weighted_row[a] = static_cast<double>(x[a]) * w;
    for (std::size_t a = 0; a < k_count; ++a) {
      double* gram_row = gram.data() + a * k_count;
      const double xa_w = weighted_row[a];
      // Only b <= a is filled; the upper triangle stays 0 for cholesky_in_place.
      for (std::size_t b = 0; b <= a; ++b) gram_row[b] += xa_w * static_cast<double>(x[b]);
    }
  }
  // Example: with rows (1, 0) and (0, 1), unit weights and lambda 0.1, the matrix becomes
  // diag(1.1, 1.1).
  for (std::size_t a = 0; a < k_count; ++a) gram[a * k_count + a] += static_cast<double>(lambda);
  return gram;
}

// Replaces the lower triangle of the k x k `matrix` by its Cholesky factor,
// row by row; the upper triangle ends up zero. Throws on a pivot at or below
// kSingularPivot.
void cholesky_in_place(std::vector<double>& matrix, std::size_t k_count) {
  double* l = matrix.data();
  for (std::size_t j = 0; j < k_count; ++j) {
    for (std::size_t c = 0; c <= j; ++c) {
      double s = l[j * k_count + c];
      // s becomes A(j, c) minus the sum over m < c of L(j, m) * L(c, m). It reads only entries of
      // rows j and c that were already replaced by the factor.
      for (std::size_t m = 0; m < c; ++m) s -= l[j * k_count + m] * l[c * k_count + m];
      if (c == j) {
        // A negative s means the matrix is not positive definite, and it is rejected here too.
        if (s <= kSingularPivot) {
          throw EngineError::contract_violation(
              "factor exposure Gram matrix is singular; increase factor_neutralization_lambda");
        }
        l[j * k_count + j] = std::sqrt(s);
      } else {
        // Row c comes before row j, so its diagonal entry is already final.
        l[j * k_count + c] = s / l[c * k_count + c];
      }
    }
    // Clears the upper part of the row, which holds input data as this function receives it.
    for (std::size_t c = j + 1; c < k_count; ++c) l[j * k_count + c] = 0.0;
  }
}

}  // namespace

FactorProjector::FactorProjector(const FactorExposureMatrix& exposures, std::optional<std::span<const float>> weights,
                                 float lambda)
    : exposures_(&exposures), weights_(weights) {
  // The weight length is checked before the exposure shape, so a weight mismatch is reported
  // first.
  if (weights_ && weights_->size() != exposures.row_count) {
    throw EngineError::contract_violation("sample_weight length must match factor_exposures row_count");
  }
  require_exposure_shape(exposures);
  // The Gram matrix is built into the member and then replaced by its factor, so no second k x k
  // buffer is kept.
  cholesky_factor_ = regularised_gram(exposures, weights_, lambda);
  cholesky_in_place(cholesky_factor_, exposures.factor_count);
}

std::vector<double> FactorProjector::solve_cholesky(std::span<const double> rhs) const {
  const std::size_t k_count = factor_count();
  if (rhs.size() != k_count) {
    throw EngineError::contract_violation("factor projection rhs length must match factor count");
  }
  const double* l = cholesky_factor_.data();
  std::vector<double> z(k_count);
  // Forward substitution solves L z = rhs, row by row from the top.
  for (std::size_t i = 0; i < k_count; ++i) {
    double s = rhs[i];
    for (std::size_t j = 0; j < i; ++j) s -= l[i * k_count + j] * z[j];
    z[i] = s / l[i * k_count + i];
  }
  std::vector<double> beta(k_count);
  // Back substitution solves L^T beta = z. L^T(i, j) is read as l[j * k + i]. The i-- > 0 form
  // counts k-1 down to 0 without unsigned wrap.
  for (std::size_t i = k_count; i-- > 0;) {
    double s = z[i];
    for (std::size_t j = i + 1; j < k_count; ++j) s -= l[j * k_count + i] * beta[j];
    beta[i] = s / l[i * k_count + i];
  }
  return beta;
}

template <typename ValueAt>
std::vector<double> FactorProjector::weighted_cross_products(ValueAt&& value) const {
  const std::size_t n = row_count();
  const std::size_t k_count = factor_count();
  std::vector<double> rhs(k_count, 0.0);
  const float* x = exposures_->values.data();
  if (weights_) {
    const std::span<const float> w = *weights_;
    for (std::size_t i = 0; i < n; ++i, x += k_count) {
      const double wi = static_cast<double>(w[i]);
      const double yi = static_cast<double>(value(i));
      // x is multiplied by w before y, the same grouping regularised_gram uses for its weighted
      // rows.
      for (std::size_t k = 0; k < k_count; ++k) rhs[k] += (static_cast<double>(x[k]) * wi) * yi;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i, x += k_count) {
      const double yi = static_cast<double>(value(i));
      for (std::size_t k = 0; k < k_count; ++k) rhs[k] += static_cast<double>(x[k]) * yi;
    }
  }
  return rhs;
}

template <typename ValueAt, typename Store>
void FactorProjector::write_residuals(std::span<const double> beta, ValueAt&& value, Store&& store,
                                      const char* non_finite) const {
  const std::size_t n = row_count();
  const std::size_t k_count = factor_count();
  auto residual = [&](std::size_t i) {
    const float* x = exposures_->values.data() + i * k_count;
    double predicted = 0.0;
    for (std::size_t k = 0; k < k_count; ++k) predicted += static_cast<double>(x[k]) * beta[k];
    // The residual is computed in double and rounded to float only at the end.
    return static_cast<float>(static_cast<double>(value(i)) - predicted);
  };
  // A first pass only checks. Residuals are recomputed when stored, so nothing is written unless
  // every row is finite.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(residual(i))) throw EngineError::contract_violation(non_finite);
  }
  for (std::size_t i = 0; i < n; ++i) store(i, residual(i));
}

void FactorProjector::project_gradient_pairs_in_place(std::span<GradientPair> pairs) const {
  if (pairs.size() != row_count()) {
    throw EngineError::contract_violation("gradient length must match factor_exposures row_count");
  }
  // Only gradients are projected; the rest of each pair is left as it was.
  auto gradient = [&](std::size_t i) { return pairs[i].gradient; };
  const std::vector<double> beta = solve_cholesky(weighted_cross_products(gradient));
  write_residuals(
      beta, gradient, [&](std::size_t i, float v) { pairs[i].gradient = v; }, "projected gradient must be finite");
}

void FactorProjector::residualize_values_in_place(std::span<float> values) const {
  if (values.size() != row_count()) {
    throw EngineError::contract_violation("value length must match factor_exposures row_count");
  }
  auto value = [&](std::size_t i) { return values[i]; };
  // Example: one factor of all ones, no weights and lambda 0 with values 1 and 3 give a Gram of 2
  // and rhs 4, so beta is 2, the mean, and the values become -1 and 1.
  const std::vector<double> beta = solve_cholesky(weighted_cross_products(value));
  write_residuals(
      beta, value, [&](std::size_t i, float v) { values[i] = v; }, "residualized value must be finite");
}

void apply_pre_target_neutralization(TrainingDataset& dataset, float lambda) {
  if (!dataset.factor_exposures) {
    throw EngineError::contract_violation("factor_exposures are required when neutralization is active");
  }
  std::optional<std::span<const float>> weights;
  // Without sample weights every row counts with weight 1.
  if (dataset.sample_weights) weights = std::span<const float>(*dataset.sample_weights);
  const FactorProjector projector(*dataset.factor_exposures, weights, lambda);
  // The dataset's targets are replaced by their residuals.
  projector.residualize_values_in_place(dataset.targets);
}

}  // namespace quorlane
