// Checks and small preparations that a fit runs around its boosting rounds:
// dataset/binned-matrix agreement, gradient validity, the neutralisation
// contracts, the pre-target copy, per-feature means, and the two data
// statistics of the automatic training policy.
//
// Every check throws EngineError and never changes its inputs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "core/gradient.h"
#include "core/train_params.h"

namespace quorlane {

// The dataset's optional sample weights as a borrowed view.
inline std::optional<std::span<const float>> dataset_weights(const TrainingDataset& dataset) {
  if (!dataset.sample_weights) return std::nullopt;
  return std::span<const float>(*dataset.sample_weights);
}

// validate_binned_matrix (its CoreError wrapped unchanged in
// EngineError::Core), then the row counts and the feature counts of the two
// must agree (contract violations, the dataset's value first).
void validate_training_alignment(const TrainingDataset& dataset, const BinnedMatrix& binned);

// The first NaN or infinite training target fails with "targets must be
// finite; row {} has {}" (a contract violation): left to an objective, it
// would surface as a non-finite start value or gradient naming no row. The
// fits check their targets with it before anything reads them, and so does
// the training driver before its pre-target neutralisation rewrites them.
void validate_targets_finite(std::span<const float> targets);

// "objective returned {} gradients for row_count {}" when the lengths differ.
void validate_gradient_pair_length(std::span<const GradientPair> pairs, std::size_t row_count);

// The length check, then every gradient finite and every hessian finite and
// > 0: "objective produced invalid gradient/hessian values".
void validate_gradient_pairs(std::span<const GradientPair> pairs, std::size_t row_count);

// A copy of the neutralisation settings when their kind acts on gradients
// (per-round gradient or split penalty); absent otherwise. A present result
// tells the loops to build a factor projector.
std::optional<NeutralizationConfig> gradient_neutralization_config(const TrainParams& params);

// Factor exposures must be present exactly when neutralisation is set, have
// the dataset's row count, and pre-target neutralisation needs a loop that
// supports it.
void validate_neutralization_fit_contract_for_support(const TrainParams& params, const TrainingDataset& dataset,
                                                      bool supports_pre_target);

// A warm start with any neutralisation kind needs the factor exposures again.
void validate_warm_start_neutralization_contract(const TrainParams& params, bool has_warm_start,
                                                 const TrainingDataset& dataset);

// With pre-target neutralisation: a deep copy of the dataset whose targets
// are replaced by their residuals against the factor exposures (weighted by
// the sample weights, ridge lambda of the settings). Absent for every other
// kind; the fit then trains on the caller's dataset. Neutralisation errors
// pass through unchanged and leave no copy behind.
std::optional<TrainingDataset> prepare_pre_target_training_dataset(const TrainParams& params,
                                                                   const TrainingDataset& dataset);

// Per-feature mean of the finite values of the first row_count * feature_count
// values (f64 sums, 0.0 for a feature without finite values). Absent when a
// count is 0 or there are fewer values than that (a shape-only matrix).
std::optional<std::vector<float>> compute_feature_means_from_matrix(std::span<const float> values,
                                                                    std::size_t feature_count,
                                                                    std::size_t row_count);

// Weighted population variance of the targets, in f32 and row order. Throws
// for empty targets, mismatched weights and a weight sum <= 0.
float target_variance(std::span<const float> targets, std::optional<std::span<const float>> weights);

// Share of the (feature, bin) slots with bins 0..max_bin that at least one
// row uses. Bins above max_bin (a missing bin placed beyond it) are skipped.
float binned_feature_density(const BinnedMatrix& binned);

}  // namespace quorlane
