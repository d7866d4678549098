// The parameters of the training functions, each declared once: its name,
// kind, default, where its value goes, which functions take it and how their
// signatures print it, its range check with the exact message, and what the
// documentation says of its default.
//
//   X(name, kind, default, holder, forms, single_use, joint_position, joint_use, check, meaning, joint_meaning)
//
// - kind: the native form of the converted argument (F32, OPT_LIST_U32, ...;
//   QUORLANE_TYPE_<kind> below); DICT and OBJECT are Python objects that the
//   module keeps (the morph_config dictionary, the callables).
// - default: the value a call without the argument uses. For an optional kind
//   absent is the default of the argument; a RECORD_VALUE field takes this
//   value then. The signatures and the documentation print it as written
//   here (2.5f as 2.5, false as False), None for an optional kind and []
//   for a list.
// - holder: RECORD (a field of TrainParams of the kind's type), RECORD_VALUE
//   (a field of the optional kind's value type, left at the default when the
//   argument is absent), ARGUMENT (a field of the converted arguments),
//   READER (read when the call reaches it) or CALLABLE (the caller's code).
// - forms: which of the five single-output functions take it (kRows ...
//   kBytesSummary); the order of the table is their parameter order.
// - single_use, joint_use: Required, Shown (the default printed), Elided
//   (printed "..."), EmptyList (a list whose default [] prints "..." and
//   which refuses None) or Absent; joint_position is the parameter's place in
//   train_joint_multi_label_ranker (0 when it has none).
// - check: CHECK(predicate, message), FAULTS(function giving the failure
//   message or none) or NO_CHECK; the validators run it.
// - meaning, joint_meaning: the documentation of the default ("{}" stands
//   for the default value, "{objectives}" for the objectives of
//   kObjectiveChoices that the documented function trains); the joint
//   function uses `meaning` where its own is nullptr. A meaning names only
//   parameters of every function that takes its row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/parameter_checks.h"

// The keys of the morph_config dictionary with their defaults as Python
// writes them, in the order the parser reads them: X(key, kind, default).
// The parser starts from these values (morph_config_defaults below) and the
// documentation of morph_config prints them. A dictionary without
// lr_schedule keeps a constant rate.
// clang-format off
#define QUORLANE_MORPH_CONFIG_KEYS(X) \
  X(morph_rate, F32, 0.1) \
  X(evolution_pressure, F32, 0.2) \
  X(morph_warmup_iters, U32, 5) \
  X(info_score_weight, F32, 0.3) \
  X(depth_penalty_base, F32, 0.9) \
  X(balance_penalty, BOOL, True)
// "morph_rate 0.1, ... balance_penalty True, " for the documentation.
#define QUORLANE_MORPH_KEY_DOCUMENTED(key, kind, python_default) #key " " #python_default ", "
#define QUORLANE_MORPH_CONFIG_DOCUMENTED_DEFAULTS QUORLANE_MORPH_CONFIG_KEYS(QUORLANE_MORPH_KEY_DOCUMENTED)

