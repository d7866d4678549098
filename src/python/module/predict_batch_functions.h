// The four module functions that score one batch against artifact bytes
// without keeping a handle: predictor_predict_batch, _dense, _canonical and
// _canonical_dense. The canonical forms load only strict dual-section
// artifacts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorlane::module {

PyMethodDef* predictor_predict_batch_def();
PyMethodDef* predictor_predict_batch_dense_def();
PyMethodDef* predictor_predict_batch_canonical_def();
PyMethodDef* predictor_predict_batch_canonical_dense_def();

}  // namespace quorlane::module
