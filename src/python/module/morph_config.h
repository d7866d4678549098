// The morph_config dictionary of the training functions, read into the
// adaptive learning-rate settings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/train_params.h"
#include "python/binding/py_ref.h"
#include "training/training_arguments.h"

namespace quorlane::module {

// Reads the known keys of a dict in the order of QUORLANE_MORPH_CONFIG_KEYS,
// then lr_schedule and lr_warmup_frac (unknown keys ignored); a missing key
// keeps its default (morph_config_defaults; lr_schedule "constant",
// lr_warmup_frac with "warmup_cosine" only). A value of the wrong type raises
// its conversion's own exception (TypeError, OverflowError) unchanged.
// Throws PythonErrorAlreadySet or PyError.
MorphConfig parse_morph_config_from_pydict(PyObject* morph_config);

// The reader a training call runs at its place in the parse order; it holds
// the dictionary until the reader is dropped.
MorphConfigReader morph_config_reader(py::PyRef morph_config);

}  // namespace quorlane::module
