// The _quorlane extension module: its definition and what the module body adds.
//
// PyInit__quorlane only hands the interpreter the module definition
// (multi-phase initialisation: empty documentation, no per-module state, no
// method table, one execution slot). The execution slot adds the classes of
// kClasses, then the functions of kFunctions, in table order, each appended to
// __all__; the first failure stops the import with that exception.
//
// How to add things:
//
// - A function: in its own file under src/python/module/, declare a static
//   py::Signature (parameter names; defaults as the text signature prints
//   them), write the entry point
//       PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//         return py::guarded([&] {
//           py::BoundArgs a(kSignature, args, nargs, kwnames);
//           auto bytes = a.required(0, py::to_bytes);
//           auto rows = a.required(1, py::to_list<py::to_list<py::to_f32>>);
//           ...call the library...
//           return py::py_list(result, py::py_float).release();
//         });
//       }
//   expose `PyMethodDef* fn_def()` returning a static py::fastcall_def(kSignature, fn)
//   (py::noargs_def for a function without parameters), and add {fn_def} to
//   kFunctions at its place in the fixed order.
// - A class: a record struct, a static py::ClassDef<Record> with its getters,
//   methods (py::fastcall_def with a Signature of Form::Method) and tp_new
//   (nullptr when Python cannot construct it), a `PyTypeObject* x_type()`
//   returning def.type(), and {"Name", x_type} in kClasses at its place.
//   Methods read the record through ClassDef<Record>::shared(self) and change
//   it through ClassDef<Record>::exclusive(self).
// - Errors: EngineError, PredictorError, ShapError and CoreError may simply escape the
//   body; py::guarded translates them (python/binding/errors.h). Where an entry
//   point raises an error differently, catch it and `throw py::PyError(type, text)`
//   (or `throw py::engine_error_to_pyerr(e)`); after a failed C API call that
//   set the Python error, `throw py::PythonErrorAlreadySet{}`.
// - Results: python/binding/to_python.h (py_float, py_list, py_optional,
//   py_tuple, ...); NumPy arrays: python/binding/numpy_bridge.h.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/registration.h"
#include "python/module/joint_predictor_handle.h"
#include "python/module/joint_train_function.h"
#include "python/module/predict_batch_functions.h"
#include "python/module/predictor_handle.h"
#include "python/module/results.h"
#include "python/module/runtime_info.h"
#include "python/module/shap_functions.h"
#include "python/module/train_functions.h"

namespace quorlane::module {
namespace {

// Classes, in the order they are added.
const py::ClassEntry kClasses[] = {
    {"NativeRuntimeInfo", runtime_info_type},
    {"NativePredictorHandle", predictor_handle_type},
    {"JointPredictorHandle", joint_predictor_handle_type},
    {"NativeContinuousBinningMetadata", continuous_binning_metadata_type},
    {"NativeTrainingSummary", training_summary_type},
    {"NativeTrainingResult", training_result_type},
    {"NativeIterationDiagnostics", iteration_diagnostics_type},
};

// Functions, in the order they are added.
const py::FunctionEntry kFunctions[] = {
    {native_runtime_info_def},
    {predictor_predict_batch_def},
    {predictor_predict_batch_dense_def},
    {predictor_predict_batch_canonical_def},
    {predictor_predict_batch_canonical_dense_def},
    {shap_explain_rows_def},
    {shap_explain_rows_dense_def},
    {shap_explain_interactions_def},
    {shap_explain_interactions_dense_def},
    {shap_explain_interactions_with_binning_def},
    {shap_explain_interactions_dense_with_binning_def},
    {shap_global_importance_def},
    {shap_global_importance_dense_def},
    {shap_explain_rows_with_binning_def},
    {shap_explain_rows_dense_with_binning_def},
    {shap_global_importance_with_binning_def},
    {shap_global_importance_dense_with_binning_def},
    {shap_explain_rows_multi_def},
    {shap_explain_rows_dense_multi_def},
    {shap_explain_interactions_multi_def},
    {shap_explain_interactions_dense_multi_def},
    {shap_explain_rows_with_binning_multi_def},
    {shap_explain_rows_dense_with_binning_multi_def},
    {shap_explain_interactions_with_binning_multi_def},
    {shap_explain_interactions_dense_with_binning_multi_def},
    {train_regression_artifact_def},
    {train_regression_artifact_dense_def},
    {train_regression_artifact_with_summary_def},
    {train_regression_artifact_dense_with_summary_def},
    {train_regression_artifact_dense_with_summary_bytes_def},
    {train_joint_multi_label_ranker_def},
};

int exec_module(PyObject* module) {
  return py::guarded_status([&] {
    if (!PyModule_Check(module)) py::raise_cast_error(module, "PyModule");
    py::register_classes_and_functions(module, kClasses, kFunctions);
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_quorlane",  // m_name
    "",           // m_doc
    0,            // m_size
    nullptr,      // m_methods
    kSlots,       // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

}  // namespace
}  // namespace quorlane::module

PyMODINIT_FUNC PyInit__quorlane() { return PyModuleDef_Init(&quorlane::module::kModuleDef); }
