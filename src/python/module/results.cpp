/*
 * Builds the four read-only Python classes that expose a finished training result. Each class is a
 * function-local static py::ClassDef, built on the first call to its accessor, whose getters turn
 * one field of the stored native record into a Python value using the converters in the anonymous
 * namespace. Nested records reach Python through the other classes. The result's summary and
 * binning metadata, and each per-round diagnostics entry of the summary, are copied out of the
 * parent and wrapped by the matching accessor each time they are read. The *_type functions return
 * each definition's type object through the same accessors.
 */
#include "python/module/results.h"

#include <utility>

#include "python/binding/to_python.h"

namespace quorlane::module {
namespace {

using py::PyRef;

// Converts each float in order, so an empty vector gives an empty list.
PyRef f32_list(const std::vector<float>& values) { return py::py_list(values, [](float v) { return py::py_float(v); }); }

// An empty optional becomes None; a present one becomes a Python float.
PyRef optional_f32(const std::optional<float>& value) {
  return py::py_optional(value, [](float v) { return py::py_float(v); });
}

// Each inner vector becomes its own list, so ragged rows keep their own lengths.
PyRef f32_rows(const std::vector<std::vector<float>>& rows) { return py::py_list(rows, f32_list); }

// Builds the list at its final size and fills every slot directly; PyList_SET_ITEM is used only on
// a slot that is still empty.
PyRef bool_list(const std::vector<bool>& values) {
  PyRef list = py::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // release() hands the reference to the list, because PyList_SET_ITEM steals it rather than
    // adding one; without the release the bool would lose a reference it still needs.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::py_bool(values[i]).release());
  }
  return list;
}

// Builds {feature_index: {category_name: id}}. PyDict_SetItem adds its own references to key and
// value, so the local key, value and inner dict stay owned by their PyRef after each insertion.
PyRef category_mappings(const NativeCategoryMappings& mappings) {
  PyRef outer = py::checked(PyDict_New());
  for (const auto& [feature, ids] : mappings) {
    PyRef inner = py::checked(PyDict_New());
    for (const auto& [category, id] : ids) {
      PyRef key = py::py_str(category);
      PyRef value = py::py_int(id);
      // PyDict_SetItem returns a negative value with a Python exception set; throwing here stops
      // building at the first failed insertion.
      if (PyDict_SetItem(inner.get(), key.get(), value.get()) < 0) throw py::PythonErrorAlreadySet{};
    }
    PyRef key = py::py_int(feature);
    if (PyDict_SetItem(outer.get(), key.get(), inner.get()) < 0) throw py::PythonErrorAlreadySet{};
  }
  return outer;
}

constexpr const char* kDiagnosticsClassDoc =
    "Python-visible view of the engine's per-round diagnostics snapshot of one boosting round. "
    "Its field names mirror the engine record one to one. "
    "The projection-related fields are None when factor neutralization is not active for the fit.";

constexpr const char* kDiagnosticsPerRoundDoc =
    "Per-round diagnostics of the fit, in round order. "
    "Each entry is a NativeIterationDiagnostics exposing the fields of the engine's per-round diagnostics. "
    "After a successful fit the length equals rounds_completed.";

}  // namespace

// The three projection-related fields are optional floats and convert through optional_f32, so
// each is None when the engine left it empty.
py::ClassDef<NativeIterationDiagnostics>& iteration_diagnostics_class() {
  using D = NativeIterationDiagnostics;
  static py::ClassDef<D> def(
      "_quorlane.NativeIterationDiagnostics", kDiagnosticsClassDoc,
      {{"gradient_l2_norm", [](const D& d) { return py::py_float(d.gradient_l2_norm); }},
       {"gradient_variance", [](const D& d) { return py::py_float(d.gradient_variance); }},
       {"hessian_l2_norm", [](const D& d) { return py::py_float(d.hessian_l2_norm); }},
       {"original_gradient_l2_norm", [](const D& d) { return optional_f32(d.original_gradient_l2_norm); }},
       {"projected_gradient_l2_norm", [](const D& d) { return optional_f32(d.projected_gradient_l2_norm); }},
       {"neutralization_effectiveness", [](const D& d) { return optional_f32(d.neutralization_effectiveness); },
        "`1 - projected_l2 / original_l2`, clamped to `[0, 1]`.  Higher means\n"
        "more gradient signal was projected away."},
       {"n_active_rows", [](const D& d) { return py::py_int(d.n_active_rows); }},
       {"n_active_features", [](const D& d) { return py::py_int(d.n_active_features); }}});
  return def;
}

