// JointPredictorHandle: one loaded joint multi-output model that Python
// scores flat batches of binned rows against, K values per row.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "predictor/joint_predictor.h"
#include "python/binding/native_class.h"

namespace quorlane::module {

struct JointPredictorHandleRecord {
  JointPredictor predictor;
  std::size_t feature_count = 0;  // row length of predict_dense; not checked against the model
};

py::ClassDef<JointPredictorHandleRecord>& joint_predictor_handle_class();
PyTypeObject* joint_predictor_handle_type();

}  // namespace quorlane::module
