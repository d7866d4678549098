// The morph_config dictionary of the training functions, read into the
// adaptive learning-rate settings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/train_params.h"
#include "python/binding/py_ref.h"
#include "training/training_arguments.h"

namespace quorlane::module {

// Reads the known keys of a dict in a fixed order (unknown keys ignored); a
// missing key keeps its default (morph_rate 0.1, evolution_pressure 0.2,
// morph_warmup_iters 5, info_score_weight 0.3, depth_penalty_base 0.9,
// balance_penalty True, lr_schedule "constant", lr_warmup_frac 0.1 with
// "warmup_cosine" only). A value of the wrong type raises its conversion's
// own exception (TypeError, OverflowError) unchanged. Throws
// PythonErrorAlreadySet or PyError.
MorphConfig parse_morph_config_from_pydict(PyObject* morph_config);

// The reader a training call runs at its place in the parse order; it holds
// the dictionary until the reader is dropped.
MorphConfigReader morph_config_reader(py::PyRef morph_config);

}  // namespace quorlane::module
