#include "python/module/train_functions.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/to_python.h"
#include "python/module/callbacks.h"
#include "python/module/morph_config.h"
#include "python/module/results.h"
#include "python/module/train_docs.h"
#include "training/training_arguments.h"
#include "training/training_bodies.h"

namespace quorlane::module {
namespace {

// ---- one converter per parameter name ----
//
// Kinds and defaults are the same in every function that has the parameter,
// so each name has one converter; a function's parameter list (below) calls
// them in its own order. The default values here match the default texts of
// the lists.

using py::BoundArgs;

// The converted arguments, and the Python callables until the conversion
// is done and they become the call's objective and metric.
struct Args {
  TrainingArguments training;
  std::optional<py::PyRef> custom_objective_fn;
  std::optional<py::PyRef> custom_loss_fn;
  std::optional<py::PyRef> custom_metric_fn;
};

#define QL_REQUIRED(name, convert) \
  void convert_##name(BoundArgs& a, std::size_t i, Args& t) { t.training.name = a.required(i, convert); }
#define QL_DEFAULTED(name, convert)                                                \
  void convert_##name(BoundArgs& a, std::size_t i, Args& t) {                       \
    t.training.name = a.value_or(i, convert, std::move(t.training.name));           \
  }
#define QL_OPTIONAL(name, convert) \
  void convert_##name(BoundArgs& a, std::size_t i, Args& t) { t.training.name = a.optional(i, convert); }
#define QL_CALLABLE(name) \
  void convert_##name(BoundArgs& a, std::size_t i, Args& t) { t.name = a.optional(i, py::to_object); }

QL_REQUIRED(rows, py::to_list<py::to_list<py::to_f32>>)
QL_REQUIRED(values, py::to_list<py::to_f32>)
QL_REQUIRED(values_bytes, py::to_bytes)
QL_REQUIRED(row_count, py::to_u64)
QL_REQUIRED(feature_count, py::to_u64)
QL_REQUIRED(targets, py::to_list<py::to_f32>)
QL_REQUIRED(targets_bytes, py::to_bytes)
QL_REQUIRED(learning_rate, py::to_f32)
QL_REQUIRED(max_depth, py::to_u16)
QL_REQUIRED(row_subsample, py::to_f32)
QL_REQUIRED(col_subsample, py::to_f32)
QL_REQUIRED(min_validation_improvement, py::to_f32)
QL_REQUIRED(seed, py::to_u64)
QL_REQUIRED(deterministic, py::to_bool)
QL_DEFAULTED(rounds, py::to_u64)
QL_OPTIONAL(early_stopping_rounds, py::to_u16)
QL_DEFAULTED(min_data_in_leaf, py::to_u32)
QL_DEFAULTED(lambda_l1, py::to_f32)
QL_DEFAULTED(lambda_l2, py::to_f32)
QL_DEFAULTED(min_child_hessian, py::to_f32)
QL_OPTIONAL(sample_weights, py::to_list<py::to_f32>)
QL_OPTIONAL(group_id, py::to_list<py::to_u32>)
QL_DEFAULTED(min_split_gain, py::to_f32)
QL_OPTIONAL(validation_rows, py::to_list<py::to_list<py::to_f32>>)
QL_OPTIONAL(validation_values, py::to_list<py::to_f32>)
QL_OPTIONAL(validation_values_bytes, py::to_bytes)
QL_OPTIONAL(validation_row_count, py::to_u64)
QL_OPTIONAL(validation_targets, py::to_list<py::to_f32>)
QL_OPTIONAL(validation_targets_bytes, py::to_bytes)
QL_OPTIONAL(validation_sample_weights, py::to_list<py::to_f32>)
QL_OPTIONAL(validation_group_id, py::to_list<py::to_u32>)
QL_OPTIONAL(validation_time_index, py::to_list<py::to_i64>)
QL_OPTIONAL(categorical_feature_index, py::to_u64)
QL_OPTIONAL(categorical_feature_values, py::to_list<py::to_string>)
QL_OPTIONAL(validation_categorical_feature_values, py::to_list<py::to_string>)
QL_DEFAULTED(training_policy, py::to_text)
QL_DEFAULTED(store_node_stats, py::to_bool)
QL_DEFAULTED(categorical_smoothing, py::to_f64)
QL_DEFAULTED(categorical_min_samples_leaf, py::to_u32)
QL_DEFAULTED(categorical_time_aware, py::to_bool)
QL_OPTIONAL(time_index, py::to_list<py::to_i64>)
QL_DEFAULTED(continuous_binning_strategy, py::to_text)
QL_DEFAULTED(continuous_binning_max_bins, py::to_u64)
QL_DEFAULTED(objective, py::to_text)
QL_DEFAULTED(monotone_constraints, py::to_list<py::to_i8>)
QL_DEFAULTED(feature_weights, py::to_list<py::to_f32>)
QL_DEFAULTED(interaction_constraints, py::to_list<py::to_list<py::to_u32>>)
QL_OPTIONAL(max_leaves, py::to_u64)
QL_DEFAULTED(tree_growth, py::to_text)
QL_OPTIONAL(categorical_feature_indices, py::to_list<py::to_u64>)
QL_OPTIONAL(categorical_feature_values_list, py::to_list<py::to_list<py::to_string>>)
QL_OPTIONAL(validation_categorical_feature_values_list, py::to_list<py::to_list<py::to_string>>)
QL_OPTIONAL(init_artifact_bytes, py::to_artifact_bytes)
QL_OPTIONAL(num_classes, py::to_u64)
QL_CALLABLE(custom_objective_fn)
QL_CALLABLE(custom_loss_fn)
QL_CALLABLE(custom_metric_fn)
QL_DEFAULTED(max_cat_threshold, py::to_u64)
void convert_morph_config(BoundArgs& a, std::size_t i, Args& t) {
  if (std::optional<py::PyRef> dict = a.optional(i, py::to_dict)) {
    t.training.morph_config = morph_config_reader(std::move(*dict));
  }
}
QL_DEFAULTED(leaf_model, py::to_text)
QL_DEFAULTED(leaf_solver, py::to_text)
QL_DEFAULTED(dro_radius, py::to_f32)
QL_DEFAULTED(dro_metric, py::to_text)
QL_DEFAULTED(neutralization, py::to_text)
QL_DEFAULTED(factor_neutralization_lambda, py::to_f32)
QL_DEFAULTED(factor_penalty, py::to_f32)
QL_OPTIONAL(factor_exposure_values, py::to_list<py::to_f32>)
QL_OPTIONAL(factor_exposure_row_count, py::to_u64)
QL_OPTIONAL(factor_exposure_factor_count, py::to_u64)
QL_DEFAULTED(boosting_mode, py::to_text)
QL_OPTIONAL(goss_top_rate, py::to_f32)
QL_OPTIONAL(goss_other_rate, py::to_f32)
QL_OPTIONAL(dart_drop_rate, py::to_f32)
QL_OPTIONAL(dart_max_drop, py::to_u64)
QL_OPTIONAL(dart_normalize_type, py::to_text)
QL_OPTIONAL(dart_sample_type, py::to_text)
QL_OPTIONAL(tweedie_variance_power, py::to_f32)
QL_OPTIONAL(quantile_alpha, py::to_f32)

#undef QL_REQUIRED
#undef QL_DEFAULTED
#undef QL_OPTIONAL
#undef QL_CALLABLE

// The custom objective (with its loss) and the custom metric of the call.
void attach_python_callables(Args& t) {
  if (t.custom_objective_fn) {
    t.training.custom_objective =
        std::make_shared<CustomPythonObjective>(std::move(*t.custom_objective_fn), std::move(t.custom_loss_fn));
  }
  if (t.custom_metric_fn) t.training.custom_metric = python_metric_factory(std::move(*t.custom_metric_fn));
}

// ---- parameter lists ----
//
// X(name, default text): nullptr for a required parameter, else the default
// as the text signature prints it.

#define QL_CORE_REQUIRED(X)                                                                              \
  X(learning_rate, nullptr) X(max_depth, nullptr) X(row_subsample, nullptr) X(col_subsample, nullptr) \
  X(min_validation_improvement, nullptr) X(seed, nullptr) X(deterministic, nullptr) X(rounds, "...")  \
  X(early_stopping_rounds, "None")

#define QL_TREE_LIMITS(X)                                                                                     \
  X(min_data_in_leaf, "1") X(lambda_l1, "0.0") X(lambda_l2, "0.0") X(min_child_hessian, "0.0")               \
  X(sample_weights, "None") X(group_id, "None") X(min_split_gain, "0.0")

#define QL_VALIDATION_EXTRAS(X) \
  X(validation_sample_weights, "None") X(validation_group_id, "None") X(validation_time_index, "None")

#define QL_SINGLE_CATEGORICAL(X) X(categorical_feature_index, "None") X(categorical_feature_values, "None")

#define QL_DATA_OPTIONS(X)                                                                                      \
  X(training_policy, "\"auto\"") X(store_node_stats, "False") X(categorical_smoothing, "20.0")                \
  X(categorical_min_samples_leaf, "1") X(categorical_time_aware, "False") X(time_index, "None")               \
  X(continuous_binning_strategy, "\"linear\"") X(continuous_binning_max_bins, "255")                          \
  X(objective, "\"squared_error\"")

#define QL_SUMMARY_OPTIONS(X)                                                                                   \
  X(monotone_constraints, "...") X(feature_weights, "...") X(interaction_constraints, "...")                  \
  X(max_leaves, "None") X(tree_growth, "\"level\"") X(categorical_feature_indices, "None")                    \
  X(categorical_feature_values_list, "None") X(validation_categorical_feature_values_list, "None")             \
  X(init_artifact_bytes, "None") X(num_classes, "None") X(custom_objective_fn, "None")                        \
  X(custom_loss_fn, "None") X(custom_metric_fn, "None") X(max_cat_threshold, "0")

#define QL_MODEL_OPTIONS(X)                                                                                     \
  X(morph_config, "None") X(leaf_model, "\"constant\"") X(leaf_solver, "\"standard\"") X(dro_radius, "0.05")  \
  X(dro_metric, "\"wasserstein\"") X(neutralization, "\"none\"") X(factor_neutralization_lambda, "1e-6")      \
  X(factor_penalty, "0.0") X(factor_exposure_values, "None") X(factor_exposure_row_count, "None")             \
  X(factor_exposure_factor_count, "None") X(boosting_mode, "\"standard\"") X(goss_top_rate, "None")           \
  X(goss_other_rate, "None") X(dart_drop_rate, "None") X(dart_max_drop, "None")                               \
  X(dart_normalize_type, "None") X(dart_sample_type, "None") X(tweedie_variance_power, "None")                \
  X(quantile_alpha, "None")

// train_regression_artifact: 42 parameters, 9 required.
#define QL_PARAMS_ROWS(X)                                                                              \
  X(rows, nullptr) X(targets, nullptr) QL_CORE_REQUIRED(X) QL_SINGLE_CATEGORICAL(X) QL_DATA_OPTIONS(X) \
  QL_MODEL_OPTIONS(X)

// train_regression_artifact_dense: 44 parameters, 11 required.
#define QL_PARAMS_DENSE(X)                                                                                  \
  X(values, nullptr) X(row_count, nullptr) X(feature_count, nullptr) X(targets, nullptr) QL_CORE_REQUIRED(X) \
  QL_SINGLE_CATEGORICAL(X) QL_DATA_OPTIONS(X) QL_MODEL_OPTIONS(X)

// train_regression_artifact_with_summary: 69 parameters, 9 required.
#define QL_PARAMS_ROWS_SUMMARY(X)                                                                          \
  X(rows, nullptr) X(targets, nullptr) QL_CORE_REQUIRED(X) QL_TREE_LIMITS(X) X(validation_rows, "None")    \
  X(validation_targets, "None") QL_VALIDATION_EXTRAS(X) QL_SINGLE_CATEGORICAL(X)                           \
  X(validation_categorical_feature_values, "None") QL_DATA_OPTIONS(X) QL_SUMMARY_OPTIONS(X) QL_MODEL_OPTIONS(X)

// train_regression_artifact_dense_with_summary: 72 parameters, 11 required.
#define QL_PARAMS_DENSE_SUMMARY(X)                                                                          \
  X(values, nullptr) X(row_count, nullptr) X(feature_count, nullptr) X(targets, nullptr) QL_CORE_REQUIRED(X) \
  QL_TREE_LIMITS(X) X(validation_values, "None") X(validation_row_count, "None") X(validation_targets, "None") \
  QL_VALIDATION_EXTRAS(X) QL_SINGLE_CATEGORICAL(X) X(validation_categorical_feature_values, "None")          \
  QL_DATA_OPTIONS(X) QL_SUMMARY_OPTIONS(X) QL_MODEL_OPTIONS(X)

// train_regression_artifact_dense_with_summary_bytes: 72 parameters, 11 required.
#define QL_PARAMS_BYTES_SUMMARY(X)                                                                         \
  X(values_bytes, nullptr) X(row_count, nullptr) X(feature_count, nullptr) X(targets_bytes, nullptr)        \
  QL_CORE_REQUIRED(X) QL_TREE_LIMITS(X) X(validation_values_bytes, "None") X(validation_row_count, "None")  \
  X(validation_targets_bytes, "None") QL_VALIDATION_EXTRAS(X) QL_SINGLE_CATEGORICAL(X)                     \
  X(validation_categorical_feature_values, "None") QL_DATA_OPTIONS(X) QL_SUMMARY_OPTIONS(X) QL_MODEL_OPTIONS(X)

#define QL_AS_PARAM(name, default_text) py::Param{#name, default_text},
#define QL_AS_CONVERTER(name, default_text) &convert_##name,

// One training function: its signature, one converter per parameter in
// signature order, and the form its body runs.
using Converter = void (*)(BoundArgs&, std::size_t, Args&);

struct TrainingFunction {
  py::Signature signature;
  std::vector<Converter> converters;
  TrainingForm form;
};

// The signature's parameters, in order, with the documentation text that
// states their defaults.
py::Signature documented_signature(const char* name, std::vector<py::Param> params, TrainingForm form) {
  const std::string doc = training_function_doc(form, params);
  return py::Signature(name, std::move(params), doc.c_str());
}

// The signature and the converters come from the same parameter list, so
// their orders cannot drift apart.
#define QL_TRAINING_FUNCTION(variable, name, PARAMS, training_form)                                               \
  const TrainingFunction variable{documented_signature(name, {PARAMS(QL_AS_PARAM)}, TrainingForm::training_form), \
                                  {PARAMS(QL_AS_CONVERTER)},                                                      \
                                  TrainingForm::training_form};

QL_TRAINING_FUNCTION(kRows, "train_regression_artifact", QL_PARAMS_ROWS, Rows)
QL_TRAINING_FUNCTION(kDense, "train_regression_artifact_dense", QL_PARAMS_DENSE, Dense)
QL_TRAINING_FUNCTION(kRowsSummary, "train_regression_artifact_with_summary", QL_PARAMS_ROWS_SUMMARY, RowsWithSummary)
QL_TRAINING_FUNCTION(kDenseSummary, "train_regression_artifact_dense_with_summary", QL_PARAMS_DENSE_SUMMARY,
                     DenseWithSummary)
QL_TRAINING_FUNCTION(kBytesSummary, "train_regression_artifact_dense_with_summary_bytes", QL_PARAMS_BYTES_SUMMARY,
                     BytesWithSummary)

#undef QL_TRAINING_FUNCTION
#undef QL_AS_PARAM
#undef QL_AS_CONVERTER

// Binds the call to the signature, converts every parameter in signature
// order (a conversion error names the first bad parameter), then trains.
// The two short forms return the artifact bytes, the summary forms the
// NativeTrainingResult.
template <const TrainingFunction& kFunction>
PyObject* train_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    BoundArgs bound(kFunction.signature, args, nargs, kwnames);
    Args arguments;
    for (std::size_t index = 0; index < kFunction.converters.size(); ++index) {
      kFunction.converters[index](bound, index, arguments);
    }
    attach_python_callables(arguments);
    if (kFunction.form == TrainingForm::Rows || kFunction.form == TrainingForm::Dense) {
      const std::vector<std::uint8_t> artifact = train_short_form(arguments.training, kFunction.form);
      return py::py_bytes(artifact).release();
    }
    return training_result_class().wrap(train_summary_form(arguments.training, kFunction.form)).release();
  });
}

template <const TrainingFunction& kFunction>
PyMethodDef* method_def() {
  static PyMethodDef def = py::fastcall_def(kFunction.signature, train_entry<kFunction>);
  return &def;
}

}  // namespace

PyMethodDef* train_regression_artifact_def() { return method_def<kRows>(); }
PyMethodDef* train_regression_artifact_dense_def() { return method_def<kDense>(); }
PyMethodDef* train_regression_artifact_with_summary_def() { return method_def<kRowsSummary>(); }
PyMethodDef* train_regression_artifact_dense_with_summary_def() { return method_def<kDenseSummary>(); }
PyMethodDef* train_regression_artifact_dense_with_summary_bytes_def() { return method_def<kBytesSummary>(); }

}  // namespace quorlane::module
