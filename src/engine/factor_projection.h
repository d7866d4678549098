// Factor neutralisation: the residual of a per-row vector after a weighted
// ridge regression on per-row factor exposures,
//   y - X (X^T W X + lambda I)^-1 X^T W y.
//
// Inputs and outputs are f32; every input value is widened to f64 before it
// enters a product or a sum, and the Gram matrix, its Cholesky factor and the
// solves are f64.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/dataset.h"
#include "core/gradient.h"

namespace quorlane {

// Borrows the exposures and the weights: it must not outlive them. Read-only
// after construction, so one projector may serve any number of projections.
class FactorProjector {
 public:
  // Factorises X^T W X + lambda I (W = 1 without weights). Throws
  // EngineError::contract_violation for weights that are not one per row
  // ("sample_weight length must match factor_exposures row_count") and for a
  // pivot at or below 1e-12 ("factor exposure Gram matrix is singular;
  // increase factor_neutralization_lambda"); EngineError::Core wrapping the
  // shape error for exposures whose values do not hold rows * factors.
  FactorProjector(const FactorExposureMatrix& exposures, std::optional<std::span<const float>> weights,
                  float lambda);

  // beta solving (X^T W X + lambda I) beta = rhs; rhs must hold factor_count
  // values ("factor projection rhs length must match factor count").
  std::vector<double> solve_cholesky(std::span<const double> rhs) const;

  // Replaces every gradient by its residual; hessians are never touched.
  // All-or-nothing: a non-finite residual throws "projected gradient must be
  // finite" and leaves every pair unchanged.
  void project_gradient_pairs_in_place(std::span<GradientPair> pairs) const;

  // Replaces every value by its residual; all-or-nothing like the above
  // ("residualized value must be finite").
  void residualize_values_in_place(std::span<float> values) const;

  std::size_t row_count() const noexcept { return exposures_->row_count; }
  std::size_t factor_count() const noexcept { return exposures_->factor_count; }
  // Lower-triangular L (row-major, factor_count^2) with L L^T = X^T W X + lambda I.
  const std::vector<double>& cholesky_factor() const noexcept { return cholesky_factor_; }

 private:
  // X^T W y for the vector read through value(i).
  template <typename ValueAt>
  std::vector<double> weighted_cross_products(ValueAt&& value) const;
  // Residuals y_i - x_i . beta: checked for finiteness in a first pass, then
  // written in a second, so a failure writes nothing and no n-sized buffer is
  // needed.
  template <typename ValueAt, typename Store>
  void write_residuals(std::span<const double> beta, ValueAt&& value, Store&& store, const char* non_finite) const;

  std::vector<double> cholesky_factor_;
  const FactorExposureMatrix* exposures_;
  std::optional<std::span<const float>> weights_;
};

// Residualises the training targets against the set's own exposures and
// sample weights. Throws "factor_exposures are required when neutralization is
// active" without exposures, and the projector's errors unchanged; on failure
// the targets are unchanged.
void apply_pre_target_neutralization(TrainingDataset& dataset, float lambda);

}  // namespace quorlane
