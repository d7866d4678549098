/*
 * Implements the Python class NativePredictorHandle, which holds one Predictor and scores many
 * batches against it. Every method binds its arguments against a Signature and then borrows the
 * handle: shared for predictions and queries, exclusive for threshold conversions. Predictions and
 * conversions run inside guarded_scoring_call. Before a prediction allocates its result,
 * predictions_of records the result's shape so that an out-of-memory error can describe it. Inputs
 * come as row lists, flat lists, NumPy arrays or f32 bytes. The quantized paths bin raw values
 * with the predict-time quantizers and then pass both the bins and the raw values to
 * predict_batch_dense_quantized. The class definition is built once, as a function-local static,
 * in predictor_handle_class.
 */
#include "python/module/predictor_handle.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binning/binning_strategy.h"
#include "binning/predict_quantizers.h"
#include "core/artifact/byte_io.h"
#include "core/format.h"
#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/numpy_bridge.h"
#include "python/binding/to_python.h"
#include "python/module/predict_common.h"
#include "python/module/scoring_call.h"

namespace quorlane::module {
namespace {

using Form = py::Signature::Form;
using Handle = py::ClassDef<PredictorHandleRecord>;
constexpr const char* kClass = "NativePredictorHandle";

// The "True" here is the default text the signature shows; construct applies the same default
// itself through value_or.
const py::Signature kConstructor(Form::Constructor, "", kClass, {{"artifact_bytes"}, {"strict", "True"}});

const py::Signature kPredictBatch(Form::Method, kClass, "predict_batch", {{"rows"}});
const py::Signature kPredictDense(Form::Method, kClass, "predict_dense", {{"values"}, {"row_count"}, {"feature_count"}});
const py::Signature kPredictNumpy(Form::Method, kClass, "predict_numpy", {{"array"}},
                                  "Predict from a numpy array (zero-copy). Requires float thresholds converted.");
const py::Signature kPredictNumpyArray(
    Form::Method, kClass, "predict_numpy_array", {{"array"}},
    "Predict from a numpy array and return a numpy array, avoiding Python list materialization.");
const py::Signature kPredictFloatBytes(
    Form::Method, kClass, "predict_dense_float_bytes", {{"values_bytes"}, {"row_count"}, {"feature_count"}},
    "Predict from raw little-endian f32 bytes without building a Python list.\n"
    "Requires float thresholds: call convert_thresholds_to_float first.");
const py::Signature kQuantizedLinearBytes(
    Form::Method, kClass, "predict_dense_quantized_linear_bytes",
    {{"values_bytes"}, {"row_count"}, {"feature_count"}, {"feature_mins"}, {"feature_maxs"}},
    "Quantize raw f32 bytes to bins using linear scaling, then predict.\n"
    "Single-pass: fuses bytes\u2192f32 conversion with quantization (one allocation).");
const py::Signature kQuantizedLinear(
    Form::Method, kClass, "predict_dense_quantized_linear",
    {{"values"}, {"row_count"}, {"feature_count"}, {"feature_mins"}, {"feature_maxs"}, {"max_data_bin", "None"}},
    "Quantize raw float values to bins using linear scaling, then predict.\n"
    "Avoids the Python-side quantization loop (1.95B iterations for 2.5M\u00d7780).");
const py::Signature kConvertLinear(
    Form::Method, kClass, "convert_thresholds_to_float", {{"feature_mins"}, {"feature_maxs"}, {"max_data_bin"}},
    "Convert bin-index thresholds to float thresholds using per-feature min/max.\n"
    "After calling this, predict_dense works directly on raw floats \u2014 no quantization needed.\n"
    "`max_data_bin` is the maximum data bin index (e.g. 254 for 256 bins, 510 for 512 bins).");
const py::Signature kConvertQuantile(Form::Method, kClass, "convert_thresholds_to_float_quantile", {{"feature_cuts"}},
                                     "Convert bin-index thresholds to float thresholds using per-feature quantile cuts.");
const py::Signature kConvertPrebinned(Form::Method, kClass, "convert_thresholds_to_float_prebinned", {},
                                      "Convert bin-index thresholds to float thresholds for pre-binned integer data.");
const py::Signature kQuantizedLinearRank(
    Form::Method, kClass, "predict_dense_quantized_linear_rank",
    {{"values"},
     {"row_count"},
     {"feature_count"},
     {"feature_mins"},
     {"feature_maxs"},
     {"rank_flags"},
     {"feature_sorted_values"},
     {"max_data_bin", "None"}},
    "Quantize raw float values using selective rank (linear + rank fallback), then predict.");
const py::Signature kIsMulticlass(Form::Method, kClass, "is_multiclass", {});
const py::Signature kNumClasses(Form::Method, kClass, "num_classes", {});
const py::Signature kPredictMulticlass(Form::Method, kClass, "predict_multiclass", {{"rows"}},
                                       "Multi-class prediction returning flat Vec of length n_rows * K.");
const py::Signature kPredictDenseMulticlass(Form::Method, kClass, "predict_dense_multiclass",
                                            {{"values"}, {"row_count"}, {"feature_count"}},
                                            "Multi-class prediction from dense flat array.");
const py::Signature kPredictNumpyMulticlass(Form::Method, kClass, "predict_numpy_multiclass", {{"array"}},
                                            "Multi-class prediction from a numpy array (zero-copy).");

// to_rows and to_float_lists are the same converter under two names: one for rows of features, one
// for per-feature lists.
constexpr auto to_rows = py::to_list<py::to_list<py::to_f32>>;
constexpr auto to_floats = py::to_list<py::to_f32>;
constexpr auto to_float_lists = py::to_list<py::to_list<py::to_f32>>;
constexpr auto to_flags = py::to_list<py::to_bool>;

using py::value_error;

// The per-feature bounds of convert_thresholds_to_float. The binning metadata
// of a model trained on pre-binned input holds None for them, and its
// thresholds need no bounds: a None is refused with the conversion that fits.
std::vector<float> to_linear_bounds(PyObject* value) {
  // A failure on a value other than None is rethrown unchanged. A None keeps its original error
  // type and message, with a pointer to the conversion that fits appended.
  try {
    return to_floats(value);
  } catch (const py::PyError& error) {
    if (value != Py_None) throw;
    throw py::PyError(error.type(),
                      error.message() +
                          "; the binning metadata of a model trained on pre-binned (integer-valued) input has no "
                          "feature_mins/feature_maxs: its thresholds are bin numbers, and "
                          "convert_thresholds_to_float_prebinned() applies (after quantile binning, "
                          "convert_thresholds_to_float_quantile(feature_cuts))");
  }
}

// Both lists must match feature_count exactly, which is stricter than the quantizers' own "at
// least feature_count" rule.
void check_min_max_lists(std::size_t mins, std::size_t maxs, std::size_t feature_count) {
  if (mins != feature_count || maxs != feature_count) {
    value_error("feature_mins/feature_maxs length must match feature_count");
  }
}

// The quantizers read row_count * feature_count values in rows of
// feature_count; refuse what they cannot read before they run.
void check_quantizer_input(std::size_t available, std::size_t row_count, std::size_t feature_count) {
  // Tested before the product, since zero features would make any values length look long enough.
  if (feature_count == 0) value_error("feature_count must be greater than 0");
  // Two 64-bit counts cannot overflow 128 bits. Example: row_count 3 and feature_count 4 need 12
  // values, and a longer list is accepted with its tail ignored.
  const unsigned __int128 needed = static_cast<unsigned __int128>(row_count) * feature_count;
  if (needed > available) {
    value_error("values length " + std::to_string(available) + " is shorter than row_count * feature_count");
  }
}

// The byte input of the quantized method holds exactly row_count *
// feature_count f32 values. Bytes of another length are most often values
// of another width (read as f32, float64 bytes give twice as many values,
// all wrong), so each refusal of the length carries the float32 hint where
// the length fits one.
class QuantizerBytes {
 public:
  // expected_ is row_count * feature_count * 4 when that fits in 128 bits. Example: 2 rows of 3
  // features expect 24 bytes, and 48 bytes (the float64 size) reach float32_input_hint, whose text
  // is appended to every refusal.
  QuantizerBytes(std::size_t given, std::size_t row_count, std::size_t feature_count)
      : given_(given), feature_count_(feature_count) {
    // Two 64-bit counts times 4 can pass 128 bits; no bytes object is that long.
    const unsigned __int128 cells = static_cast<unsigned __int128>(row_count) * feature_count;
    representable_ = !__builtin_mul_overflow(cells, 4u, &expected_);
    if (representable_) hint_ = float32_input_hint(given, expected_);
  }

