// Python values of SHAP results, built in one pass: every list is created
// at its final size and filled with new floats in place, never grown or
// converted through the generic sequence protocol. An interaction result of
// 1,000 rows at 100 features is ten million floats.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <vector>

#include "python/binding/py_ref.h"
#include "shap/importance.h"
#include "shap/interactions.h"
#include "shap/tree_shap.h"

namespace quorlane::module {

// (expected value, [[value per feature] per row])
py::PyRef shap_rows_result(const ShapExplanationBatch& batch);
// (expected value, [[[value per feature] per feature] per row])
py::PyRef shap_interactions_result(const ShapInteractionBatch& batch);
// ([expected value per output], [values per output]), each output's values
// shaped as in the one-output results.
py::PyRef shap_rows_per_output_result(const std::vector<ShapExplanationBatch>& batches);
py::PyRef shap_interactions_per_output_result(const std::vector<ShapInteractionBatch>& batches);
// [(feature name, importance)] in the given order.
py::PyRef shap_importance_result(const std::vector<FeatureImportance>& importances);

}  // namespace quorlane::module
