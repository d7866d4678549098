// The twenty SHAP functions are one family spanned by four choices: what is
// explained (row values, interaction values, global importance), how rows
// arrive (a list of rows, or _dense: flat values with both counts), which
// thresholds apply (stored bin numbers, or _with_binning: a binning context
// mapping them back to raw values) and how many outputs (the single output,
// or _multi: every output). One body serves them all: it binds and converts
// every argument in parameter order; a dense form cuts the values into rows
// (a shape error is a ValueError with the shape check's text); a binning
// form builds the binning context; then it explains, and only there is the
// artifact read, so shape and binning problems are reported before any
// problem of the artifact; last it converts the result.
// ShapError escapes to py::guarded, which raises InvalidInput as ValueError
// and Runtime as RuntimeError; a call short of memory raises MemoryError
// naming its rows and features (guarded_scoring_call).
#include "python/module/shap_functions.h"

#include <optional>
#include <utility>
#include <vector>

#include "binning/rows.h"
#include "core/error.h"
#include "python/binding/arguments.h"
#include "python/binding/callable.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/module/shap_binning_arguments.h"
#include "python/module/scoring_call.h"
#include "python/module/shap_results.h"
#include "shap/artifact_explain.h"
#include "shap/error.h"
#include "shap/importance.h"

namespace quorlane::module {
namespace {

// Chooses which engine explain call and which result converter explain uses.
enum class Explained { Values, Interactions, Importance };

// One point in the family. Importance has no every_output form among the constants below, and
// explain ignores every_output for Importance.
struct ShapForm {
  Explained explained;
  bool dense;          // values, row_count, feature_count instead of rows
  bool binning;        // binning_kind and the five optional binning arguments
  bool every_output;   // one result per output model
};

// Lists parameters by position, and both convert_binning_arguments and run_shap_function read
// arguments at these same positions. artifact_bytes is at 0, then rows at 1 or values, row_count
// and feature_count at 1 to 3. The binning block starts at 2 or 4. Only the five binning extras
// have the default "None". Example: a dense binning form has ten parameters, 1 + 3 + 6.
std::vector<py::Param> shap_parameters(ShapForm form) {
  std::vector<py::Param> params = {{"artifact_bytes"}};
  if (form.dense) {
    params.insert(params.end(), {{"values"}, {"row_count"}, {"feature_count"}});
  } else {
    params.push_back({"rows"});
  }
  if (form.binning) {
    params.insert(params.end(), {{"binning_kind"},
                                 {"feature_mins", "None"},
                                 {"feature_maxs", "None"},
                                 {"max_data_bin", "None"},
                                 {"feature_cuts", "None"},
                                 {"linear_rank_per_feature", "None"}});
  }
  return params;
}

using Rows = std::vector<std::vector<float>>;

// Rethrows CoreError from the reshape as ShapError::invalid_input with the same text, so a shape
// mismatch reaches Python as the SHAP error kind rather than as a core error.
Rows shap_dense_rows(const std::vector<float>& values, std::size_t row_count, std::size_t feature_count) {
  try {
    return dense_rows_from_flat_values(values, row_count, feature_count);
  } catch (const CoreError& error) {
    throw ShapError::invalid_input(error.what());
  }
}

// first is binning_kind's position, 2 for list forms and 4 for dense ones. The five optional
// arguments follow at first+1 to first+5, in the order shap_parameters lists them. Arguments that
// are not given stay empty optionals.
BinningArguments convert_binning_arguments(py::BoundArgs& a, std::size_t first) {
  BinningArguments binning;
  binning.binning_kind = a.required(first, py::to_text);
  binning.feature_mins = a.optional(first + 1, py::to_list<py::to_f32>);
  binning.feature_maxs = a.optional(first + 2, py::to_list<py::to_f32>);
  binning.max_data_bin = a.optional(first + 3, py::to_u16);
  binning.feature_cuts = a.optional(first + 4, py::to_list<py::to_list<py::to_f32>>);
  binning.linear_rank_per_feature = a.optional(first + 5, py::to_list<py::or_none<py::to_list<py::to_f32>>>);
  return binning;
}

// Dispatches on explained and, for values and interactions, on every_output. A non-null context
// selects the _with_binning engine call, and a null one selects the plain call.
py::PyRef explain(ShapForm form, ByteSpan artifact, const Rows& rows, const BinningContext* context) {
  switch (form.explained) {
    case Explained::Values:
      if (form.every_output) {
        return shap_rows_per_output_result(
            context ? explain_rows_from_artifact_bytes_with_binning_per_output(artifact, rows, *context)
                    : explain_rows_from_artifact_bytes_per_output(artifact, rows));
      }
      return shap_rows_result(context ? explain_rows_from_artifact_bytes_with_binning(artifact, rows, *context)
                                      : explain_rows_from_artifact_bytes(artifact, rows));
    case Explained::Interactions:
      if (form.every_output) {
        return shap_interactions_per_output_result(
            context ? explain_interactions_from_artifact_bytes_with_binning_per_output(artifact, rows, *context)
                    : explain_interactions_from_artifact_bytes_per_output(artifact, rows));
      }
      return shap_interactions_result(
          context ? explain_interactions_from_artifact_bytes_with_binning(artifact, rows, *context)
                  : explain_interactions_from_artifact_bytes(artifact, rows));
    case Explained::Importance:
      return shap_importance_result(context ? global_importance_from_artifact_bytes_with_binning(artifact, rows, *context)
                                            : global_importance_from_artifact_bytes(artifact, rows));
  }
  // Reached only for a value outside the three enumerators, since every case returns.
  throw std::logic_error("unknown SHAP function form");
}

// What a form's call could not allocate when it runs out of memory.
ScoringShortage shap_shortage(ShapForm form) noexcept {
  switch (form.explained) {
    case Explained::Values:
      // Each form names the result it could not allocate. Every form gives the same advice, to
      // explain fewer rows.
      return {form.every_output ? "SHAP values of every output" : "SHAP values", kExplainFewerRows};
    case Explained::Interactions:
      return {form.every_output ? "SHAP interaction values of every output" : "SHAP interaction values",
              kExplainFewerRows};
    case Explained::Importance:
      return {"SHAP values behind the importance", kExplainFewerRows};
  }
  // Fallback for an out-of-range enumerator, matching the throw in explain.
  return {"SHAP values", kExplainFewerRows};
}

// The shape is recorded only after every argument is converted, but before the reshape and the
// explain call. A memory failure while converting therefore gets the text without a shape, and a
// later one gets the shape. Example: 3 rows of 5 values give "(3 rows x 5 features)"; one feature
// gives "1 feature".
py::PyRef run_shap_function(const py::Signature& signature, ShapForm form, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, ScoringShortage& shortage) {
  py::BoundArgs a(signature, args, nargs, kwnames);
  const ByteSpan artifact = a.required(0, py::to_bytes);
  Rows rows;
  std::vector<float> values;
  std::size_t row_count = 0;
  std::size_t feature_count = 0;
  if (form.dense) {
    values = a.required(1, py::to_list<py::to_f32>);
    row_count = a.required(2, py::to_usize);
    feature_count = a.required(3, py::to_usize);
  } else {
    rows = a.required(1, py::to_list<py::to_list<py::to_f32>>);
  }
  std::optional<BinningArguments> binning;
  if (form.binning) binning = convert_binning_arguments(a, form.dense ? 4 : 2);
  if (form.dense) {
    shortage.set_shape(row_count, feature_count, "feature", "features");
  } else {
    // List forms take the feature count from the first row only, and an empty list records 0 rows
    // x 0 features.
    shortage.set_shape(rows.size(), rows.empty() ? 0 : rows.front().size(), "feature", "features");
  }

  if (form.dense) {
    rows = shap_dense_rows(values, row_count, feature_count);
    // The flat values are not used after this point; the rows carry the data into explain.
    values = {};
  }
  std::optional<BinningContext> context;
  // The context is built after the dense reshape, so a shape error is reported before a binning
  // error.
  if (binning) context = build_binning_context(std::move(*binning));
  // A null pointer means the form has no binning, which selects the plain engine calls in explain.
  return explain(form, artifact, rows, context ? &*context : nullptr);
}

// Signature and form are template arguments, so each of the twenty functions gets its own entry
// point with no lookup at run time.
template <const py::Signature& kSignature, ShapForm kForm>
PyObject* shap_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_scoring_call(shap_shortage(kForm), [&](ScoringShortage& shortage) {
    // release() hands the new reference to the interpreter. If run_shap_function throws, no result
    // object exists to leak.
    return run_shap_function(kSignature, kForm, args, nargs, kwnames, shortage).release();
  });
}

template <const py::Signature& kSignature, ShapForm kForm>
PyMethodDef* shap_def() {
  // Static per instantiation, so each function's PyMethodDef is built on its first request and
  // lives for the program.
  static PyMethodDef def = py::fastcall_def(kSignature, shap_entry<kSignature, kForm>);
  return &def;
}

using enum Explained;

// {explained, dense, binning, every_output}
constexpr ShapForm kRowsForm{Values, false, false, false};
constexpr ShapForm kRowsDenseForm{Values, true, false, false};
constexpr ShapForm kInteractionsForm{Interactions, false, false, false};
constexpr ShapForm kInteractionsDenseForm{Interactions, true, false, false};
constexpr ShapForm kInteractionsBinningForm{Interactions, false, true, false};
constexpr ShapForm kInteractionsDenseBinningForm{Interactions, true, true, false};
constexpr ShapForm kImportanceForm{Importance, false, false, false};
constexpr ShapForm kImportanceDenseForm{Importance, true, false, false};
constexpr ShapForm kRowsBinningForm{Values, false, true, false};
constexpr ShapForm kRowsDenseBinningForm{Values, true, true, false};
constexpr ShapForm kImportanceBinningForm{Importance, false, true, false};
constexpr ShapForm kImportanceDenseBinningForm{Importance, true, true, false};
constexpr ShapForm kRowsMultiForm{Values, false, false, true};
constexpr ShapForm kRowsDenseMultiForm{Values, true, false, true};
constexpr ShapForm kInteractionsMultiForm{Interactions, false, false, true};
constexpr ShapForm kInteractionsDenseMultiForm{Interactions, true, false, true};
constexpr ShapForm kRowsBinningMultiForm{Values, false, true, true};
constexpr ShapForm kRowsDenseBinningMultiForm{Values, true, true, true};
constexpr ShapForm kInteractionsBinningMultiForm{Interactions, false, true, true};
constexpr ShapForm kInteractionsDenseBinningMultiForm{Interactions, true, true, true};

// Signatures live at namespace scope because shap_def and shap_entry take them as reference
// template arguments, which need static storage duration. Each parameter list is built from the
// form it is paired with.
const py::Signature kRows("shap_explain_rows", shap_parameters(kRowsForm));
const py::Signature kRowsDense("shap_explain_rows_dense", shap_parameters(kRowsDenseForm));
const py::Signature kInteractions("shap_explain_interactions", shap_parameters(kInteractionsForm));
const py::Signature kInteractionsDense("shap_explain_interactions_dense", shap_parameters(kInteractionsDenseForm));
const py::Signature kInteractionsBinning("shap_explain_interactions_with_binning",
                                         shap_parameters(kInteractionsBinningForm));
const py::Signature kInteractionsDenseBinning("shap_explain_interactions_dense_with_binning",
                                              shap_parameters(kInteractionsDenseBinningForm));
const py::Signature kImportance("shap_global_importance", shap_parameters(kImportanceForm));
const py::Signature kImportanceDense("shap_global_importance_dense", shap_parameters(kImportanceDenseForm));
const py::Signature kRowsBinning("shap_explain_rows_with_binning", shap_parameters(kRowsBinningForm));
const py::Signature kRowsDenseBinning("shap_explain_rows_dense_with_binning", shap_parameters(kRowsDenseBinningForm));
const py::Signature kImportanceBinning("shap_global_importance_with_binning", shap_parameters(kImportanceBinningForm));
const py::Signature kImportanceDenseBinning("shap_global_importance_dense_with_binning",
                                            shap_parameters(kImportanceDenseBinningForm));
const py::Signature kRowsMulti("shap_explain_rows_multi", shap_parameters(kRowsMultiForm));
const py::Signature kRowsDenseMulti("shap_explain_rows_dense_multi", shap_parameters(kRowsDenseMultiForm));
const py::Signature kInteractionsMulti("shap_explain_interactions_multi", shap_parameters(kInteractionsMultiForm));
const py::Signature kInteractionsDenseMulti("shap_explain_interactions_dense_multi",
                                            shap_parameters(kInteractionsDenseMultiForm));
const py::Signature kRowsBinningMulti("shap_explain_rows_with_binning_multi", shap_parameters(kRowsBinningMultiForm));
const py::Signature kRowsDenseBinningMulti("shap_explain_rows_dense_with_binning_multi",
                                           shap_parameters(kRowsDenseBinningMultiForm));
const py::Signature kInteractionsBinningMulti("shap_explain_interactions_with_binning_multi",
                                              shap_parameters(kInteractionsBinningMultiForm));
const py::Signature kInteractionsDenseBinningMulti("shap_explain_interactions_dense_with_binning_multi",
                                                   shap_parameters(kInteractionsDenseBinningMultiForm));

}  // namespace