  // Tested before every other check of the method.
  void check_multiple_of_4() const {
    // When the expected length is not representable, hint_ stays empty and the message carries no
    // hint.
    if (given_ % 4 != 0) value_error("values_bytes length must be a multiple of 4 (f32)" + hint_);
  }

  void check_length() const {
    // Without this test, zero features and zero bytes would match an expected length of 0 and
    // pass.
    if (feature_count_ == 0) value_error("feature_count must be greater than 0");
    if (representable_ && expected_ == given_) return;
    // A byte count that cannot be represented is reported as shorter, because any real length
    // falls below it.
    const bool shorter = !representable_ || given_ < expected_;
    std::string message = "values_bytes length " + std::to_string(given_) +
                          (shorter ? " is shorter" : " is longer") + " than row_count * feature_count * 4";
    if (representable_) message += " = " + format_u128(expected_);
    value_error(message + hint_);
  }

 private:
  std::size_t given_;
  std::size_t feature_count_;
  unsigned __int128 expected_ = 0;
  bool representable_ = false;
  std::string hint_;
};

// What a threshold conversion could not allocate, and what to do.
constexpr ScoringShortage kConversionShortage{"converted thresholds", "free memory before converting them"};

// Every method binds its arguments first, then borrows the handle: shared
// for predictions, exclusive for the threshold conversions. `body` converts
// the arguments it needs and returns the new reference; a prediction's body
// also gives the shape of its predictions (predictions_of) for the text of a
// call that runs out of memory.
template <typename Body>
PyObject* reading(const py::Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, Body&& body) {
  // The handle is borrowed inside the guarded call and held until the body returns. The const cast
  // lets a prediction body call only the predictor's const methods.
  return guarded_scoring_call({"predictions", kScoreInBatches}, [&](ScoringShortage& shortage) -> PyObject* {
    py::BoundArgs a(signature, args, nargs, kwnames);
    const auto handle = Handle::shared(self);
    return body(static_cast<const Predictor&>(handle->predictor), a, shortage);
  });
}

template <typename Body>
PyObject* changing(const py::Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Body&& body) {
  // The body's result is discarded and the method returns None. The exclusive borrow is what lets
  // the body change the predictor's thresholds.
  return guarded_scoring_call(kConversionShortage,
                              [&](ScoringShortage&) -> PyObject* {
                                py::BoundArgs a(signature, args, nargs, kwnames);
                                const auto handle = Handle::exclusive(self);
                                body(handle->predictor, a);
                                return py::py_none().release();
                              });
}

// Records the shape of the predictions of `rows` rows: one score per row, or
// one probability per class of a multiclass model.
void predictions_of(ScoringShortage& shortage, const Predictor& predictor, std::size_t rows) noexcept {
  // A present num_classes means multiclass: rows * K probabilities, for example 10 rows of 3
  // classes give 30 values.
  if (const std::optional<std::size_t> classes = predictor.num_classes()) {
    shortage.set_shape(rows, *classes, "class", "classes");
  } else {
    shortage.set_shape(rows, 1, "output", "outputs");
  }
}

// The leading (values, row_count, feature_count) triple of the dense
// methods, converted in that order.
template <typename Values>
struct DenseArgs {
  Values values;
  std::size_t row_count;
  std::size_t feature_count;
};

// Positions 0, 1 and 2 are converted in that order, so an error in values is reported before one
// in either count.
template <auto convert_values>
auto dense_args(py::BoundArgs& a) {
  auto values = a.required(0, convert_values);
  const auto row_count = a.required(1, py::to_usize);
  const auto feature_count = a.required(2, py::to_usize);
  return DenseArgs<decltype(values)>{std::move(values), row_count, feature_count};
}

// The per-feature linear bounds that follow the triple.
struct LinearBounds {
  std::vector<float> mins;
  std::vector<float> maxs;
};

// Positions 3 and 4 use plain to_floats, so a None here gets no pre-binned guidance, unlike
// convert_thresholds_to_float.
LinearBounds linear_bounds(py::BoundArgs& a) {
  auto mins = a.required(3, to_floats);
  auto maxs = a.required(4, to_floats);
  return LinearBounds{std::move(mins), std::move(maxs)};
}

// Scores the quantizers' bins; linear sides read the raw values the bins
// came from, as in training.
PyObject* predict_bins(const Predictor& predictor, const std::vector<float>& bins, std::span<const float> raw,
                       std::size_t row_count, std::size_t feature_count) {
  // The predictor's output vector becomes a new Python list of floats.
  return float_list(predictor.predict_batch_dense_quantized(bins, raw, row_count, feature_count)).release();
}

// The array's own memory, no copy; C order only. A non-contiguous array of
// the wrong width (a column slice of a wider matrix) is told its width first:
// that is the mistake to mend, and a contiguous copy would not mend it.
py::Float32Matrix contiguous_array(const Predictor& predictor, py::BoundArgs& a) {
  // check_feature_count runs first, so a wrong width is reported ahead of the contiguity error; a
  // non-contiguous array of the right width still gets the contiguity error.
  auto array = a.required(0, py::to_f32_matrix);
  if (!array.is_c_contiguous()) {
    predictor.check_feature_count(array.cols());
    value_error("numpy array must be C-contiguous");
  }
  return array;
}

// An out-of-memory error while loading is labelled as the model read from the artifact. The loaded
// Predictor is wrapped into a new instance of the handle class.
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded_scoring_call({"model read from the artifact", kLoadWithMoreMemory}, [&](ScoringShortage&) {
    py::BoundArgs a(kConstructor, args, kwargs);
    const auto artifact = a.required(0, py::to_bytes);
    // When strict is not given, it is true, so the strict single-output load runs by default.
    const bool strict = a.value_or(1, py::to_bool, true);
    return predictor_handle_class()
        .wrap(PredictorHandleRecord{load_predictor_from_artifact_impl(artifact, strict)})
        .release();
  });
}

PyObject* predict_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The shape is recorded before scoring so that a shortage during predict_batch can name its
  // size.
  return reading(kPredictBatch, self, args, nargs, kwnames, [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
    const auto rows = a.required(0, to_rows);
    predictions_of(shortage, predictor, rows.size());
    return float_list(predictor.predict_batch(rows)).release();
  });
}

