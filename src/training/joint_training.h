// The joint training call: one shared tree structure per round for K
// outputs on one dense matrix. Checks the outputs and their objectives,
// bins the matrix, reads the settings, resolves the native categorical
// columns and the model a fit continues, runs the joint trainer and saves
// its model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "training/parameter_parsing.h"
#include "training/training_arguments.h"

namespace quorlane {

// The converted arguments of the joint training function, in parameter order.
struct JointArguments {
  std::vector<float> x_values;  // row-major, row_count x feature_count
  std::size_t row_count = 0;
  std::size_t feature_count = 0;
  std::vector<std::vector<float>> targets_per_output;
  std::size_t n_outputs = 0;
  std::vector<std::string> per_output_objective_names;
  std::optional<std::vector<std::uint32_t>> group_id;
  std::size_t n_estimators = 0;
  float learning_rate = 0.0f;
  std::uint64_t seed = 0;
  std::uint16_t max_depth = 0;
  std::uint32_t min_data_in_leaf = 0;
  float lambda_l2 = 0.0f;
  std::size_t max_bin = 0;
  float min_split_gain = 0.0f;
  float row_subsample = 1.0f;
  float col_subsample = 1.0f;
  std::vector<std::vector<std::uint32_t>> interaction_constraints;
  std::string_view tree_growth = "level";
  std::optional<std::size_t> max_leaves;
  std::vector<std::size_t> categorical_feature_indices;
  std::size_t max_cat_threshold = 0;
  BoostingModeArguments boosting{"standard", {}, {}, {}, {}, {}, {}};
  std::optional<std::vector<std::uint8_t>> init_artifact_bytes;
  std::optional<std::vector<float>> init_baselines;
  std::optional<std::size_t> init_rounds_completed;
  std::optional<MorphConfigReader> morph_config;
  std::string_view leaf_solver = "standard";
  float dro_radius = 0.05f;
  std::string_view dro_metric = "wasserstein";
  std::optional<std::vector<float>> factor_exposure_values;
  std::optional<std::uint64_t> factor_exposure_row_count;
  std::optional<std::uint64_t> factor_exposure_factor_count;
  std::string_view neutralization = "none";
  float factor_neutralization_lambda = 1e-6f;
  float factor_penalty = 0.0f;
  std::optional<float> tweedie_variance_power;
  std::optional<float> quantile_alpha;
};

// What the joint predictor handle is built from.
struct JointTrainingResult {
  std::vector<std::uint8_t> artifact_bytes;
  std::vector<float> baselines;  // one per output
  std::size_t feature_count = 0;
  std::size_t rounds_completed = 0;
};

// The first failure ends the call: the joint checks and the trainer throw
// JointTrainingError, the parsers and the binning EngineError.
JointTrainingResult train_joint_multi_output(JointArguments& arguments);

}  // namespace quorlane