#define QUORLANE_TRAINING_PARAMETERS(X) \
  X(rows, LIST_LIST_F32, {}, ARGUMENT, kRows | kRowsSummary, Required, 0, Absent, NO_CHECK, nullptr, nullptr) \
  X(values, LIST_F32, {}, ARGUMENT, kDense | kDenseSummary, Required, 0, Absent, NO_CHECK, nullptr, nullptr) \
  X(values_bytes, BYTES, {}, ARGUMENT, kBytesSummary, Required, 0, Absent, NO_CHECK, nullptr, nullptr) \
  X(row_count, U64, 0, ARGUMENT, kDense | kDenseSummary | kBytesSummary, Required, 2, Required, NO_CHECK, nullptr, \
    nullptr) \
  X(feature_count, U64, 0, ARGUMENT, kDense | kDenseSummary | kBytesSummary, Required, 3, Required, NO_CHECK, \
    nullptr, nullptr) \
  X(targets, LIST_F32, {}, ARGUMENT, kRows | kDense | kRowsSummary | kDenseSummary, Required, 0, Absent, NO_CHECK, \
    nullptr, nullptr) \
  X(targets_bytes, BYTES, {}, ARGUMENT, kBytesSummary, Required, 0, Absent, NO_CHECK, nullptr, nullptr) \
  X(learning_rate, F32, 0.1f, RECORD, kAllForms, Required, 9, Required, \
    CHECK(in_unit_interval_open_closed, "learning_rate must be in (0.0, 1.0]"), nullptr, nullptr) \
  X(max_depth, U16, 6, RECORD, kAllForms, Required, 11, Required, \
    CHECK(positive, "max_depth must be greater than 0"), nullptr, nullptr) \
  X(row_subsample, F32, 1.0f, RECORD, kAllForms, Required, 16, Shown, \
    CHECK(in_unit_interval_open_closed, "row_subsample must be in (0.0, 1.0]"), nullptr, "share of rows per round") \
  X(col_subsample, F32, 1.0f, RECORD, kAllForms, Required, 17, Shown, \
    CHECK(in_unit_interval_open_closed, "col_subsample must be in (0.0, 1.0]"), nullptr, \
    "share of features per round") \
  X(min_validation_improvement, F32, 0.0f, RECORD, kAllForms, Required, 0, Absent, \
    CHECK(finite_non_negative, "min_validation_improvement must be finite and >= 0"), nullptr, nullptr) \
  X(seed, U64, 0, RECORD, kAllForms, Required, 10, Required, NO_CHECK, nullptr, nullptr) \
  X(deterministic, BOOL, true, RECORD, kAllForms, Required, 0, Absent, NO_CHECK, nullptr, nullptr) \
  X(rounds, U64, 6, ARGUMENT, kAllForms, Elided, 0, Absent, NO_CHECK, \
    "boosting rounds; more than 4096 train 4096", nullptr) \
  X(early_stopping_rounds, OPT_U16, std::nullopt, RECORD, kAllForms, Shown, 0, Absent, \
    CHECK(positive_when_set, "early_stopping_rounds must be greater than 0 when set"), \
    "no early stopping; with a validation set, n stops after n rounds without a new best validation loss and " \
    "keeps the best round", \
    nullptr) \
  X(min_data_in_leaf, U32, 1, RECORD, kSummaryForms, Shown, 12, Required, \
    CHECK(positive, "min_data_in_leaf must be greater than 0"), \
    "fewest rows per leaf (the \"auto\" policy raises it to 4, 8 or 16 from 1,024 rows)", nullptr) \
  X(lambda_l1, F32, 0.0f, RECORD, kSummaryForms, Shown, 0, Absent, \
    CHECK(finite_non_negative, "lambda_l1 must be finite and >= 0"), "L1 penalty on leaf values", nullptr) \
  X(lambda_l2, F32, 0.0f, RECORD, kSummaryForms, Shown, 13, Required, \
    CHECK(finite_non_negative, "lambda_l2 must be finite and >= 0"), "L2 penalty on leaf values", nullptr) \
  X(min_child_hessian, F32, 0.0f, RECORD, kSummaryForms, Shown, 0, Absent, \
    CHECK(finite_non_negative, "min_child_hessian must be finite and >= 0"), "smallest hessian sum of a child", \
    nullptr) \
  X(sample_weights, OPT_LIST_F32, std::nullopt, ARGUMENT, kSummaryForms, Shown, 0, Absent, NO_CHECK, \
    "every row weighs 1; else one finite weight > 0 per row", nullptr) \
  X(group_id, OPT_LIST_U32, std::nullopt, ARGUMENT, kSummaryForms, Shown, 7, Required, NO_CHECK, \
    "no query groups; the ranking objectives need one id per row (a group is a run of equal ids)", nullptr) \
  X(min_split_gain, F32, 0.0f, RECORD, kSummaryForms, Shown, 15, Shown, \
    CHECK(finite_non_negative, "min_split_gain must be finite and >= 0"), \
    "smallest split gain (the \"auto\" policy floors it at 1e-4 or 0.001 from 1,024 rows)", "smallest split gain") \
  X(validation_rows, OPT_LIST_LIST_F32, std::nullopt, ARGUMENT, kRowsSummary, Shown, 0, Absent, NO_CHECK, \
    "no validation set; else the validation rows, with validation_targets", nullptr) \
  X(validation_values, OPT_LIST_F32, std::nullopt, ARGUMENT, kDenseSummary, Shown, 0, Absent, NO_CHECK, \
    "no validation set; else the validation values, with validation_row_count and validation_targets", nullptr) \
  X(validation_values_bytes, OPT_BYTES, std::nullopt, ARGUMENT, kBytesSummary, Shown, 0, Absent, NO_CHECK, \
    "no validation set; else float32 bytes, with validation_row_count and validation_targets_bytes", nullptr) \
  X(validation_row_count, OPT_U64, std::nullopt, ARGUMENT, kDenseSummary | kBytesSummary, Shown, 0, Absent, \
    NO_CHECK, "rows of the validation set", nullptr) \
  X(validation_targets, OPT_LIST_F32, std::nullopt, ARGUMENT, kRowsSummary | kDenseSummary, Shown, 0, Absent, \
    NO_CHECK, "targets of the validation set", nullptr) \
  X(validation_targets_bytes, OPT_BYTES, std::nullopt, ARGUMENT, kBytesSummary, Shown, 0, Absent, NO_CHECK, \
    "targets of the validation set, as float32 bytes", nullptr) \
  X(validation_sample_weights, OPT_LIST_F32, std::nullopt, ARGUMENT, kSummaryForms, Shown, 0, Absent, NO_CHECK, \
    "every validation row weighs 1", nullptr) \
  X(validation_group_id, OPT_LIST_U32, std::nullopt, ARGUMENT, kSummaryForms, Shown, 0, Absent, NO_CHECK, \
    "ranking objectives need it with a validation set", nullptr) \
  X(validation_time_index, OPT_LIST_I64, std::nullopt, ARGUMENT, kSummaryForms, Shown, 0, Absent, NO_CHECK, \
    "time order of the validation rows (time-aware target encoding)", nullptr) \
  X(categorical_feature_index, OPT_U64, std::nullopt, ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "no categorical column; else the column whose strings are categorical_feature_values", nullptr) \
  X(categorical_feature_values, OPT_LIST_STRING, std::nullopt, ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "one category string per row for categorical_feature_index", nullptr) \
  X(validation_categorical_feature_values, OPT_LIST_STRING, std::nullopt, ARGUMENT, kSummaryForms, Shown, 0, \
    Absent, NO_CHECK, "the validation rows' strings of that column", nullptr) \
  X(training_policy, TEXT, "auto", ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "derive leaf rows, split gain, subsampling and a stall stop from the data; \"manual\" uses the settings as " \
    "given", nullptr) \
  X(store_node_stats, BOOL, false, ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "no per-split statistics in the artifact", nullptr) \
  X(categorical_smoothing, F64, 20.0, ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "smoothing of the target encoding", nullptr) \
  X(categorical_min_samples_leaf, U32, 1, ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "fewest rows of a category for its own target encoding", nullptr) \
  X(categorical_time_aware, BOOL, false, ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "target-encode from all rows, not only earlier ones in time_index order", nullptr) \
  X(time_index, OPT_LIST_I64, std::nullopt, ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "no time order of the rows", nullptr) \
  X(continuous_binning_strategy, TEXT, "linear", ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "also \"quantile\" and \"rank\"", nullptr) \
  X(continuous_binning_max_bins, U64, 255, ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "largest bin count, 2 to 65535 (above 255 the bins take 16 bits)", nullptr) \
  X(objective, TEXT, "squared_error", ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, \
    "also {objectives}", nullptr) \
  X(monotone_constraints, LIST_I8, {}, RECORD, kSummaryForms, Elided, 0, Absent, \
    CHECK(each_monotone_direction, "monotone_constraints values must be -1, 0, or +1"), \
    "no constraint; else -1, 0 or 1 per feature", nullptr) \
  X(feature_weights, LIST_F32, {}, RECORD, kSummaryForms, Elided, 0, Absent, \
    CHECK(each_finite_non_negative, "feature_weights values must be finite and >= 0"), \
    "every feature weighs 1 in the split choice", nullptr) \
  X(interaction_constraints, LIST_LIST_U32, {}, RECORD, kSummaryForms, Elided, 18, Elided, \
    FAULTS(interaction_constraints_fault), \
    "any features may share a branch; else lists of feature indices", nullptr) \
  X(max_leaves, OPT_U64, std::nullopt, RECORD, kSummaryForms, Shown, 20, Elided, \
    CHECK(at_least_two_when_set, "max_leaves must be >= 2 when set (a tree needs at least 2 leaves)"), \
    "no leaf budget; tree_growth=\"leaf\" needs one (at least 2)", "no leaf budget; tree_growth=\"leaf\" needs one") \
  X(tree_growth, TEXT, "level", ARGUMENT, kSummaryForms, Shown, 19, Elided, NO_CHECK, \
    "level by level; \"leaf\" grows best-first up to max_leaves", nullptr) \
  X(categorical_feature_indices, OPT_LIST_U64, std::nullopt, ARGUMENT, kSummaryForms, Shown, 21, EmptyList, \
    NO_CHECK, "several categorical columns, with categorical_feature_values_list", \
    "no native categorical columns") \
  X(categorical_feature_values_list, OPT_LIST_LIST_STRING, std::nullopt, ARGUMENT, kSummaryForms, Shown, 0, \
    Absent, NO_CHECK, "one list of category strings per row and column", nullptr) \
  X(validation_categorical_feature_values_list, OPT_LIST_LIST_STRING, std::nullopt, ARGUMENT, kSummaryForms, \
    Shown, 0, Absent, NO_CHECK, "the validation rows' strings of those columns", nullptr) \
  X(init_artifact_bytes, OPT_ARTIFACT, std::nullopt, ARGUMENT, kSummaryForms, Shown, 30, Elided, NO_CHECK, \
    "a fresh fit; else the artifact whose model the fit continues", \
    "a fresh fit; else the joint artifact whose model the fit continues") \
  X(num_classes, OPT_U64, std::nullopt, ARGUMENT, kSummaryForms, Shown, 0, Absent, NO_CHECK, \
    "\"multiclass_softmax\" needs it (targets are the class numbers 0 to K-1)", nullptr) \
  X(custom_objective_fn, OBJECT, std::nullopt, CALLABLE, kSummaryForms, Shown, 0, Absent, NO_CHECK, \
    "objective=\"custom\" needs fn(targets, predictions) -> (gradient, hessian)", nullptr) \
  X(custom_loss_fn, OBJECT, std::nullopt, CALLABLE, kSummaryForms, Shown, 0, Absent, NO_CHECK, \
    "the custom objective's loss fn(targets, predictions) -> float", nullptr) \
  X(custom_metric_fn, OBJECT, std::nullopt, CALLABLE, kSummaryForms, Shown, 0, Absent, NO_CHECK, \
    "no metric; fn(targets, predictions) -> (name, value, higher_is_better), which then decides early stopping", \
    nullptr) \
  X(max_cat_threshold, U64, 0, ARGUMENT, kSummaryForms, Shown, 22, Shown, NO_CHECK, \
    "categorical columns are target-encoded; above 0 a column of 2 to max_cat_threshold categories (at most 255 " \
    "with the default bins) is split natively", \
    "categorical_feature_indices is ignored; above 0 a listed column holding the ids 0 to K-1, 2 <= K <= min(64, " \
    "max_cat_threshold), is split natively") \
  X(morph_config, DICT, std::nullopt, READER, kAllForms, Shown, 33, Elided, NO_CHECK, \
    "a constant learning rate; a dict turns the adaptive rate on (its keys default to " \
    QUORLANE_MORPH_CONFIG_DOCUMENTED_DEFAULTS "lr_schedule \"constant\")", \
    "a constant learning rate; a dict turns the adaptive rate on") \
  X(leaf_model, TEXT, "constant", ARGUMENT, kAllForms, Shown, 0, Absent, NO_CHECK, "also \"linear\"", nullptr) \
  X(leaf_solver, TEXT, "standard", ARGUMENT, kAllForms, Shown, 34, Elided, NO_CHECK, \
    "also \"dro\" (with dro_radius)", nullptr) \
  X(dro_radius, F32, 0.05f, ARGUMENT, kAllForms, Shown, 35, Shown, \
    CHECK(finite_non_negative, "dro_radius must be finite and >= 0"), "radius of the \"dro\" leaf solver", nullptr) \
  X(dro_metric, TEXT, "wasserstein", ARGUMENT, kAllForms, Shown, 36, Elided, NO_CHECK, "the only metric", nullptr) \
  X(neutralization, TEXT, "none", ARGUMENT, kAllForms, Shown, 40, Elided, NO_CHECK, \
    "also \"pre_target\", \"per_round_gradient\" and \"split_penalty\"", nullptr) \
  X(factor_neutralization_lambda, F32, 1e-6f, ARGUMENT, kAllForms, Shown, 41, Shown, \
    CHECK(finite_non_negative, "factor_neutralization_lambda must be finite and >= 0"), \
    "ridge lambda of the neutralisation", nullptr) \
  X(factor_penalty, F32, 0.0f, ARGUMENT, kAllForms, Shown, 42, Shown, \
    CHECK(finite_non_negative, "factor_penalty must be finite and >= 0"), \
    "split penalty of neutralization=\"split_penalty\"", nullptr) \
  X(factor_exposure_values, OPT_LIST_F32, std::nullopt, ARGUMENT, kAllForms, Shown, 37, Elided, NO_CHECK, \
    "no factor exposures; neutralisation needs them (row-major)", nullptr) \
  X(factor_exposure_row_count, OPT_U64, std::nullopt, ARGUMENT, kAllForms, Shown, 38, Elided, NO_CHECK, \
    "rows of the exposures", nullptr) \
  X(factor_exposure_factor_count, OPT_U64, std::nullopt, ARGUMENT, kAllForms, Shown, 39, Elided, NO_CHECK, \
    "factors of the exposures", nullptr) \
  X(boosting_mode, TEXT, "standard", ARGUMENT, kAllForms, Shown, 23, Elided, NO_CHECK, \
    "also \"goss\" (with goss_top_rate and goss_other_rate) and \"dart\" (with dart_drop_rate and dart_max_drop)", \
    nullptr) \
  X(goss_top_rate, OPT_F32, std::nullopt, ARGUMENT, kAllForms, Shown, 24, Elided, \
    CHECK(in_open_unit_interval, "boosting_mode='goss' requires goss_top_rate in (0, 1), got {}"), \
    "\"goss\" needs it", nullptr) \
  X(goss_other_rate, OPT_F32, std::nullopt, ARGUMENT, kAllForms, Shown, 25, Elided, \
    CHECK(in_open_unit_interval, "boosting_mode='goss' requires goss_other_rate in (0, 1), got {}"), \
    "\"goss\" needs it", nullptr) \
  X(dart_drop_rate, OPT_F32, std::nullopt, ARGUMENT, kAllForms, Shown, 26, Elided, \
    CHECK(in_open_unit_interval, "boosting_mode='dart' requires dart_drop_rate in (0, 1), got {}"), \
    "\"dart\" needs it", nullptr) \
  X(dart_max_drop, OPT_U64, std::nullopt, ARGUMENT, kAllForms, Shown, 27, Elided, \
    CHECK(positive, "boosting_mode='dart' requires dart_max_drop >= 1"), "\"dart\" needs it", nullptr) \
  X(dart_normalize_type, OPT_TEXT, std::nullopt, ARGUMENT, kAllForms, Shown, 28, Elided, NO_CHECK, \
    "\"tree\" is used; also \"forest\"", nullptr) \
  X(dart_sample_type, OPT_TEXT, std::nullopt, ARGUMENT, kAllForms, Shown, 29, Elided, NO_CHECK, \
    "\"uniform\" is used; also \"weighted\"", nullptr) \
  X(tweedie_variance_power, OPT_F32, 1.5f, RECORD_VALUE, kAllForms, Shown, 43, Elided, NO_CHECK, "{} is used", \
    nullptr) \
  X(quantile_alpha, OPT_F32, 0.5f, RECORD_VALUE, kAllForms, Shown, 44, Elided, NO_CHECK, "{} is used", nullptr) \
  X(x_values, LIST_F32, {}, ARGUMENT, 0, Absent, 1, Required, NO_CHECK, nullptr, nullptr) \
  X(targets_per_output, LIST_LIST_F32, {}, ARGUMENT, 0, Absent, 4, Required, NO_CHECK, nullptr, nullptr) \
  X(n_outputs, U64, 0, ARGUMENT, 0, Absent, 5, Required, NO_CHECK, nullptr, nullptr) \
  X(per_output_objective_names, LIST_STRING, {}, ARGUMENT, 0, Absent, 6, Required, NO_CHECK, nullptr, nullptr) \
  X(n_estimators, U64, 0, ARGUMENT, 0, Absent, 8, Required, NO_CHECK, nullptr, nullptr) \
  X(max_bin, U64, 0, ARGUMENT, 0, Absent, 14, Required, \
    CHECK(at_most_255, "max_bin must be at most 255 (the joint trainer reads 8-bit bins), got {}"), nullptr, \
    nullptr) \
  X(init_baselines, OPT_LIST_F32, std::nullopt, ARGUMENT, 0, Absent, 31, Elided, NO_CHECK, nullptr, \
    "init_artifact_bytes needs the baselines returned with it") \
  X(init_rounds_completed, OPT_U64, std::nullopt, ARGUMENT, 0, Absent, 32, Elided, NO_CHECK, nullptr, \
    "the continued model's own round count")
