// The linear-leaf terms of one row's SHAP values.
//
// The path algorithms treat a linear side as its value at the model's
// feature baseline. The remainder, coefficient * (x - baseline), belongs to
// the feature the coefficient multiplies; it is added for the sides the row
// actually takes.
//
// Training fits and evaluates linear sides on raw feature values, and the
// baseline is the mean of those values. Under a linear-rank context the
// split tests read the row's bin numbers instead, so the walk takes two
// rows: the one its split tests read and the raw one its linear sides read.
#pragma once

#include <span>

#include "model/trained_model.h"
#include "shap/binning_context.h"
#include "shap/stump_forest.h"

namespace quorlane {

// For every tree in ascending tree index, along the path of `row` (a split
// feature beyond the row reads NaN, which takes the default side), every
// linear side taken adds coefficient[i] * (x_j - b_j) to phi[j] in f64 for
// the pairs up to the shorter of its two vectors, j = feature_indices[i],
// x_j read from `raw_row`: pairs with j beyond phi are skipped, x_j is 0
// beyond the raw row and b_j 0 beyond the baseline (an absent baseline is
// empty). Weights are not applied.
void distribute_linear_terms_for_row(const StumpForest& forest, std::span<const float> row,
                                     std::span<const float> raw_row, std::span<const float> baseline,
                                     const BinningContext* context, std::span<double> phi);

// The same where the split tests read the raw row itself.
inline void distribute_linear_terms_for_row(const StumpForest& forest, std::span<const float> row,
                                            std::span<const float> baseline, const BinningContext* context,
                                            std::span<double> phi) {
  distribute_linear_terms_for_row(forest, row, row, baseline, context, phi);
}

// The same for a model, with its stumps linked for this one call.
void distribute_linear_terms_for_row(const TrainedModel& model, std::span<const float> row,
                                     std::span<const float> baseline, const BinningContext* context,
                                     std::span<double> phi);

// A side's value at the baseline in f64: a constant, or a linear side's
// intercept plus baseline[index] * coefficient for each pair (up to the
// shorter vector) whose index lies inside the baseline, added in pair order.
double side_value_at_baseline(const LeafValue& side, std::span<const float> baseline) noexcept;

// The model's feature baseline, or an empty span without one.
inline std::span<const float> baseline_of(const TrainedModel& model) noexcept {
  return model.feature_baseline ? std::span<const float>(*model.feature_baseline) : std::span<const float>();
}

}  // namespace quorlane
