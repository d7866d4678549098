// The arguments of the five training functions, converted to native values.
//
// The functions share parameter names, kinds and defaults; each has its own
// parameter order, and its arguments, converted in that order, fill one
// TrainingArguments. A parameter a function lacks keeps the value the
// function's body would fill in for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/train_params.h"
#include "engine/objectives/objective.h"
#include "training/driver_inputs.h"

namespace quorlane {

// Reads the adaptive-rate settings from the caller's configuration; called
// once, at its place in the parse order, and may fail.
using MorphConfigReader = std::function<MorphConfig()>;

struct TrainingArguments {
  // Training data: rows (row forms), values (dense forms) or values_bytes.
  std::vector<std::vector<float>> rows;
  std::vector<float> values;
  std::span<const std::uint8_t> values_bytes;
  std::uint64_t row_count = 0;
  std::uint64_t feature_count = 0;
  std::vector<float> targets;
  std::span<const std::uint8_t> targets_bytes;

  float learning_rate = 0.0f;
  std::uint16_t max_depth = 0;
  float row_subsample = 0.0f;
  float col_subsample = 0.0f;
  float min_validation_improvement = 0.0f;
  std::uint64_t seed = 0;
  bool deterministic = false;
  std::uint64_t rounds = 6;
  std::optional<std::uint16_t> early_stopping_rounds;

  std::uint32_t min_data_in_leaf = 1;
  float lambda_l1 = 0.0f;
  float lambda_l2 = 0.0f;
  float min_child_hessian = 0.0f;
  std::optional<std::vector<float>> sample_weights;
  std::optional<std::vector<std::uint32_t>> group_id;
  float min_split_gain = 0.0f;

  std::optional<std::vector<std::vector<float>>> validation_rows;
  std::optional<std::vector<float>> validation_values;
  std::optional<std::span<const std::uint8_t>> validation_values_bytes;
  std::optional<std::uint64_t> validation_row_count;
  std::optional<std::vector<float>> validation_targets;
  std::optional<std::span<const std::uint8_t>> validation_targets_bytes;
  std::optional<std::vector<float>> validation_sample_weights;
  std::optional<std::vector<std::uint32_t>> validation_group_id;
  std::optional<std::vector<std::int64_t>> validation_time_index;

  std::optional<std::uint64_t> categorical_feature_index;
  std::optional<std::vector<std::string>> categorical_feature_values;
  std::optional<std::vector<std::string>> validation_categorical_feature_values;
  std::string_view training_policy = "auto";
  bool store_node_stats = false;
  double categorical_smoothing = 20.0;
  std::uint32_t categorical_min_samples_leaf = 1;
  bool categorical_time_aware = false;
  std::optional<std::vector<std::int64_t>> time_index;
  std::string_view continuous_binning_strategy = "linear";
  std::uint64_t continuous_binning_max_bins = 255;
  std::string_view objective = "squared_error";

  std::vector<std::int8_t> monotone_constraints;
  std::vector<float> feature_weights;
  std::vector<std::vector<std::uint32_t>> interaction_constraints;
  std::optional<std::uint64_t> max_leaves;
  std::string_view tree_growth = "level";
  std::optional<std::vector<std::uint64_t>> categorical_feature_indices;
  std::optional<std::vector<std::vector<std::string>>> categorical_feature_values_list;
  std::optional<std::vector<std::vector<std::string>>> validation_categorical_feature_values_list;
  std::optional<std::vector<std::uint8_t>> init_artifact_bytes;
  std::optional<std::uint64_t> num_classes;
  // The caller's objective (custom_objective_fn with custom_loss_fn) and
  // metric (custom_metric_fn).
  std::shared_ptr<const ObjectiveOps> custom_objective;
  MetricFactory custom_metric;
  std::uint64_t max_cat_threshold = 0;

  std::optional<MorphConfigReader> morph_config;
  std::string_view leaf_model = "constant";
  std::string_view leaf_solver = "standard";
  float dro_radius = 0.05f;
  std::string_view dro_metric = "wasserstein";
  std::string_view neutralization = "none";
  float factor_neutralization_lambda = 1e-6f;
  float factor_penalty = 0.0f;
  std::optional<std::vector<float>> factor_exposure_values;
  std::optional<std::uint64_t> factor_exposure_row_count;
  std::optional<std::uint64_t> factor_exposure_factor_count;
  std::string_view boosting_mode = "standard";
  std::optional<float> goss_top_rate;
  std::optional<float> goss_other_rate;
  std::optional<float> dart_drop_rate;
  std::optional<std::uint64_t> dart_max_drop;
  std::optional<std::string_view> dart_normalize_type;
  std::optional<std::string_view> dart_sample_type;
  std::optional<float> tweedie_variance_power;
  std::optional<float> quantile_alpha;
};

// The five training functions; which input form they take.
enum class TrainingForm {
  Rows,               // train_regression_artifact
  Dense,              // train_regression_artifact_dense
  RowsWithSummary,    // train_regression_artifact_with_summary
  DenseWithSummary,   // train_regression_artifact_dense_with_summary
  BytesWithSummary,   // train_regression_artifact_dense_with_summary_bytes
};

}  // namespace quorlane