// clang-format on

namespace quorlane {

// The native form of each kind.
#define QUORLANE_TYPE_F32 float
#define QUORLANE_TYPE_F64 double
#define QUORLANE_TYPE_U16 std::uint16_t
#define QUORLANE_TYPE_U32 std::uint32_t
#define QUORLANE_TYPE_U64 std::uint64_t
#define QUORLANE_TYPE_BOOL bool
#define QUORLANE_TYPE_TEXT std::string_view
#define QUORLANE_TYPE_BYTES std::span<const std::uint8_t>
#define QUORLANE_TYPE_LIST_F32 std::vector<float>
#define QUORLANE_TYPE_LIST_I8 std::vector<std::int8_t>
#define QUORLANE_TYPE_LIST_STRING std::vector<std::string>
#define QUORLANE_TYPE_LIST_LIST_F32 std::vector<std::vector<float>>
#define QUORLANE_TYPE_LIST_LIST_U32 std::vector<std::vector<std::uint32_t>>
#define QUORLANE_TYPE_OPT_F32 std::optional<float>
#define QUORLANE_TYPE_OPT_U16 std::optional<std::uint16_t>
#define QUORLANE_TYPE_OPT_U64 std::optional<std::uint64_t>
#define QUORLANE_TYPE_OPT_TEXT std::optional<std::string_view>
#define QUORLANE_TYPE_OPT_BYTES std::optional<std::span<const std::uint8_t>>
#define QUORLANE_TYPE_OPT_ARTIFACT std::optional<std::vector<std::uint8_t>>
#define QUORLANE_TYPE_OPT_LIST_F32 std::optional<std::vector<float>>
#define QUORLANE_TYPE_OPT_LIST_U32 std::optional<std::vector<std::uint32_t>>
#define QUORLANE_TYPE_OPT_LIST_U64 std::optional<std::vector<std::uint64_t>>
#define QUORLANE_TYPE_OPT_LIST_I64 std::optional<std::vector<std::int64_t>>
#define QUORLANE_TYPE_OPT_LIST_STRING std::optional<std::vector<std::string>>
#define QUORLANE_TYPE_OPT_LIST_LIST_F32 std::optional<std::vector<std::vector<float>>>
#define QUORLANE_TYPE_OPT_LIST_LIST_STRING std::optional<std::vector<std::vector<std::string>>>
// The module's Python objects (the morph_config dictionary, the callables).
struct PythonObject {};
#define QUORLANE_TYPE_DICT PythonObject
#define QUORLANE_TYPE_OBJECT PythonObject
// The value type of an optional kind, for a RECORD_VALUE field.
#define QUORLANE_VALUE_TYPE_OPT_F32 float

// How the signatures and the documentation print a kind's default: as the
// default is written, as None (an optional kind, a Python object), or as []
// (a list).
enum class DefaultStyle : std::uint8_t { Written, None, EmptyList };

template <class T>
inline constexpr DefaultStyle kDefaultStyle = DefaultStyle::Written;
template <class T>
inline constexpr DefaultStyle kDefaultStyle<std::optional<T>> = DefaultStyle::None;
template <>
inline constexpr DefaultStyle kDefaultStyle<PythonObject> = DefaultStyle::None;
template <class T>
inline constexpr DefaultStyle kDefaultStyle<std::vector<T>> = DefaultStyle::EmptyList;

// The five single-output training functions, as bits of the forms column.
inline constexpr std::uint8_t kRows = 1;           // train_regression_artifact
inline constexpr std::uint8_t kDense = 2;          // train_regression_artifact_dense
inline constexpr std::uint8_t kRowsSummary = 4;    // train_regression_artifact_with_summary
inline constexpr std::uint8_t kDenseSummary = 8;   // train_regression_artifact_dense_with_summary
inline constexpr std::uint8_t kBytesSummary = 16;  // train_regression_artifact_dense_with_summary_bytes
inline constexpr std::uint8_t kSummaryForms = kRowsSummary | kDenseSummary | kBytesSummary;
inline constexpr std::uint8_t kAllForms = kRows | kDense | kSummaryForms;

// The Python name of the function of each form bit, by bit position.
inline constexpr std::string_view kFormFunctionNames[] = {
    "train_regression_artifact", "train_regression_artifact_dense", "train_regression_artifact_with_summary",
    "train_regression_artifact_dense_with_summary", "train_regression_artifact_dense_with_summary_bytes"};

// The values of `objective` besides its default, in the order its
// documentation lists them, each with the parameter it needs (empty: none).
// A function without that parameter cannot train the objective; its
// documentation names the functions that can.
struct ObjectiveChoice {
  std::string_view name;
  std::string_view needs;
};
inline constexpr ObjectiveChoice kObjectiveChoices[] = {
    {"binary_crossentropy", ""},   {"poisson", ""},           {"gamma", ""},
    {"tweedie", ""},               {"quantile", ""},          {"multiclass_softmax", "num_classes"},
    {"rank_pairwise", "group_id"}, {"rank_ndcg", "group_id"}, {"rank_xendcg", "group_id"},
    {"yetirank", "group_id"},      {"queryrmse", "group_id"}, {"custom", "custom_objective_fn"}};

// How a function takes a parameter.
enum class ParameterUse : std::uint8_t {
  Absent,     // not a parameter of the function
  Required,   // no default; an optional kind still takes None
  Shown,      // the default, printed in the signature
  Elided,     // the default, printed "..."
  EmptyList,  // an optional list whose default is an empty list: prints "...", refuses None
};

// One row of the table, as the signatures, converters and documentation read it.
struct TrainingParameter {
  std::string_view name;
  std::string_view default_written;  // the default as the table writes it
  DefaultStyle style;
  std::uint8_t forms;
  ParameterUse single_use;
  std::size_t joint_position;  // 1-based; 0: not a parameter of the joint function
  ParameterUse joint_use;
  const char* meaning;
  const char* joint_meaning;

