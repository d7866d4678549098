#include "python/module/train_functions.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/out_of_memory.h"
#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/to_python.h"
#include "python/module/results.h"
#include "python/module/train_docs.h"
#include "python/module/training_call.h"
#include "python/module/training_parameters.h"
#include "training/training_arguments.h"
#include "training/training_bodies.h"

namespace quorlane::module {
namespace {

// One training function: its parameters, its signature and the form its
// body runs. Both come from the parameter table, so the signature and the
// conversion order cannot drift apart.
struct TrainingFunction {
  std::vector<FunctionParameter> parameters;
  py::Signature signature;
  TrainingForm form;
};

std::uint8_t form_bit(TrainingForm form) {
  switch (form) {
    case TrainingForm::Rows: return kRows;
    case TrainingForm::Dense: return kDense;
    case TrainingForm::RowsWithSummary: return kRowsSummary;
    case TrainingForm::DenseWithSummary: return kDenseSummary;
    case TrainingForm::BytesWithSummary: return kBytesSummary;
  }
  return 0;
}

TrainingFunction training_function(TrainingForm form) {
  std::vector<FunctionParameter> parameters = single_output_parameters(form_bit(form));
  const std::string doc = training_function_doc(form, parameters);
  const std::string name(training_function_name(form));
  py::Signature signature(name.c_str(), signature_params(parameters), doc.c_str());
  return TrainingFunction{std::move(parameters), std::move(signature), form};
}

const TrainingFunction kRowsFunction = training_function(TrainingForm::Rows);
const TrainingFunction kDenseFunction = training_function(TrainingForm::Dense);
const TrainingFunction kRowsSummary = training_function(TrainingForm::RowsWithSummary);
const TrainingFunction kDenseSummary = training_function(TrainingForm::DenseWithSummary);
const TrainingFunction kBytesSummary = training_function(TrainingForm::BytesWithSummary);

// Binds the call to the signature, converts every parameter in signature
// order (a conversion error names the first bad parameter), then trains.
// The two short forms return the artifact bytes, the summary forms the
// NativeTrainingResult.
template <const TrainingFunction& kFunction>
PyObject* train_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_training_call([&]() -> PyObject* {
    py::BoundArgs bound(kFunction.signature, args, nargs, kwnames);
    TrainingArguments arguments = naming_failed_allocations(
        arguments_shortage_text, [&] { return convert_training_arguments(bound, kFunction.parameters); });
    if (kFunction.form == TrainingForm::Rows || kFunction.form == TrainingForm::Dense) {
      const std::vector<std::uint8_t> artifact = train_short_form(arguments, kFunction.form);
      return py::py_bytes(artifact).release();
    }
    return training_result_class().wrap(train_summary_form(arguments, kFunction.form)).release();
  });
}

template <const TrainingFunction& kFunction>
PyMethodDef* method_def() {
  static PyMethodDef def = py::fastcall_def(kFunction.signature, train_entry<kFunction>);
  return &def;
}

}  // namespace

PyMethodDef* train_regression_artifact_def() { return method_def<kRowsFunction>(); }
PyMethodDef* train_regression_artifact_dense_def() { return method_def<kDenseFunction>(); }
PyMethodDef* train_regression_artifact_with_summary_def() { return method_def<kRowsSummary>(); }
PyMethodDef* train_regression_artifact_dense_with_summary_def() { return method_def<kDenseSummary>(); }
PyMethodDef* train_regression_artifact_dense_with_summary_bytes_def() { return method_def<kBytesSummary>(); }

}  // namespace quorlane::module
