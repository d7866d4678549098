// The four read-only result classes of a training call.
//
// Instances are made only by native code, which moves a finished record into
// a new object; Python cannot construct them. Every getter builds a new
// Python value from the stored record (a new bytes, list, dict or instance),
// so changing a returned value changes nothing stored.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/native_class.h"
#include "training/training_result.h"

namespace quorlane::module {

py::ClassDef<NativeIterationDiagnostics>& iteration_diagnostics_class();
py::ClassDef<NativeTrainingSummary>& training_summary_class();
py::ClassDef<NativeContinuousBinningMetadata>& continuous_binning_metadata_class();
py::ClassDef<NativeTrainingResult>& training_result_class();

PyTypeObject* iteration_diagnostics_type();
PyTypeObject* training_summary_type();
PyTypeObject* continuous_binning_metadata_type();
PyTypeObject* training_result_type();

}  // namespace quorlane::module