  // The default as Python writes it: None, [], False/True, a number without
  // its f suffix, a text in double quotes.
  std::string python_default() const;
  // The default value itself (for "{}" in a meaning): the number or text.
  std::string default_value_text() const;
};

#define QUORLANE_PARAMETER_ROW(name, kind, default_value, holder, forms, single_use, joint_position, joint_use, \
                               check, meaning, joint_meaning)                                                 \
  TrainingParameter{#name, #default_value, kDefaultStyle<QUORLANE_TYPE_##kind>, forms,                     \
                    ParameterUse::single_use, joint_position, ParameterUse::joint_use, meaning, joint_meaning},

// Every parameter, in table order.
inline constexpr TrainingParameter kTrainingParameters[] = {QUORLANE_TRAINING_PARAMETERS(QUORLANE_PARAMETER_ROW)};
#undef QUORLANE_PARAMETER_ROW

// The default of each parameter with a single value, by name, for the
// records below the training functions that start from the same value:
// parameter_defaults::quantile_alpha ... A list or an optional value has
// none.
struct NoDefaultConstant {
  constexpr NoDefaultConstant() = default;
  constexpr NoDefaultConstant(std::nullopt_t) {}
};
template <class T>
using DefaultConstant =
    std::conditional_t<std::is_arithmetic_v<T> || std::is_same_v<T, std::string_view>, T, NoDefaultConstant>;
