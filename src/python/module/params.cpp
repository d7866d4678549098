/*
 * Turns the text-valued and optional training settings coming from Python into native values,
 * rejecting anything else with a fixed message. Each parser stands alone and checks in a fixed
 * order, so the caller sees the message of the first check that fails. Most refusals go through
 * value_error, which throws a ValueError. parse_training_policy and parse_tree_growth throw
 * EngineError::invalid_config instead, while parse_joint_tree_growth accepts the same words under
 * a different message. parse_morph_config_from_pydict starts from fixed defaults and overrides
 * only the keys present in the dict.
 */
#include "python/module/params.h"

#include <cmath>
#include <utility>

#include "core/error.h"
#include "model/error.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"

namespace quorlane::module {
namespace {

using py::value_error;

// "Finite and >= 0" as a plain f32 comparison: NaN and infinities fail, -0.0 passes.
bool finite_non_negative(float value) { return std::isfinite(value) && value >= 0.0f; }

// The value of `key` in the dict (borrowed), nullptr when absent.
PyObject* dict_item(PyObject* dict, const char* key) {
  // PyDict_GetItemString returns a borrowed reference, or NULL when the key is missing.
  PyObject* value = PyDict_GetItemString(dict, key);
  return value;
}

}  // namespace

// value_error throws, so no return is needed after it.
LeafModel parse_leaf_model(std::string_view leaf_model) {
  if (leaf_model == "constant") return LeafModel::Constant;
  if (leaf_model == "linear") return LeafModel::Linear;
  value_error("leaf_model must be 'constant' or 'linear', got '" + std::string(leaf_model) + "'");
}

LeafSolver parse_leaf_solver(std::string_view leaf_solver) {
  if (leaf_solver == "standard") return LeafSolver::Standard;
  if (leaf_solver == "dro") return LeafSolver::Dro;
  value_error("leaf_solver must be 'standard' or 'dro', got '" + std::string(leaf_solver) + "'");
}

std::optional<DroConfig> parse_dro_config(LeafSolver solver, float dro_radius, std::string_view dro_metric) {
  // The radius and the metric are checked for every solver: Standard with dro_radius = -1 is still
  // refused, and a NaN radius fails as well.
  if (!finite_non_negative(dro_radius)) value_error("dro_radius must be finite and >= 0");
  if (dro_metric != "wasserstein") value_error("dro_metric must be 'wasserstein', got '" + std::string(dro_metric) + "'");
  // For example, Dro with radius 0.5 yields DroConfig{0.5}, while Standard with the same valid
  // inputs yields nullopt.
  if (solver == LeafSolver::Dro) return DroConfig{dro_radius};
  return std::nullopt;
}

std::optional<NeutralizationConfig> parse_neutralization_config(std::string_view neutralization,
                                                                float factor_neutralization_lambda,
                                                                float factor_penalty) {
  // kind stays unset only on the final branch, which throws.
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
    value_error("neutralization must be 'none', 'pre_target', 'per_round_gradient', or 'split_penalty', got '" +
                std::string(neutralization) + "'");
  }
  // The name is checked first, then the lambda, then the penalty, then the pairing of penalty and
  // kind; a bad name is reported even when the numbers are also bad.
  if (!finite_non_negative(factor_neutralization_lambda)) {
    value_error("factor_neutralization_lambda must be finite and >= 0");
  }
  if (!finite_non_negative(factor_penalty)) value_error("factor_penalty must be finite and >= 0");
  // -0.0 compares equal to zero, so it counts as "no penalty".
  if (factor_penalty != 0.0f && kind != NeutralizationKind::SplitPenalty) {
    // For example, "per_round_gradient" with factor_penalty 0.5 is refused here, while the same
    // call with penalty 0 passes.
    value_error("factor_penalty is only valid with neutralization='split_penalty'");
  }
  // "none" returns only after the checks above, so an out-of-range lambda or a non-zero penalty is
  // still refused.
  if (kind == NeutralizationKind::None) return std::nullopt;
  NeutralizationConfig config;
  config.kind = kind;
  config.ridge_lambda = factor_neutralization_lambda;
  config.split_penalty = factor_penalty;
  return config;
}

void validate_neutralization_leaf_model(const std::optional<NeutralizationConfig>& config, LeafModel leaf_model) {
  if (config && config->kind == NeutralizationKind::SplitPenalty && leaf_model == LeafModel::Linear) {
    value_error("neutralization='split_penalty' requires leaf_model='constant'");
  }
}

std::optional<FactorExposureMatrix> parse_factor_exposure_matrix(std::optional<std::vector<float>> values,
                                                                 std::optional<std::uint64_t> row_count,
                                                                 std::optional<std::uint64_t> factor_count) {
  // Matrix omitted altogether: no exposure matrix and no error.
  if (!values && !row_count && !factor_count) return std::nullopt;
  // Partial input such as values without the two counts is refused, rather than filled in from
  // defaults.
  if (!values || !row_count || !factor_count) {
    value_error(
        "factor_exposure_values, factor_exposure_row_count, and factor_exposure_factor_count must be provided "
        "together");
  }
  // The shape checks live in FactorExposureMatrix::create; its CoreError text is passed on as the
  // ValueError message.
  try {
    return FactorExposureMatrix::create(static_cast<std::size_t>(*row_count), static_cast<std::size_t>(*factor_count),
                                        std::move(*values));
  } catch (const CoreError& error) {
    value_error(error.what());
  }
}

TrainingPolicy parse_training_policy(std::string_view training_policy) {
  if (training_policy == "auto") return TrainingPolicy::Auto;
  if (training_policy == "manual") return TrainingPolicy::Manual;
  // Throws EngineError, not ValueError, unlike the parsers above.
  throw EngineError::invalid_config("training_policy must be 'auto' or 'manual', received '" +
                                    std::string(training_policy) + "'");
}