PyObject* predict_dense(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reading(kPredictDense, self, args, nargs, kwnames, [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
    const auto dense = dense_args<to_floats>(a);
    predictions_of(shortage, predictor, dense.row_count);
    return float_list(predictor.predict_batch_dense(dense.values, dense.row_count, dense.feature_count)).release();
  });
}

// Shared by predict_numpy and predict_numpy_array, which differ only in whether the scores come
// back as a list or as a float32 array.
std::vector<float> predict_array(const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
  const auto array = contiguous_array(predictor, a);
  predictions_of(shortage, predictor, array.rows());
  return predictor.predict_batch_dense(array.values(), array.rows(), array.cols());
}

PyObject* predict_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reading(kPredictNumpy, self, args, nargs, kwnames, [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
    return float_list(predict_array(predictor, a, shortage)).release();
  });
}

PyObject* predict_numpy_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reading(kPredictNumpyArray, self, args, nargs, kwnames, [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
    // new_f32_array_owning takes the prediction vector and returns a NumPy float32 array, so no
    // list of Python floats is built.
    return py::new_f32_array_owning(predict_array(predictor, a, shortage)).release();
  });
}

PyObject* predict_dense_float_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The bytes object, the row count and the feature count go straight to
  // predict_batch_dense_bytes; no quantizer runs on this path.
  return reading(kPredictFloatBytes, self, args, nargs, kwnames, [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
    const auto dense = dense_args<py::to_bytes>(a);
    predictions_of(shortage, predictor, dense.row_count);
    return float_list(predictor.predict_batch_dense_bytes(dense.values, dense.row_count, dense.feature_count))
        .release();
  });
}

