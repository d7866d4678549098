// NativePredictorHandle: one loaded predictor that Python scores many batches
// against, with sixteen methods (rows, flat lists, NumPy arrays, f32 bytes,
// quantized raw values, threshold conversions and multi-class queries).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "predictor/predictor.h"
#include "python/binding/native_class.h"

namespace quorlane::module {

struct PredictorHandleRecord {
  Predictor predictor;
};

py::ClassDef<PredictorHandleRecord>& predictor_handle_class();
PyTypeObject* predictor_handle_type();

}  // namespace quorlane::module
