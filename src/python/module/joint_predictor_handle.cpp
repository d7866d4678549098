/*
 * Defines the Python class _quorlane.JointPredictorHandle over a JointPredictorHandleRecord, which
 * pairs a JointPredictor with a feature count. The constructor builds the predictor from artifact
 * bytes and baselines. predict_dense scores a flat value list cut into rows of feature_count
 * values. Both run inside guarded_scoring_call with a label for what is being produced. The class
 * object is built once, on the first call to joint_predictor_handle_class, with getters for
 * n_outputs and baselines.
 */
#include "python/module/joint_predictor_handle.h"

#include <string>
#include <utility>
#include <vector>

#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/to_python.h"
#include "python/module/predict_common.h"
#include "python/module/scoring_call.h"

namespace quorlane::module {
namespace {

using Form = py::Signature::Form;
using Handle = py::ClassDef<JointPredictorHandleRecord>;
constexpr const char* kClass = "JointPredictorHandle";

// The three arguments, in this order, are read by index 0, 1 and 2 through BoundArgs.
const py::Signature kConstructor(Form::Constructor, "", kClass, {{"artifact_bytes"}, {"baselines"}, {"feature_count"}},
                                 "K-output prediction handle for MultiLabelGBMRanker(training_mode=\"joint\"). "
                                 "In this module it scores the models that `train_joint_multi_label_ranker` "
                                 "returns, from their artifact bytes, baselines and feature count.");
const py::Signature kPredictDense(Form::Method, kClass, "predict_dense", {{"values"}});

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded_scoring_call({"model read from the artifact", kLoadWithMoreMemory}, [&](ScoringShortage&) {
    py::BoundArgs a(kConstructor, args, kwargs);
    const auto artifact = a.required(0, py::to_bytes);
    auto baselines = a.required(1, py::to_list<py::to_f32>);
    const auto feature_count = a.required(2, py::to_usize);
    // feature_count is not checked here, so zero is accepted at construction and refused only by
    // predict_dense.
    try {
      return joint_predictor_handle_class()
          .wrap(JointPredictorHandleRecord{JointPredictor::from_artifact_bytes(artifact, std::move(baselines)),
                                           feature_count})
          .release();
    } catch (const PredictorError& error) {
      // Every refusal of the joint predictor is a ValueError with its text.
      throw py::PyError(PyExc_ValueError, error.message());
    }
  });
}

PyObject* predict_dense(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_scoring_call({"predictions", kScoreInBatches}, [&](ScoringShortage& shortage) {
    py::BoundArgs a(kPredictDense, args, nargs, kwnames);
    const auto handle = Handle::shared(self);
    const auto values = a.required(0, py::to_list<py::to_f32>);
    const std::size_t feature_count = handle->feature_count;
    if (feature_count == 0) throw py::PyError(PyExc_ValueError, "feature_count must be > 0");
    // For example, 10 values with feature_count 5 are 2 rows, while 11 values raise ValueError.
    if (values.size() % feature_count != 0) {
      throw py::PyError(PyExc_ValueError, "values length " + std::to_string(values.size()) +
                                              " not divisible by feature_count " + std::to_string(feature_count));
    }
    // Gives the scoring guard the result's shape (rows by outputs) before the batch is scored.
    shortage.set_shape(values.size() / feature_count, handle->predictor.n_outputs(), "output", "outputs");
    return float_list(handle->predictor.predict_batch(values, feature_count)).release();
  });
}

}  // namespace

py::ClassDef<JointPredictorHandleRecord>& joint_predictor_handle_class() {
  // A function-local static, built on the first call and shared afterwards by the type accessor
  // below and by construct().
  static py::ClassDef<JointPredictorHandleRecord> def(
      "_quorlane.JointPredictorHandle", kConstructor.doc(),
      {{"n_outputs", [](const JointPredictorHandleRecord& r) { return py::py_int(r.predictor.n_outputs()); }},
       {"baselines", [](const JointPredictorHandleRecord& r) { return float_list(r.predictor.baselines()); }}},
      {py::fastcall_def(kPredictDense, predict_dense)}, construct);
  return def;
}

PyTypeObject* joint_predictor_handle_type() { return joint_predictor_handle_class().type(); }

}  // namespace quorlane::module
