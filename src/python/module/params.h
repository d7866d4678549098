// Parsers of the text-valued and optional hyper-parameters of the training
// functions: each turns the Python values into the native setting it names
// and refuses anything else with a fixed message.
//
// Every parser throws py::PyError(ValueError, message), except
// parse_training_policy and parse_tree_growth, which throw
// EngineError::invalid_config (the functions translate it to the same
// ValueError). Strings are matched exactly and case-sensitively.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataset.h"
#include "core/train_params.h"
#include "engine/trainer/policy.h"

namespace quorlane::module {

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

// "auto" or "manual"; EngineError::invalid_config otherwise.
TrainingPolicy parse_training_policy(std::string_view training_policy);

// "level" or "leaf"; EngineError::invalid_config otherwise.
TreeGrowth parse_tree_growth(std::string_view tree_growth);

// The joint trainer's own reading of the same values: ValueError "unknown
// tree_growth {:?}; expected 'level' or 'leaf'" otherwise.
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

// Reads the known keys of a dict in a fixed order (unknown keys ignored); a
// value of the wrong type raises its conversion's own exception (TypeError,
// OverflowError) unchanged. Throws PythonErrorAlreadySet or PyError.
MorphConfig parse_morph_config_from_pydict(PyObject* morph_config);

}  // namespace quorlane::module
