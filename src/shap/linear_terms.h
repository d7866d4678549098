// The linear-leaf terms of one row's SHAP values.
//
// A linear side adds to a row's score exactly what the predictor and
// training add: its f32 intercept, plus coefficient * x for each pair in
// pair order, each step an f32 product and an f32 sum, the whole then times
// the tree weight. A side whose coefficients are large and cancel (an
// ill-conditioned fit on a few rows) rounds far from the exact sum, so the
// explanation follows that arithmetic rather than an exact one.
//
// The path algorithms treat a linear side as its output at the model's
// feature baseline. The remainder, the side's output on the row minus its
// output at the baseline, is split over the features of its pairs: each
// feature gets the step its pair makes in the f32 running sum on the row,
// less the step it makes on the baseline, times the tree weight. The steps
// are differences of f32 values, exact in f64, so a side's terms add up to
// its output on the row minus its output at the baseline.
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

// What a linear side adds for `values`: intercept, then + coefficient[i] *
// values[feature_indices[i]] for the pairs up to the shorter vector, in f32,
// a pair whose index lies beyond `values` or whose value is NaN adding
// nothing; the sum times `weight` in f32.
float linear_side_output(const LinearLeaf& leaf, std::span<const float> values, float weight) noexcept;

// The output of one side of a stump at the baseline: a constant side's value
// as stored (scale_model_by_tree_weight has folded the weight into it), a
// linear side's linear_side_output at the baseline with the stump's weight
// (an absent baseline is empty: the intercept times the weight).
double side_value_at_baseline(const TrainedStump& stump, const LeafValue& side,
                              std::span<const float> baseline) noexcept;

// What the side adds to a row's score: a constant side's value as stored, a
// linear side's linear_side_output on the raw row with the stump's weight.
float side_output(const TrainedStump& stump, const LeafValue& side, std::span<const float> raw_row) noexcept;

// For every tree in ascending tree index, along the path of `row` (a split
// feature beyond the row reads NaN, which takes the default side), every
// linear side taken adds its terms (above) to phi in f64, the running sums
// reading `raw_row` and `baseline` (an absent baseline is empty); a pair
// whose feature lies beyond phi adds to no value.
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

// The model's feature baseline, or an empty span without one.
inline std::span<const float> baseline_of(const TrainedModel& model) noexcept {
  return model.feature_baseline ? std::span<const float>(*model.feature_baseline) : std::span<const float>();
}

}  // namespace quorlane
