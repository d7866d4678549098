// SHAP values of one single-output model: the preparation every model gets
// and the choice of algorithm.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "model/trained_model.h"
#include "shap/binning_context.h"
#include "shap/tree_shap.h"

namespace quorlane {

// The number of distinct split features of a model's stumps.
std::size_t distinct_split_feature_count(const TrainedModel& model);

// In this order: the row check; with a context, its length check; when a
// weight differs from 1 by more than FLT_EPSILON, the result for the
// rescaled copy; under a LinearRank context, the result for the quantised
// rows under Prebinned, with linear sides on the raw rows; then exact
// Shapley values while their counted cost stays within budget (at most 25
// distinct split features and about four times TreeSHAP's cost, see
// path_choice.h), TreeSHAP otherwise. Both check every row for additivity.
ShapExplanationBatch explain_rows_from_model(const TrainedModel& model, std::span<const std::vector<float>> rows,
                                             const BinningContext* context);

}  // namespace quorlane
