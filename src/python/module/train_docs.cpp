#include "python/module/train_docs.h"

#include <cstring>
#include <string_view>

namespace quorlane::module {
namespace {

// What one defaulted parameter means. `value` is the default as the call
// uses it where the text signature prints "..."; nullptr keeps the
// signature's own default text.
struct DefaultNote {
  const char* name;
  const char* value;
  const char* meaning;
};

// Every parameter of the five functions that has a default, in the order of
// the longest parameter list.
constexpr DefaultNote kNotes[] = {
    {"rounds", "6", "boosting rounds; more than 4096 train 4096"},
    {"early_stopping_rounds", nullptr,
     "no early stopping; n stops after n rounds without a new best on the validation set and keeps the best "
     "round"},
    {"min_data_in_leaf", nullptr, "fewest rows per leaf (the \"auto\" policy raises it to 4, 8 or 16 from 1,024 rows)"},
    {"lambda_l1", nullptr, "L1 penalty on leaf values"},
    {"lambda_l2", nullptr, "L2 penalty on leaf values"},
    {"min_child_hessian", nullptr, "smallest hessian sum of a child"},
    {"sample_weights", nullptr, "every row weighs 1; else one finite weight > 0 per row"},
    {"group_id", nullptr,
     "no query groups; the ranking objectives need one id per row (a group is a run of equal ids)"},
    {"min_split_gain", nullptr, "smallest split gain (the \"auto\" policy floors it at 1e-4 or 0.001 from 1,024 rows)"},
    {"validation_rows", nullptr, "no validation set; else the validation rows, with validation_targets"},
    {"validation_values", nullptr,
     "no validation set; else the validation values, with validation_row_count and validation_targets"},
    {"validation_values_bytes", nullptr,
     "no validation set; else float32 bytes, with validation_row_count and validation_targets_bytes"},
    {"validation_row_count", nullptr, "rows of the validation set"},
    {"validation_targets", nullptr, "targets of the validation set"},
    {"validation_targets_bytes", nullptr, "targets of the validation set, as float32 bytes"},
    {"validation_sample_weights", nullptr, "every validation row weighs 1"},
    {"validation_group_id", nullptr, "ranking objectives need it with a validation set"},
    {"validation_time_index", nullptr, "time order of the validation rows (time-aware target encoding)"},
    {"categorical_feature_index", nullptr,
     "no categorical column; else the column whose strings are categorical_feature_values"},
    {"categorical_feature_values", nullptr, "one category string per row for categorical_feature_index"},
    {"validation_categorical_feature_values", nullptr, "the validation rows' strings of that column"},
    {"training_policy", nullptr,
     "derive leaf rows, split gain, subsampling and a stall stop from the data; \"manual\" uses the settings as "
     "given"},
    {"store_node_stats", nullptr, "no per-split statistics in the artifact"},
    {"categorical_smoothing", nullptr, "smoothing of the target encoding"},
    {"categorical_min_samples_leaf", nullptr, "fewest rows of a category for its own target encoding"},
    {"categorical_time_aware", nullptr, "target-encode from all rows, not only earlier ones in time_index order"},
    {"time_index", nullptr, "no time order of the rows"},
    {"continuous_binning_strategy", nullptr, "also \"quantile\" and \"rank\""},
    {"continuous_binning_max_bins", nullptr, "largest bin count, 2 to 65535 (above 255 the bins take 16 bits)"},
    {"objective", nullptr,
     "also \"binary_crossentropy\", \"multiclass_softmax\" (with num_classes), \"poisson\", \"gamma\", "
     "\"tweedie\", \"quantile\", \"rank_pairwise\", \"rank_ndcg\", \"rank_xendcg\", \"yetirank\", \"queryrmse\" "
     "(with group_id) and \"custom\" (with custom_objective_fn)"},
    {"monotone_constraints", "[]", "no constraint; else -1, 0 or 1 per feature"},
    {"feature_weights", "[]", "every feature weighs 1 in the split choice"},
    {"interaction_constraints", "[]", "any features may share a branch; else lists of feature indices"},
    {"max_leaves", nullptr, "no leaf budget; tree_growth=\"leaf\" needs one (at least 2)"},
    {"tree_growth", nullptr, "level by level; \"leaf\" grows best-first up to max_leaves"},
    {"categorical_feature_indices", nullptr, "several categorical columns, with categorical_feature_values_list"},
    {"categorical_feature_values_list", nullptr, "one list of category strings per row and column"},
    {"validation_categorical_feature_values_list", nullptr, "the validation rows' strings of those columns"},
    {"init_artifact_bytes", nullptr, "a fresh fit; else the artifact whose model the fit continues"},
    {"num_classes", nullptr, "\"multiclass_softmax\" needs it (targets are the class numbers 0 to K-1)"},
    {"custom_objective_fn", nullptr, "objective=\"custom\" needs fn(targets, predictions) -> (gradient, hessian)"},
    {"custom_loss_fn", nullptr, "the custom objective's loss fn(targets, predictions) -> float"},
    {"custom_metric_fn", nullptr,
     "no metric; fn(targets, predictions) -> (name, value, higher_is_better), which then decides early stopping"},
    {"max_cat_threshold", nullptr,
     "categorical columns are target-encoded; above 0 a column of 2 to max_cat_threshold categories (at most 255 "
     "with the default bins) is split natively"},
    {"morph_config", nullptr,
     "a constant learning rate; a dict turns the adaptive rate on (its keys default to morph_rate 0.1, "
     "evolution_pressure 0.2, morph_warmup_iters 5, info_score_weight 0.3, depth_penalty_base 0.9, "
     "balance_penalty True, lr_schedule \"constant\")"},
    {"leaf_model", nullptr, "also \"linear\""},
    {"leaf_solver", nullptr, "also \"dro\" (with dro_radius)"},
    {"dro_radius", nullptr, "radius of the \"dro\" leaf solver"},
    {"dro_metric", nullptr, "the only metric"},
    {"neutralization", nullptr, "also \"pre_target\", \"per_round_gradient\" and \"split_penalty\""},
    {"factor_neutralization_lambda", nullptr, "ridge lambda of the neutralisation"},
    {"factor_penalty", nullptr, "split penalty of neutralization=\"split_penalty\""},
    {"factor_exposure_values", nullptr, "no factor exposures; neutralisation needs them (row-major)"},
    {"factor_exposure_row_count", nullptr, "rows of the exposures"},
    {"factor_exposure_factor_count", nullptr, "factors of the exposures"},
    {"boosting_mode", nullptr,
     "also \"goss\" (with goss_top_rate and goss_other_rate) and \"dart\" (with dart_drop_rate and dart_max_drop)"},
    {"goss_top_rate", nullptr, "\"goss\" needs it"},
    {"goss_other_rate", nullptr, "\"goss\" needs it"},
    {"dart_drop_rate", nullptr, "\"dart\" needs it"},
    {"dart_max_drop", nullptr, "\"dart\" needs it"},
    {"dart_normalize_type", nullptr, "\"tree\" is used; also \"forest\""},
    {"dart_sample_type", nullptr, "\"uniform\" is used; also \"weighted\""},
    {"tweedie_variance_power", nullptr, "1.5 is used"},
    {"quantile_alpha", nullptr, "0.5 is used"},
};

const DefaultNote* note_for(const char* name) {
  for (const DefaultNote& note : kNotes) {
    if (std::strcmp(note.name, name) == 0) return &note;
  }
  return nullptr;
}

const char* form_paragraph(TrainingForm form) {
  switch (form) {
    case TrainingForm::Rows:
      return "Train a model on rows (one list of feature values per row) and targets; return the artifact bytes.\n"
             "Binning metadata is not returned: the summary forms return it for scoring raw values.\n";
    case TrainingForm::Dense:
      return "Train a model on values (row_count x feature_count, row-major) and targets; return the artifact "
             "bytes.\nBinning metadata is not returned: the summary forms return it for scoring raw values.\n";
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
  return "";
}

constexpr std::string_view kRequired =
    "\nRequired: learning_rate; max_depth (trees are at most 20 levels deep: a larger max_depth grows the trees\n"
    "of 20); row_subsample and col_subsample, shares in (0, 1]; min_validation_improvement, by which a validation\n"
    "loss must beat the best one to count as a new best (read only with early_stopping_rounds); seed;\n"
    "deterministic (False mixes the clock into the seed).\n";

}  // namespace

std::string training_function_doc(TrainingForm form, const std::vector<py::Param>& params) {
  std::string doc = form_paragraph(form);
  doc += kRequired;
  doc += "\nDefaults (None: absent):\n";
  for (const py::Param& param : params) {
    if (param.default_text == nullptr) continue;
    const DefaultNote* note = note_for(param.name);
    doc += "  ";
    doc += param.name;
    doc += '=';
    doc += note != nullptr && note->value != nullptr ? note->value : param.default_text;
    if (note != nullptr) {
      doc += ": ";
      doc += note->meaning;
    }
    doc += '\n';
  }
  return doc;
}

}  // namespace quorlane::module