// Each accessor must pass the form its signature was built from, because run_shap_function reads
// arguments at the positions that form implies.
PyMethodDef* shap_explain_rows_def() { return shap_def<kRows, kRowsForm>(); }
PyMethodDef* shap_explain_rows_dense_def() { return shap_def<kRowsDense, kRowsDenseForm>(); }
PyMethodDef* shap_explain_interactions_def() { return shap_def<kInteractions, kInteractionsForm>(); }
PyMethodDef* shap_explain_interactions_dense_def() { return shap_def<kInteractionsDense, kInteractionsDenseForm>(); }
PyMethodDef* shap_explain_interactions_with_binning_def() {
  return shap_def<kInteractionsBinning, kInteractionsBinningForm>();
}
PyMethodDef* shap_explain_interactions_dense_with_binning_def() {
  return shap_def<kInteractionsDenseBinning, kInteractionsDenseBinningForm>();
}
PyMethodDef* shap_global_importance_def() { return shap_def<kImportance, kImportanceForm>(); }
PyMethodDef* shap_global_importance_dense_def() { return shap_def<kImportanceDense, kImportanceDenseForm>(); }
PyMethodDef* shap_explain_rows_with_binning_def() { return shap_def<kRowsBinning, kRowsBinningForm>(); }
PyMethodDef* shap_explain_rows_dense_with_binning_def() {
  return shap_def<kRowsDenseBinning, kRowsDenseBinningForm>();
}
PyMethodDef* shap_global_importance_with_binning_def() {
  return shap_def<kImportanceBinning, kImportanceBinningForm>();
}
PyMethodDef* shap_global_importance_dense_with_binning_def() {
  return shap_def<kImportanceDenseBinning, kImportanceDenseBinningForm>();
}
PyMethodDef* shap_explain_rows_multi_def() { return shap_def<kRowsMulti, kRowsMultiForm>(); }
PyMethodDef* shap_explain_rows_dense_multi_def() { return shap_def<kRowsDenseMulti, kRowsDenseMultiForm>(); }
PyMethodDef* shap_explain_interactions_multi_def() { return shap_def<kInteractionsMulti, kInteractionsMultiForm>(); }
PyMethodDef* shap_explain_interactions_dense_multi_def() {
  return shap_def<kInteractionsDenseMulti, kInteractionsDenseMultiForm>();
}
PyMethodDef* shap_explain_rows_with_binning_multi_def() {
  return shap_def<kRowsBinningMulti, kRowsBinningMultiForm>();
}
PyMethodDef* shap_explain_rows_dense_with_binning_multi_def() {
  return shap_def<kRowsDenseBinningMulti, kRowsDenseBinningMultiForm>();
}
PyMethodDef* shap_explain_interactions_with_binning_multi_def() {
  return shap_def<kInteractionsBinningMulti, kInteractionsBinningMultiForm>();
}
PyMethodDef* shap_explain_interactions_dense_with_binning_multi_def() {
  return shap_def<kInteractionsDenseBinningMulti, kInteractionsDenseBinningMultiForm>();
}

}  // namespace quorlane::module
