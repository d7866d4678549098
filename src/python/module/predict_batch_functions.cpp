/*
 * Four module functions that score a batch against artifact bytes, loading a new Predictor on
 * every call. predict_rows takes a list of rows and predict_dense takes one flat list plus
 * row_count and feature_count. The Strict template flag sends the load through the canonical
 * strict check. Thin wrappers bind each template to its own signature, and the *_def functions
 * hand out static PyMethodDefs. Each call runs inside guarded_scoring_call, with the
 * ScoringShortage shape set to the row count and one output after conversion and before loading.
 */
#include "python/module/predict_batch_functions.h"

#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/module/predict_common.h"
#include "python/module/scoring_call.h"

namespace quorlane::module {
namespace {

// These namespace-scope signatures serve both the argument binding and the PyMethodDef, so the two
// share one parameter list.
const py::Signature kBatch("predictor_predict_batch", {{"artifact_bytes"}, {"rows"}});
const py::Signature kBatchDense("predictor_predict_batch_dense",
                                {{"artifact_bytes"}, {"values"}, {"row_count"}, {"feature_count"}});
const py::Signature kCanonical("predictor_predict_batch_canonical", {{"artifact_bytes"}, {"rows"}});
const py::Signature kCanonicalDense("predictor_predict_batch_canonical_dense",
                                    {{"artifact_bytes"}, {"values"}, {"row_count"}, {"feature_count"}});

// Every argument is converted before the artifact is looked at.
template <bool Strict>
PyObject* predict_rows(const py::Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // "predictions" and kScoreInBatches are passed unchanged to guarded_scoring_call.
  return guarded_scoring_call({"predictions", kScoreInBatches}, [&](ScoringShortage& shortage) {
    py::BoundArgs a(signature, args, nargs, kwnames);
    const auto artifact = a.required(0, py::to_bytes);
    // A list of lists: every inner element is converted with to_f32, so the rows may differ in
    // length at this point.
    const auto rows = a.required(1, py::to_list<py::to_list<py::to_f32>>);
    shortage.set_shape(rows.size(), 1, "output", "outputs");
    // Only with Strict = true does the loader run the strict check before loading.
    const Predictor predictor = load_predictor_from_artifact_impl(artifact, Strict);
    return float_list(predictor.predict_batch(rows)).release();
  });
}

template <bool Strict>
PyObject* predict_dense(const py::Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_scoring_call({"predictions", kScoreInBatches}, [&](ScoringShortage& shortage) {
    py::BoundArgs a(signature, args, nargs, kwnames);
    const auto artifact = a.required(0, py::to_bytes);
    const auto values = a.required(1, py::to_list<py::to_f32>);
    // row_count and feature_count are not compared with values.size() here; all three go straight
    // to predict_batch_dense.
    const auto row_count = a.required(2, py::to_usize);
    const auto feature_count = a.required(3, py::to_usize);
    shortage.set_shape(row_count, 1, "output", "outputs");
    const Predictor predictor = load_predictor_from_artifact_impl(artifact, Strict);
    return float_list(predictor.predict_batch_dense(values, row_count, feature_count)).release();
  });
}

// batch and canonical differ only in the Strict flag and the signature they bind.
PyObject* batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return predict_rows<false>(kBatch, args, nargs, kwnames);
}
PyObject* batch_dense(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return predict_dense<false>(kBatchDense, args, nargs, kwnames);
}
PyObject* canonical(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return predict_rows<true>(kCanonical, args, nargs, kwnames);
}
PyObject* canonical_dense(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return predict_dense<true>(kCanonicalDense, args, nargs, kwnames);
}

}  // namespace

// The PyMethodDefs are static so the addresses handed to the module stay valid.
PyMethodDef* predictor_predict_batch_def() {
  static PyMethodDef def = py::fastcall_def(kBatch, batch);
  return &def;
}
PyMethodDef* predictor_predict_batch_dense_def() {
  static PyMethodDef def = py::fastcall_def(kBatchDense, batch_dense);
  return &def;
}
PyMethodDef* predictor_predict_batch_canonical_def() {
  static PyMethodDef def = py::fastcall_def(kCanonical, canonical);
  return &def;
}
PyMethodDef* predictor_predict_batch_canonical_dense_def() {
  static PyMethodDef def = py::fastcall_def(kCanonicalDense, canonical_dense);
  return &def;
}

}  // namespace quorlane::module
