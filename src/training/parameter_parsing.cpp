/*
 * Turns the training call's string and numeric settings into the engine's enums and configs,
 * throwing EngineError::invalid_config on the first value it cannot accept. Range checks are
 * delegated to require_config with the named parameter_checks. Most parsers stand alone.
 * validate_neutralization_leaf_model takes the results of parse_neutralization_config and
 * parse_leaf_model, so it can only run after both. parse_boosting_mode reads a group of optional
 * arguments and requires those its chosen mode uses.
 */
#include "training/parameter_parsing.h"

#include <string>
#include <utility>

#include "core/error.h"
#include "core/training_parameters.h"
#include "model/error.h"

namespace quorlane {
namespace {

// Being noreturn lets each parser end in a call to it with no return statement after.
[[noreturn]] void invalid_config(std::string message) { throw EngineError::invalid_config(std::move(message)); }

}  // namespace

LeafModel parse_leaf_model(std::string_view leaf_model) {
  if (leaf_model == "constant") return LeafModel::Constant;
  if (leaf_model == "linear") return LeafModel::Linear;
  invalid_config("leaf_model must be 'constant' or 'linear', got '" + std::string(leaf_model) + "'");
}

LeafSolver parse_leaf_solver(std::string_view leaf_solver) {
  if (leaf_solver == "standard") return LeafSolver::Standard;
  if (leaf_solver == "dro") return LeafSolver::Dro;
  invalid_config("leaf_solver must be 'standard' or 'dro', got '" + std::string(leaf_solver) + "'");
}

std::optional<DroConfig> parse_dro_config(LeafSolver solver, float dro_radius, std::string_view dro_metric) {
  // The radius and metric are checked even for the standard solver, so a bad dro_radius fails a
  // fit that never uses DRO. A config is returned only for the dro solver.
  require_config(parameter_checks::dro_radius, dro_radius);
  if (dro_metric != "wasserstein") invalid_config("dro_metric must be 'wasserstein', got '" + std::string(dro_metric) + "'");
  if (solver == LeafSolver::Dro) return DroConfig{dro_radius};
  return std::nullopt;
}

std::optional<NeutralizationConfig> parse_neutralization_config(std::string_view neutralization,
                                                                float factor_neutralization_lambda,
                                                                float factor_penalty) {
  NeutralizationKind kind;
  if (neutralization == "none") {
    kind = NeutralizationKind::None;
  } else if (neutralization == "pre_target") {
    kind = NeutralizationKind::PreTarget;
  } else if (neutralization == "per_round_gradient") {
    kind = NeutralizationKind::PerRoundGradient;
  } else if (neutralization == "split_penalty") {
    kind = NeutralizationKind::SplitPenalty;
  } else {
    invalid_config("neutralization must be 'none', 'pre_target', 'per_round_gradient', or 'split_penalty', got '" +
                std::string(neutralization) + "'");
  }
  // The range checks run after the kind is parsed, so an unknown kind is reported before a bad
  // lambda or penalty.
  require_config(parameter_checks::factor_neutralization_lambda, factor_neutralization_lambda);
  require_config(parameter_checks::factor_penalty, factor_penalty);
  // -0.0 compares equal to zero, so it counts as "no penalty".
  if (factor_penalty != 0.0f && kind != NeutralizationKind::SplitPenalty) {
    invalid_config("factor_penalty is only valid with neutralization='split_penalty'");
  }
  // "none" returns nullopt only after the checks, so its lambda and penalty must still be in
  // range. For other kinds a zero penalty is kept as 0 in the config.
  if (kind == NeutralizationKind::None) return std::nullopt;
  NeutralizationConfig config;
  config.kind = kind;
  config.ridge_lambda = factor_neutralization_lambda;
  config.split_penalty = factor_penalty;
  return config;
}

void validate_neutralization_leaf_model(const std::optional<NeutralizationConfig>& config, LeafModel leaf_model) {
  // Only split penalty conflicts with linear leaves; the other kinds accept either leaf model.
  if (config && config->kind == NeutralizationKind::SplitPenalty && leaf_model == LeafModel::Linear) {
    invalid_config("neutralization='split_penalty' requires leaf_model='constant'");
  }
}

std::optional<FactorExposureMatrix> parse_factor_exposure_matrix(std::optional<std::vector<float>> values,
                                                                 std::optional<std::uint64_t> row_count,
                                                                 std::optional<std::uint64_t> factor_count) {
  // All three absent means no factor matrix. One or two of the three present is refused.
  if (!values && !row_count && !factor_count) return std::nullopt;
  if (!values || !row_count || !factor_count) {
    invalid_config(
        "factor_exposure_values, factor_exposure_row_count, and factor_exposure_factor_count must be provided "
        "together");
  }
  try {
    // The counts are cast from uint64 to size_t. FactorExposureMatrix::create checks the shape
    // against the values, and its CoreError is re-raised as invalid_config with the same text.
    return FactorExposureMatrix::create(static_cast<std::size_t>(*row_count), static_cast<std::size_t>(*factor_count),
                                        std::move(*values));
  } catch (const CoreError& error) {
    invalid_config(error.what());
  }
}

TrainingPolicy parse_training_policy(std::string_view training_policy) {
  if (training_policy == "auto") return TrainingPolicy::Auto;
  if (training_policy == "manual") return TrainingPolicy::Manual;
  // This parser and parse_tree_growth word their refusals with "received", where the others use
  // "got".
  throw EngineError::invalid_config("training_policy must be 'auto' or 'manual', received '" +
                                    std::string(training_policy) + "'");
}

TreeGrowth parse_tree_growth(std::string_view tree_growth) {
  if (tree_growth == "level") return TreeGrowth::Level;
  if (tree_growth == "leaf") return TreeGrowth::Leaf;
  throw EngineError::invalid_config("tree_growth must be 'level' or 'leaf', received '" + std::string(tree_growth) +
                                    "'");
}

// Accepts the same two values as parse_tree_growth but words its refusal differently, quoting the
// value through debug_quote.
TreeGrowth parse_joint_tree_growth(std::string_view tree_growth) {
  if (tree_growth == "level") return TreeGrowth::Level;
  if (tree_growth == "leaf") return TreeGrowth::Leaf;
  invalid_config("unknown tree_growth " + debug_quote(tree_growth) + "; expected 'level' or 'leaf'");
}

BoostingMode parse_boosting_mode(const BoostingModeArguments& arguments) {
  const std::string_view mode = arguments.boosting_mode;
  if (mode == "standard") return BoostingMode::Standard{};
  if (mode == "goss") {
    // Both rates are required and are checked in order, so a call missing both reports
    // goss_top_rate. Their values are passed on unchecked here.
    if (!arguments.goss_top_rate) invalid_config("boosting_mode='goss' requires goss_top_rate");
    if (!arguments.goss_other_rate) invalid_config("boosting_mode='goss' requires goss_other_rate");
    return BoostingMode::Goss{*arguments.goss_top_rate, *arguments.goss_other_rate};
  }
  if (mode == "dart") {
    if (!arguments.dart_drop_rate) invalid_config("boosting_mode='dart' requires dart_drop_rate");
    if (!arguments.dart_max_drop) invalid_config("boosting_mode='dart' requires dart_max_drop");
    BoostingMode::Dart dart;
    dart.drop_rate = *arguments.dart_drop_rate;
    // Example: dart_max_drop 50 becomes a size_t of 50.
    dart.max_drop = static_cast<std::size_t>(*arguments.dart_max_drop);
    // When not given, the normalize type defaults to "tree" and the sample type to "uniform".
    const std::string_view normalize = arguments.dart_normalize_type.value_or("tree");
    if (normalize == "tree") {
      dart.normalize_type = DartNormalizeType::Tree;
    } else if (normalize == "forest") {
      dart.normalize_type = DartNormalizeType::Forest;
    } else {
      invalid_config("dart_normalize_type must be 'tree' or 'forest', got " + debug_quote(normalize));
    }
    const std::string_view sample = arguments.dart_sample_type.value_or("uniform");
    if (sample == "uniform") {
      dart.sample_type = DartSampleType::Uniform;
    } else if (sample == "weighted") {
      dart.sample_type = DartSampleType::Weighted;
    } else {
      invalid_config("dart_sample_type must be 'uniform' or 'weighted', got " + debug_quote(sample));
    }
    return dart;
  }
  // Any other mode, including an empty string, is refused with the value quoted.
  invalid_config("boosting_mode must be 'standard', 'goss', or 'dart', got " + debug_quote(mode));
}

}  // namespace quorlane
