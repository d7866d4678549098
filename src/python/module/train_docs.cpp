/*
 * Builds the help text of a training function by joining three parts in a fixed order: a paragraph
 * picked by the training form, a shared paragraph on the required parameters, and a defaults
 * section made from the parameter table the caller passes. The form paragraph says what the input
 * looks like (rows, dense row-major values or float32 bytes) and what comes back (artifact bytes
 * or a NativeTrainingResult).
 */
#include "python/module/train_docs.h"

#include <string_view>

namespace quorlane::module {
namespace {

// Each paragraph ends in a newline. The two forms without a summary name their _with_summary
// counterpart, which takes the extra inputs and returns the binning metadata.
const char* form_paragraph(TrainingForm form) {
  switch (form) {
    case TrainingForm::Rows:
      return "Train a model on rows (one list of feature values per row) and targets; return the artifact bytes.\n"
             "Binning metadata is not returned: train_regression_artifact_with_summary returns it for scoring raw\n"
             "values, and takes validation data, sample weights, query groups, several categorical columns,\n"
             "constraints, a model to continue, the class count and Python callbacks as well.\n";
    case TrainingForm::Dense:
      return "Train a model on values (row_count x feature_count, row-major) and targets; return the artifact "
             "bytes.\nBinning metadata is not returned: train_regression_artifact_dense_with_summary returns it for\n"
             "scoring raw values, and takes validation data, sample weights, query groups, several categorical\n"
             "columns, constraints, a model to continue, the class count and Python callbacks as well.\n";
    case TrainingForm::RowsWithSummary:
      return "Train a model on rows (one list of feature values per row) and targets; return a NativeTrainingResult\n"
             "(artifact_bytes, summary, continuous_binning_metadata, native_cat_mappings).\n";
    case TrainingForm::DenseWithSummary:
      return "Train a model on values (row_count x feature_count, row-major) and targets; return a "
             "NativeTrainingResult\n(artifact_bytes, summary, continuous_binning_metadata, native_cat_mappings).\n";
    case TrainingForm::BytesWithSummary:
      return "Train a model on values_bytes (row_count x feature_count, row-major) and targets_bytes, both "
             "little-endian\nfloat32 bytes (numpy: a.astype(np.float32).tobytes()); return a NativeTrainingResult\n"
             "(artifact_bytes, summary, continuous_binning_metadata, native_cat_mappings).\n";
  }
  // Reached only for a TrainingForm value outside the five cases; the text then starts directly
  // with the required-parameter paragraph.
  return "";
}

// Shared by all forms. The leading newline, added after the form paragraph's own trailing newline,
// leaves a blank line between the two.
constexpr std::string_view kRequired =
    "\nRequired: learning_rate; max_depth (trees are at most 20 levels deep: a larger max_depth grows the trees\n"
    "of 20); row_subsample and col_subsample, shares in (0, 1]; min_validation_improvement, by which a validation\n"
    "loss must beat the best one to count as a new best (read only with early_stopping_rounds); seed;\n"
    "deterministic (False mixes the clock into the seed).\n";

}  // namespace

std::string training_function_doc(TrainingForm form, std::span<const FunctionParameter> parameters) {
  std::string doc = form_paragraph(form);
  doc += kRequired;
  doc += "\nDefaults (None: absent):\n";
  // The defaults section is built from whatever parameter span is passed, so the listing follows
  // the caller's table rather than text kept in this file.
  doc += documented_defaults(parameters, false, 0);
  return doc;
}

}  // namespace quorlane::module