PyObject* predict_dense_quantized_linear_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  // Checks run in a fixed order: byte length a multiple of 4, then the min and max list lengths,
  // then the exact byte length. The shape is recorded before any of them.
  return reading(kQuantizedLinearBytes, self, args, nargs, kwnames, [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
    const auto dense = dense_args<py::to_bytes>(a);
    const auto bounds = linear_bounds(a);
    predictions_of(shortage, predictor, dense.row_count);
    const QuantizerBytes length(dense.values.size(), dense.row_count, dense.feature_count);
    length.check_multiple_of_4();
    check_min_max_lists(bounds.mins.size(), bounds.maxs.size(), dense.feature_count);
    length.check_length();
    const std::vector<float> bins =
        quantize_dense_bytes_linear(dense.values, dense.row_count, dense.feature_count, bounds.mins, bounds.maxs);
    // Only linear sides read the raw values: decoded only for them.
    std::vector<float> raw;
    // Decoding runs once over all row_count * feature_count values; bins.size() equals that count
    // because check_length has already matched the byte length.
    if (predictor.has_linear_sides()) {
      raw.resize(bins.size());
      for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = load_f32_le(dense.values.data() + 4 * i);
    }
    // When raw was not decoded, the bins span is passed in the raw position.
    return predict_bins(predictor, bins, raw.empty() ? std::span<const float>(bins) : raw, dense.row_count,
                        dense.feature_count);
  });
}

