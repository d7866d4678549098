// Parsers of the text-valued and optional hyper-parameters of the training
// functions: each turns the converted arguments into the native setting they
// name and refuses anything else with a fixed message, thrown as
// EngineError::invalid_config (a ValueError in Python). Strings are matched
// exactly and case-sensitively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataset.h"
#include "core/train_params.h"
#include "engine/trainer/policy.h"

namespace quorlane {

LeafModel parse_leaf_model(std::string_view leaf_model);
LeafSolver parse_leaf_solver(std::string_view leaf_solver);

// Checks the radius (finite, >= 0; -0.0 passes) and the metric for every
// solver; the config is present exactly for LeafSolver::Dro.
std::optional<DroConfig> parse_dro_config(LeafSolver solver, float dro_radius, std::string_view dro_metric);

// Absent for "none"; the lambda and penalty checks apply to "none" as well.
std::optional<NeutralizationConfig> parse_neutralization_config(std::string_view neutralization,
                                                                float factor_neutralization_lambda,
                                                                float factor_penalty);

// Split-penalty neutralisation needs constant leaves.
void validate_neutralization_leaf_model(const std::optional<NeutralizationConfig>& config, LeafModel leaf_model);

// All three absent: none; all three given: the checked matrix (its CoreError
// text becomes the ValueError message); any other mix is refused.
std::optional<FactorExposureMatrix> parse_factor_exposure_matrix(std::optional<std::vector<float>> values,
                                                                 std::optional<std::uint64_t> row_count,
                                                                 std::optional<std::uint64_t> factor_count);

// "auto" or "manual".
TrainingPolicy parse_training_policy(std::string_view training_policy);

// "level" or "leaf".
TreeGrowth parse_tree_growth(std::string_view tree_growth);

// The joint trainer's own reading of the same values, with its own message
// "unknown tree_growth {:?}; expected 'level' or 'leaf'".
TreeGrowth parse_joint_tree_growth(std::string_view tree_growth);

struct BoostingModeArguments {
  std::string_view boosting_mode;
  std::optional<float> goss_top_rate;
  std::optional<float> goss_other_rate;
  std::optional<float> dart_drop_rate;
  std::optional<std::uint64_t> dart_max_drop;
  std::optional<std::string_view> dart_normalize_type;
  std::optional<std::string_view> dart_sample_type;
};

// Rates and counts are not range-checked here (validate_train_params does).
BoostingMode parse_boosting_mode(const BoostingModeArguments& arguments);

}  // namespace quorlane
