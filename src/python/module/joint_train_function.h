// train_joint_multi_label_ranker: trains one shared tree structure per round
// for K outputs on one dense matrix and returns (artifact bytes, baselines,
// feature_count, rounds_completed).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorlane::module {

PyMethodDef* train_joint_multi_label_ranker_def();

}  // namespace quorlane::module
