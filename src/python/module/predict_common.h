// Pieces shared by the prediction handle and the batch-prediction functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <vector>

#include "core/artifact/byte_io.h"
#include "predictor/predictor.h"
#include "python/binding/py_ref.h"

namespace quorlane::module {

// Loads a predictor. With `strict`, the bytes must first load as a
// single-output model in strict compatibility mode, else RuntimeError
// "canonical predictor path requires strict dual-section artifact: " followed
// by the loader's error text (and, for a multiclass artifact, how it loads);
// that model is dropped unused. Predictor errors escape as PredictorError.
Predictor load_predictor_from_artifact_impl(ByteSpan artifact_bytes, bool strict);

// A new list of Python floats holding exactly the f32 values.
py::PyRef float_list(const std::vector<float>& values);

}  // namespace quorlane::module