PyObject* predict_dense_quantized_linear(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reading(kQuantizedLinear, self, args, nargs, kwnames, [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
    const auto dense = dense_args<to_floats>(a);
    const auto bounds = linear_bounds(a);
    // kMaxDataBinU8 is the top bin when max_data_bin is not given.
    const auto top = a.optional(5, py::to_u16).value_or(kMaxDataBinU8);
    predictions_of(shortage, predictor, dense.row_count);
    // List lengths are checked before the value count, so a mismatched bounds list is reported
    // first.
    check_min_max_lists(bounds.mins.size(), bounds.maxs.size(), dense.feature_count);
    check_quantizer_input(dense.values.size(), dense.row_count, dense.feature_count);
    const std::vector<float> bins = quantize_dense_values_linear_inplace_wide(
        dense.values, dense.row_count, dense.feature_count, bounds.mins, bounds.maxs, top);
    // The float list itself serves as the raw values; unlike the byte path, nothing needs
    // decoding.
    return predict_bins(predictor, bins, dense.values, dense.row_count, dense.feature_count);
  });
}

PyObject* predict_dense_quantized_linear_rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  return reading(kQuantizedLinearRank, self, args, nargs, kwnames, [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
    const auto dense = dense_args<to_floats>(a);
    const auto bounds = linear_bounds(a);
    const auto flags = a.required(5, to_flags);
    const auto sorted = a.required(6, to_float_lists);
    // Position 7 may be omitted; kMaxDataBinU8 is then the top bin, as in
    // predict_dense_quantized_linear.
    const auto top = a.optional(7, py::to_u16).value_or(kMaxDataBinU8);
    predictions_of(shortage, predictor, dense.row_count);
    check_min_max_lists(bounds.mins.size(), bounds.maxs.size(), dense.feature_count);
    // Both per-feature lists must match feature_count exactly, because the quantizer indexes them
    // by feature.
    if (flags.size() != dense.feature_count || sorted.size() != dense.feature_count) {
      value_error("rank_flags/feature_sorted_values length must match feature_count");
    }
    // The value count is checked last, after every per-feature list has passed.
    check_quantizer_input(dense.values.size(), dense.row_count, dense.feature_count);
    const std::vector<float> bins = quantize_dense_values_linear_rank_inplace_wide(
        dense.values, dense.row_count, dense.feature_count, bounds.mins, bounds.maxs, flags, sorted, top);
    return predict_bins(predictor, bins, dense.values, dense.row_count, dense.feature_count);
  });
}

PyObject* convert_thresholds_to_float(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return changing(kConvertLinear, self, args, nargs, kwnames, [](Predictor& predictor, py::BoundArgs& a) {
    // Converted through to_linear_bounds, so a None bound gets the pre-binned guidance. Unlike the
    // quantized predictions, max_data_bin has no default here.
    const auto mins = a.required(0, to_linear_bounds);
    const auto maxs = a.required(1, to_linear_bounds);
    const auto max_data_bin = a.required(2, py::to_u16);
    predictor.convert_bin_thresholds_to_float(mins, maxs, max_data_bin);
  });
}

PyObject* convert_thresholds_to_float_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  return changing(kConvertQuantile, self, args, nargs, kwnames, [](Predictor& predictor, py::BoundArgs& a) {
    // Each inner list holds one feature's cuts; nothing here checks the count or the lengths,
    // which is left to the predictor.
    const auto cuts = a.required(0, to_float_lists);
    predictor.convert_bin_thresholds_to_float_quantile(cuts);
  });
}