TreeGrowth parse_tree_growth(std::string_view tree_growth) {
  if (tree_growth == "level") return TreeGrowth::Level;
  if (tree_growth == "leaf") return TreeGrowth::Leaf;
  throw EngineError::invalid_config("tree_growth must be 'level' or 'leaf', received '" + std::string(tree_growth) +
                                    "'");
}

// Accepts the same two words as parse_tree_growth but refuses with a ValueError whose text quotes
// the value through debug_quote.
TreeGrowth parse_joint_tree_growth(std::string_view tree_growth) {
  if (tree_growth == "level") return TreeGrowth::Level;
  if (tree_growth == "leaf") return TreeGrowth::Leaf;
  value_error("unknown tree_growth " + debug_quote(tree_growth) + "; expected 'level' or 'leaf'");
}

BoostingMode parse_boosting_mode(const BoostingModeArguments& arguments) {
  const std::string_view mode = arguments.boosting_mode;
  // "standard" ignores every goss and dart argument, even when they are given.
  if (mode == "standard") return BoostingMode::Standard{};
  if (mode == "goss") {
    // For goss, only the presence of both rates is checked here, not their range.
    if (!arguments.goss_top_rate) value_error("boosting_mode='goss' requires goss_top_rate");
    if (!arguments.goss_other_rate) value_error("boosting_mode='goss' requires goss_other_rate");
    return BoostingMode::Goss{*arguments.goss_top_rate, *arguments.goss_other_rate};
  }
  if (mode == "dart") {
    if (!arguments.dart_drop_rate) value_error("boosting_mode='dart' requires dart_drop_rate");
    if (!arguments.dart_max_drop) value_error("boosting_mode='dart' requires dart_max_drop");
    BoostingMode::Dart dart;
    dart.drop_rate = *arguments.dart_drop_rate;
    // dart_max_drop arrives as a uint64 and is narrowed to size_t here.
    dart.max_drop = static_cast<std::size_t>(*arguments.dart_max_drop);
    // When dart_normalize_type is absent it reads as "tree"; an absent dart_sample_type likewise
    // reads as "uniform".
    const std::string_view normalize = arguments.dart_normalize_type.value_or("tree");
    if (normalize == "tree") {
      dart.normalize_type = DartNormalizeType::Tree;
    } else if (normalize == "forest") {
      dart.normalize_type = DartNormalizeType::Forest;
    } else {
      value_error("dart_normalize_type must be 'tree' or 'forest', got " + debug_quote(normalize));
    }
    const std::string_view sample = arguments.dart_sample_type.value_or("uniform");
    if (sample == "uniform") {
      dart.sample_type = DartSampleType::Uniform;
    } else if (sample == "weighted") {
      dart.sample_type = DartSampleType::Weighted;
    } else {
      value_error("dart_sample_type must be 'uniform' or 'weighted', got " + debug_quote(sample));
    }
    return dart;
  }
  value_error("boosting_mode must be 'standard', 'goss', or 'dart', got " + debug_quote(mode));
}

// These fixed values are the defaults; a key that is missing from the dict keeps its value from
// here.
MorphConfig parse_morph_config_from_pydict(PyObject* morph_config) {
  MorphConfig config;
  config.morph_rate = 0.1f;
  config.evolution_pressure = 0.2f;
  config.morph_warmup_iters = 5;
  config.info_score_weight = 0.3f;
  config.depth_penalty_base = 0.9f;
  config.balance_penalty = true;
  config.lr_schedule = LrSchedule::Constant{};

  // Each lookup keeps the value alive while it converts (user __float__ /
  // __index__ code may mutate the dict).
  auto read = [&](const char* key, auto convert, auto& field) {
    py::PyRef value = py::PyRef::borrow(dict_item(morph_config, key));
    if (value) field = convert(value.get());
  };
  read("morph_rate", py::to_f32, config.morph_rate);
  read("evolution_pressure", py::to_f32, config.evolution_pressure);
  read("morph_warmup_iters", py::to_u32, config.morph_warmup_iters);
  read("info_score_weight", py::to_f32, config.info_score_weight);
  read("depth_penalty_base", py::to_f32, config.depth_penalty_base);
  read("balance_penalty", py::to_bool, config.balance_penalty);

  // Both keys are looked up before branching, so lr_warmup_frac given without lr_schedule can be
  // refused.
  py::PyRef warmup_frac = py::PyRef::borrow(dict_item(morph_config, "lr_warmup_frac"));
  py::PyRef schedule = py::PyRef::borrow(dict_item(morph_config, "lr_schedule"));
  if (!schedule) {
    if (warmup_frac) value_error("lr_warmup_frac requires lr_schedule=\"warmup_cosine\"");
    return config;
  }
  // A non-string lr_schedule raises the conversion's own exception.
  const std::string name = py::to_string(schedule.get());
  std::optional<float> frac;
  // The fraction is converted before the name is checked, so a badly typed lr_warmup_frac raises
  // even when the schedule name is unknown.
  if (warmup_frac) frac = py::to_f32(warmup_frac.get());
  if (name == "warmup_cosine") {
    // A missing fraction falls back to 0.1.
    config.lr_schedule = LrSchedule::WarmupCosine{frac.value_or(0.1f)};
  } else if (name == "constant") {
    // Any supplied fraction is refused with "constant", including 0.
    if (frac) value_error("lr_warmup_frac has no effect when lr_schedule=\"constant\"");
    config.lr_schedule = LrSchedule::Constant{};
  } else {
    value_error("unknown lr_schedule: " + debug_quote(name) + " (expected \"constant\" or \"warmup_cosine\")");
  }
  return config;
}

}  // namespace quorlane::module
