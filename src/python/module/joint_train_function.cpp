/*
 * Exposes the joint multi-output trainer to Python as train_joint_multi_label_ranker. The fastcall
 * entry point binds its arguments against a signature built on first use, converts them into
 * TrainingArguments, runs train_joint_multi_output and packs the result into a 4-tuple. One static
 * parameter table drives the signature, the documented defaults and the conversion, so positional
 * indexes agree across all three. JointTrainingError becomes a ValueError; every other failure is
 * left to guarded_training_call.
 */
#include "python/module/joint_train_function.h"

#include <string>
#include <vector>

#include "core/out_of_memory.h"
#include "engine/joint/error.h"
#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/errors.h"
#include "python/binding/to_python.h"
#include "python/module/predict_common.h"
#include "python/module/training_call.h"
#include "python/module/training_parameters.h"
#include "training/joint_training.h"

namespace quorlane::module {
namespace {

// What the documentation says before the defaults.
constexpr const char* kDescription =
    "Train a joint multi-output model that shares one tree structure per round across K outputs.\n"
    "\n"
    "The dense values are pre-binned with the training binning; the first output's targets serve as a\n"
    "throw-away target there, since binning does not depend on the target.\n"
    "\n"
    "Returns (artifact_bytes, baselines, feature_count, rounds_completed): the artifact carries the\n"
    "MultiOutputLeafValues section, and its bytes, the per-output baselines and the feature count are the\n"
    "arguments of the JointPredictorHandle constructor.\n"
    "\n"
    "Required: x_values, row_count, feature_count, targets_per_output (one target list per output), n_outputs,\n"
    "per_output_objective_names (\"squared_error\", \"quantile\", \"poisson\", \"gamma\", \"tweedie\", and with\n"
    "group_id \"queryrmse\", \"rank:pairwise\", \"rank:ndcg\", \"rank:xendcg\"), group_id (None, or one id per row),\n"
    "n_estimators, learning_rate, seed, max_depth (trees are at most 20 levels deep, as in the single-output\n"
    "functions), min_data_in_leaf, lambda_l2, max_bin (at most 255).\n"
    "\n";

// joint_parameters() runs once, on the first call; the same vector then feeds signature_params,
// documented_defaults and convert_training_arguments, so a parameter's position means the same
// thing in each.
const std::vector<FunctionParameter>& parameters() {
  static const std::vector<FunctionParameter> list = joint_parameters();
  return list;
}

// The 44 parameters of the table's joint column, in its order: the first 14
// required (group_id may be None), the numbers' defaults as written, every
// other default printed as "...". The documentation's default lines wrap at
// 110 characters.
const py::Signature& signature() {
  // Kept static because only doc.c_str() is handed to the Signature below, and that pointer must
  // stay valid for the life of the process.
  static const std::string doc =
      std::string(kDescription) + "Defaults (None: absent):\n" + documented_defaults(parameters(), true, 110);
  // Function-local statics initialise in declaration order, so doc exists before sig takes its
  // c_str().
  static const py::Signature sig("train_joint_multi_label_ranker", signature_params(parameters()), doc.c_str());
  return sig;
}

PyObject* train_joint_multi_label_ranker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_training_call([&] {
    // Binding comes first, so a wrong argument count or an unknown keyword is refused before any
    // value is converted.
    py::BoundArgs bound(signature(), args, nargs, kwnames);
    // Only the argument conversion runs under naming_failed_allocations; the trainer call below
    // runs outside it.
    TrainingArguments t = naming_failed_allocations(
        joint_arguments_shortage_text, [&] { return convert_training_arguments(bound, parameters()); });
    // The joint trainer's refusals are ValueErrors carrying their text.
    JointTrainingResult result;
    // result is default-constructed above and assigned here; py::value_error throws, so the tuple
    // is never built from a default result.
    try {
      result = train_joint_multi_output(t);
    } catch (const JointTrainingError& error) {
      py::value_error(error.what());
    }
    // The order is artifact bytes, per-output baselines as Python floats, feature count, rounds
    // completed; the first three are the JointPredictorHandle constructor's arguments.
    return py::py_tuple(py::py_bytes(result.artifact_bytes), float_list(result.baselines),
                        py::py_int(result.feature_count), py::py_int(result.rounds_completed))
        .release();
  });
}

}  // namespace

// The PyMethodDef is static because the module keeps its address; the first call also builds the
// signature and its documentation.
PyMethodDef* train_joint_multi_label_ranker_def() {
  static PyMethodDef def = py::fastcall_def(signature(), train_joint_multi_label_ranker);
  return &def;
}

}  // namespace quorlane::module
