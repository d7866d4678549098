// The five Python training functions: exact signatures, argument conversion
// in parameter order, and the bodies behind them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorlane::module {

PyMethodDef* train_regression_artifact_def();
PyMethodDef* train_regression_artifact_dense_def();
PyMethodDef* train_regression_artifact_with_summary_def();
PyMethodDef* train_regression_artifact_dense_with_summary_def();
PyMethodDef* train_regression_artifact_dense_with_summary_bytes_def();

}  // namespace quorlane::module
