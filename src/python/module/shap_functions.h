// The twenty SHAP functions: SHAP values, interaction values and global
// importance of rows for a model given as artifact bytes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorlane::module {

// Each returns the address of a static PyMethodDef, the same one on every call, for the module's
// method table.
PyMethodDef* shap_explain_rows_def();
PyMethodDef* shap_explain_rows_dense_def();
PyMethodDef* shap_explain_interactions_def();
PyMethodDef* shap_explain_interactions_dense_def();
// The _with_binning forms add binning_kind and five optional arguments that default to None.
PyMethodDef* shap_explain_interactions_with_binning_def();
PyMethodDef* shap_explain_interactions_dense_with_binning_def();
// Global importance has four forms and no _multi variant.
PyMethodDef* shap_global_importance_def();
PyMethodDef* shap_global_importance_dense_def();
PyMethodDef* shap_explain_rows_with_binning_def();
PyMethodDef* shap_explain_rows_dense_with_binning_def();
PyMethodDef* shap_global_importance_with_binning_def();
PyMethodDef* shap_global_importance_dense_with_binning_def();
// The _multi forms return one result per output model instead of the single output.
PyMethodDef* shap_explain_rows_multi_def();
PyMethodDef* shap_explain_rows_dense_multi_def();
PyMethodDef* shap_explain_interactions_multi_def();
PyMethodDef* shap_explain_interactions_dense_multi_def();
PyMethodDef* shap_explain_rows_with_binning_multi_def();
PyMethodDef* shap_explain_rows_dense_with_binning_multi_def();
PyMethodDef* shap_explain_interactions_with_binning_multi_def();
PyMethodDef* shap_explain_interactions_dense_with_binning_multi_def();

}  // namespace quorlane::module