// Takes no arguments, so there is no BoundArgs and the exclusive borrow is taken directly inside
// the guarded call.
PyObject* convert_thresholds_to_float_prebinned(PyObject* self, PyObject*) {
  return guarded_scoring_call(kConversionShortage, [&](ScoringShortage&) {
    const auto handle = Handle::exclusive(self);
    handle->predictor.convert_bin_thresholds_to_float_prebinned();
    return py::py_none().release();
  });
}

// Runs under py::guarded rather than guarded_scoring_call, so no shortage text is attached.
PyObject* is_multiclass(PyObject* self, PyObject*) {
  return py::guarded([&] {
    const auto handle = Handle::shared(self);
    return py::py_bool(handle->predictor.num_classes().has_value()).release();
  });
}

// Returns None for a single-output model, else the class count as a Python int.
PyObject* num_classes(PyObject* self, PyObject*) {
  return py::guarded([&] {
    const auto handle = Handle::shared(self);
    return py::py_optional(handle->predictor.num_classes(), [](std::size_t k) { return py::py_int(k); }).release();
  });
}

// Uses the same row-list converter as predict_batch; only the predictor call and the recorded
// class shape differ.
PyObject* predict_multiclass(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reading(kPredictMulticlass, self, args, nargs, kwnames, [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
    const auto rows = a.required(0, to_rows);
    predictions_of(shortage, predictor, rows.size());
    return float_list(predictor.predict_batch_multiclass(rows)).release();
  });
}

PyObject* predict_dense_multiclass(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reading(kPredictDenseMulticlass, self, args, nargs, kwnames,
                 [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
                   const auto dense = dense_args<to_floats>(a);
                   predictions_of(shortage, predictor, dense.row_count);
                   return float_list(predictor.predict_batch_dense_multiclass(dense.values, dense.row_count,
                                                                              dense.feature_count))
                       .release();
                 });
}

PyObject* predict_numpy_multiclass(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reading(kPredictNumpyMulticlass, self, args, nargs, kwnames,
                 [](const Predictor& predictor, py::BoundArgs& a, ScoringShortage& shortage) {
                   // Same contiguity rule as predict_numpy: a wrong width is reported before
                   // non-contiguity.
                   const auto array = contiguous_array(predictor, a);
                   predictions_of(shortage, predictor, array.rows());
                   return float_list(
                              predictor.predict_batch_dense_multiclass(array.values(), array.rows(), array.cols()))
                       .release();
                 });
}

}  // namespace

// Built on the first call and reused afterwards. Each entry pairs a Signature with its function:
// fastcall for methods with arguments, noargs for the three without. construct serves as the
// constructor.
py::ClassDef<PredictorHandleRecord>& predictor_handle_class() {
  static py::ClassDef<PredictorHandleRecord> def(
      "_quorlane.NativePredictorHandle", kConstructor.doc(), {},
      {py::fastcall_def(kPredictBatch, predict_batch),
       py::fastcall_def(kPredictDense, predict_dense),
       py::fastcall_def(kPredictNumpy, predict_numpy),
       py::fastcall_def(kPredictNumpyArray, predict_numpy_array),
       py::fastcall_def(kPredictFloatBytes, predict_dense_float_bytes),
       py::fastcall_def(kQuantizedLinearBytes, predict_dense_quantized_linear_bytes),
       py::fastcall_def(kQuantizedLinear, predict_dense_quantized_linear),
       py::fastcall_def(kConvertLinear, convert_thresholds_to_float),
       py::fastcall_def(kConvertQuantile, convert_thresholds_to_float_quantile),
       py::noargs_def(kConvertPrebinned, convert_thresholds_to_float_prebinned),
       py::fastcall_def(kQuantizedLinearRank, predict_dense_quantized_linear_rank),
       py::noargs_def(kIsMulticlass, is_multiclass),
       py::noargs_def(kNumClasses, num_classes),
       py::fastcall_def(kPredictMulticlass, predict_multiclass),
       py::fastcall_def(kPredictDenseMulticlass, predict_dense_multiclass),
       py::fastcall_def(kPredictNumpyMulticlass, predict_numpy_multiclass)},
      construct);
  return def;
}

// The Python type object backing the class definition above.
PyTypeObject* predictor_handle_type() { return predictor_handle_class().type(); }

}  // namespace quorlane::module