// A RECORD_VALUE parameter has the value of its optional kind as default.
#define QUORLANE_DEFAULT_OF_HOLDER_RECORD_VALUE(name, kind, value) \
  inline constexpr QUORLANE_VALUE_TYPE_##kind name = value;
#define QUORLANE_DEFAULT_OF_HOLDER_RECORD(name, kind, value) \
  inline constexpr DefaultConstant<QUORLANE_TYPE_##kind> name = value;
#define QUORLANE_DEFAULT_OF_HOLDER_ARGUMENT QUORLANE_DEFAULT_OF_HOLDER_RECORD
#define QUORLANE_DEFAULT_OF_HOLDER_READER(name, kind, value)
#define QUORLANE_DEFAULT_OF_HOLDER_CALLABLE(name, kind, value)
#define QUORLANE_PARAMETER_DEFAULT(name, kind, default_value, holder, ...) \
  QUORLANE_DEFAULT_OF_HOLDER_##holder(name, kind, default_value)
namespace parameter_defaults {
QUORLANE_TRAINING_PARAMETERS(QUORLANE_PARAMETER_DEFAULT)
}  // namespace parameter_defaults
#undef QUORLANE_PARAMETER_DEFAULT

// The values of the morph_config dictionary's keys when absent, by key:
// morph_config_defaults::morph_rate ..., and the warm-up share of a
// "warmup_cosine" schedule without lr_warmup_frac.
#define QUORLANE_MORPH_VALUE_F32(python_default) python_default##f
#define QUORLANE_MORPH_VALUE_U32(python_default) python_default##u
#define QUORLANE_MORPH_VALUE_BOOL(python_default) QUORLANE_MORPH_PYTHON_##python_default
#define QUORLANE_MORPH_PYTHON_True true
#define QUORLANE_MORPH_PYTHON_False false
#define QUORLANE_MORPH_DEFAULT(key, kind, python_default) \
  inline constexpr QUORLANE_TYPE_##kind key = QUORLANE_MORPH_VALUE_##kind(python_default);
namespace morph_config_defaults {
QUORLANE_MORPH_CONFIG_KEYS(QUORLANE_MORPH_DEFAULT)
inline constexpr float lr_warmup_frac = 0.1f;
}  // namespace morph_config_defaults
#undef QUORLANE_MORPH_DEFAULT

// The check of each parameter, by name: parameter_checks::learning_rate ...
#define CHECK(predicate, message) \
  ::quorlane::ParameterCheck{[](const auto& v) { return parameter_ranges::predicate(v); }, message}
#define FAULTS(function) ::quorlane::ParameterFaults{[](const auto& v) { return function(v); }}
#define NO_CHECK ::quorlane::ParameterCheck{[](const auto&) { return true; }, ""}
namespace parameter_checks {
#define QUORLANE_PARAMETER_CHECK(name, kind, default_value, holder, forms, single_use, joint_position, joint_use, \
                                 check, ...)                                                                    \
  inline constexpr auto name = check;
QUORLANE_TRAINING_PARAMETERS(QUORLANE_PARAMETER_CHECK)
#undef QUORLANE_PARAMETER_CHECK
}  // namespace parameter_checks
#undef CHECK
#undef FAULTS
#undef NO_CHECK

}  // namespace quorlane