// best_validation_round and custom_metric_name are optionals and come back as None when empty; the
// per-round lists are returned at the lengths stored in the record.
py::ClassDef<NativeTrainingSummary>& training_summary_class() {
  using S = NativeTrainingSummary;
  static py::ClassDef<S> def(
      "_quorlane.NativeTrainingSummary", "",
      {{"rounds_requested", [](const S& s) { return py::py_int(s.rounds_requested); }},
       {"rounds_completed", [](const S& s) { return py::py_int(s.rounds_completed); }},
       {"best_validation_round",
        [](const S& s) { return py::py_optional(s.best_validation_round, [](std::size_t r) { return py::py_int(r); }); }},
       {"best_validation_loss", [](const S& s) { return optional_f32(s.best_validation_loss); }},
       {"train_rmse", [](const S& s) { return f32_list(s.train_rmse); }},
       {"validation_rmse", [](const S& s) { return f32_list(s.validation_rmse); }},
       {"train_loss", [](const S& s) { return f32_list(s.train_loss); },
        "Raw objective loss per completed round (no sqrt transform)."},
       {"validation_loss", [](const S& s) { return f32_list(s.validation_loss); },
        "Raw validation objective loss per completed round (no sqrt transform)."},
       {"objective", [](const S& s) { return py::py_str(s.objective); },
        "Objective name (e.g. \"squared_error\", \"binary_crossentropy\")."},
       {"stop_reason", [](const S& s) { return py::py_str(s.stop_reason); }},
       {"bridge_prepare_seconds", [](const S& s) { return py::py_float(s.bridge_prepare_seconds); }},
       {"native_train_seconds", [](const S& s) { return py::py_float(s.native_train_seconds); }},
       {"custom_metric_values", [](const S& s) { return f32_list(s.custom_metric_values); },
        "Custom eval metric values per completed round (empty when no custom metric)."},
       {"custom_metric_name",
        [](const S& s) {
          return py::py_optional(s.custom_metric_name, [](const std::string& n) { return py::py_str(n); });
        },
        "Custom eval metric name (None when no custom metric)."},
       {"diagnostics_per_round",
        [](const S& s) {
          // Each read builds a new list with one new wrapped object per stored record, so its
          // length is diagnostics_per_round.size().
          return py::py_list(s.diagnostics_per_round, [](const NativeIterationDiagnostics& d) {
            // Constructs a copy of d, since d is a const reference into the summary held by the
            // object being read.
            return iteration_diagnostics_class().wrap(NativeIterationDiagnostics(d));
          });
        },
        kDiagnosticsPerRoundDoc}});
  return def;
}

// Each of the five per-feature fields is optional and becomes None when absent; sorted values and
// quantile cuts are lists of per-feature lists.
py::ClassDef<NativeContinuousBinningMetadata>& continuous_binning_metadata_class() {
  using M = NativeContinuousBinningMetadata;
  static py::ClassDef<M> def(
      "_quorlane.NativeContinuousBinningMetadata", "",
      {{"uses_continuous_binning", [](const M& m) { return py::py_bool(m.uses_continuous_binning); }},
       {"feature_mins", [](const M& m) { return py::py_optional(m.feature_mins, f32_list); }},
       {"feature_maxs", [](const M& m) { return py::py_optional(m.feature_maxs, f32_list); }},
       {"feature_sorted_values", [](const M& m) { return py::py_optional(m.feature_sorted_values, f32_rows); }},
       {"feature_quantile_cuts", [](const M& m) { return py::py_optional(m.feature_quantile_cuts, f32_rows); }},
       {"feature_linear_rank_flags", [](const M& m) { return py::py_optional(m.feature_linear_rank_flags, bool_list); }}});
  return def;
}

py::ClassDef<NativeTrainingResult>& training_result_class() {
  using R = NativeTrainingResult;
  static py::ClassDef<R> def(
      "_quorlane.NativeTrainingResult", "",
      {{"artifact_bytes", [](const R& r) { return py::py_bytes(r.artifact_bytes); }},
       {"summary", [](const R& r) { return training_summary_class().wrap(NativeTrainingSummary(r.summary)); }},
       {"continuous_binning_metadata",
        [](const R& r) {
          return continuous_binning_metadata_class().wrap(NativeContinuousBinningMetadata(r.continuous_binning_metadata));
        }},
       {"native_cat_mappings", [](const R& r) { return category_mappings(r.native_cat_mappings); },
        "Per-feature category\xe2\x86\x92ID mappings for native categorical splits.\n"
        "Keys are feature indices, values are dicts {category_name: integer_id}."}});
  return def;
}

// Each calls its accessor, so the first call of either the accessor or the *_type function builds
// the class definition.
PyTypeObject* iteration_diagnostics_type() { return iteration_diagnostics_class().type(); }
PyTypeObject* training_summary_type() { return training_summary_class().type(); }
PyTypeObject* continuous_binning_metadata_type() { return continuous_binning_metadata_class().type(); }
PyTypeObject* training_result_type() { return training_result_class().type(); }

}  // namespace quorlane::module
