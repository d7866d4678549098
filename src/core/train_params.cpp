#include "core/train_params.h"

#include <cmath>
#include <string>

#include "core/error.h"
#include "core/format.h"

namespace quorlane {
namespace {

// 0 < v <= 1; NaN fails.
bool in_unit_interval_open_closed(float v) noexcept { return v > 0.0f && v <= 1.0f; }
// Finite and not below zero; -0.0 passes.
bool finite_non_negative(float v) noexcept { return std::isfinite(v) && v >= 0.0f; }
// Finite and 0 < v < 1.
bool in_open_unit_interval(float v) noexcept { return std::isfinite(v) && v > 0.0f && v < 1.0f; }
// Finite and 0 <= v <= 1.
bool in_closed_unit_interval(float v) noexcept { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

[[noreturn]] void fail(std::string message) { throw CoreError::invalid_config(std::move(message)); }

}  // namespace

void validate_interaction_constraints(const std::vector<std::vector<std::uint32_t>>& groups) {
  if (groups.size() > 64) {
    fail("interaction_constraints supports at most 64 groups (got " + std::to_string(groups.size()) + ")");
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    if (group.empty()) {
      fail("interaction_constraints group " + std::to_string(g) +
           " is empty; groups must contain at least one feature index");
    }
    // Groups are short: a quadratic scan finds the first repeated index in
    // order without allocating.
    for (std::size_t i = 1; i < group.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (group[j] == group[i]) {
          fail("interaction_constraints group " + std::to_string(g) + " contains duplicate feature index " +
               std::to_string(group[i]));
        }
      }
    }
  }
}

void validate_neutralization_config(const NeutralizationConfig& config, LeafModel leaf_model) {
  if (config.kind == NeutralizationKind::None) fail("neutralization_config must be None when neutralization kind is None");
  if (!finite_non_negative(config.ridge_lambda)) fail("factor_neutralization_lambda must be finite and >= 0");
  if (!finite_non_negative(config.split_penalty)) fail("factor_penalty must be finite and >= 0");
  if (config.kind != NeutralizationKind::SplitPenalty && config.split_penalty != 0.0f) {
    fail("factor_penalty is only valid with neutralization='split_penalty'");
  }
  if (config.kind == NeutralizationKind::SplitPenalty && leaf_model == LeafModel::Linear) {
    fail("neutralization='split_penalty' requires leaf_model='constant'");
  }
}

void validate_leaf_solver(LeafSolver leaf_solver, LeafModel leaf_model, const std::optional<DroConfig>& dro_config) {
  if (leaf_solver == LeafSolver::Dro) {
    if (leaf_model == LeafModel::Linear) fail("leaf_solver='dro' requires leaf_model='constant'");
    if (!dro_config.has_value()) fail("leaf_solver='dro' requires dro_config");
    if (!finite_non_negative(dro_config->radius)) fail("dro_config.radius must be finite and >= 0");
  } else if (dro_config.has_value()) {
    fail("dro_config is only valid with leaf_solver='dro'");
  }
}

void validate_morph_config(const MorphConfig& config) {
  if (!in_closed_unit_interval(config.morph_rate)) {
    fail("morph_config.morph_rate must be in [0, 1], got " + format_f32(config.morph_rate));
  }
  if (!finite_non_negative(config.evolution_pressure)) {
    fail("morph_config.evolution_pressure must be >= 0, got " + format_f32(config.evolution_pressure));
  }
  if (!in_closed_unit_interval(config.info_score_weight)) {
    fail("morph_config.info_score_weight must be in [0, 1], got " + format_f32(config.info_score_weight));
  }
  if (!(std::isfinite(config.depth_penalty_base) && config.depth_penalty_base > 0.0f &&
        config.depth_penalty_base <= 1.0f)) {
    fail("morph_config.depth_penalty_base must be in (0, 1], got " + format_f32(config.depth_penalty_base));
  }
  if (const auto* cosine = config.lr_schedule.warmup_cosine()) {
    if (!in_closed_unit_interval(cosine->warmup_frac)) {
      fail("morph_config.lr_schedule.warmup_frac must be in [0, 1], got " + format_f32(cosine->warmup_frac));
    }
  }
}

void validate_boosting_mode(const BoostingMode& mode) {
  if (const auto* goss = mode.goss()) {
    if (!in_open_unit_interval(goss->top_rate)) {
      fail("boosting_mode='goss' requires goss_top_rate in (0, 1), got " + format_f32(goss->top_rate));
    }
    if (!in_open_unit_interval(goss->other_rate)) {
      fail("boosting_mode='goss' requires goss_other_rate in (0, 1), got " + format_f32(goss->other_rate));
    }
    // The f32 just above 1.0 so that pairs such as 0.2 + 0.8, whose f32 sum
    // may round above 1.0, still pass.
    const float sum = goss->top_rate + goss->other_rate;
    if (!(sum <= 1.0000001f)) {
      fail("boosting_mode='goss' requires goss_top_rate + goss_other_rate <= 1.0 (got " + format_f32(goss->top_rate) +
           " + " + format_f32(goss->other_rate) + " = " + format_f32(sum) + ")");
    }
  } else if (const auto* dart = mode.dart()) {
    if (!in_open_unit_interval(dart->drop_rate)) {
      fail("boosting_mode='dart' requires dart_drop_rate in (0, 1), got " + format_f32(dart->drop_rate));
    }
    if (dart->max_drop == 0) fail("boosting_mode='dart' requires dart_max_drop >= 1");
  }
}

void validate_learning_rate(float learning_rate) {
  if (!in_unit_interval_open_closed(learning_rate)) fail("learning_rate must be in (0.0, 1.0]");
}

void validate_subsample_rates(float row_subsample, float col_subsample) {
  if (!in_unit_interval_open_closed(row_subsample)) fail("row_subsample must be in (0.0, 1.0]");
  if (!in_unit_interval_open_closed(col_subsample)) fail("col_subsample must be in (0.0, 1.0]");
}

void validate_regularisation(float lambda_l1, float lambda_l2, float min_child_hessian) {
  if (!finite_non_negative(lambda_l1)) fail("lambda_l1 must be finite and >= 0");
  if (!finite_non_negative(lambda_l2)) fail("lambda_l2 must be finite and >= 0");
  if (!finite_non_negative(min_child_hessian)) fail("min_child_hessian must be finite and >= 0");
}

void validate_max_leaves(const std::optional<std::size_t>& max_leaves) {
  if (max_leaves.has_value() && *max_leaves < 2) {
    fail("max_leaves must be >= 2 when set (a tree needs at least 2 leaves)");
  }
}

std::string_view neutralization_kind_name(NeutralizationKind kind) noexcept {
  switch (kind) {
    case NeutralizationKind::None: return "None";
    case NeutralizationKind::PreTarget: return "PreTarget";
    case NeutralizationKind::PerRoundGradient: return "PerRoundGradient";
    case NeutralizationKind::SplitPenalty: return "SplitPenalty";
  }
  return "None";
}

void validate_train_params(const TrainParams& p) {
  validate_learning_rate(p.learning_rate);
  if (p.max_depth == 0) fail("max_depth must be greater than 0");
  validate_subsample_rates(p.row_subsample, p.col_subsample);
  if (p.early_stopping_rounds.has_value() && *p.early_stopping_rounds == 0) {
    fail("early_stopping_rounds must be greater than 0 when set");
  }
  if (!finite_non_negative(p.min_validation_improvement)) fail("min_validation_improvement must be finite and >= 0");
  if (p.min_data_in_leaf == 0) fail("min_data_in_leaf must be greater than 0");
  validate_regularisation(p.lambda_l1, p.lambda_l2, p.min_child_hessian);
  for (std::int8_t c : p.monotone_constraints) {
    if (c < -1 || c > 1) fail("monotone_constraints values must be -1, 0, or +1");
  }
  for (float w : p.feature_weights) {
    if (!finite_non_negative(w)) fail("feature_weights values must be finite and >= 0");
  }
  validate_interaction_constraints(p.interaction_constraints);
  validate_max_leaves(p.max_leaves);
  if (!p.max_leaves.has_value() && p.tree_growth == TreeGrowth::Leaf) {
    fail("tree_growth='leaf' requires max_leaves to be set");
  }
  if (p.neutralization_config.has_value()) validate_neutralization_config(*p.neutralization_config, p.leaf_model);
  validate_leaf_solver(p.leaf_solver, p.leaf_model, p.dro_config);
  if (p.morph_config.has_value()) validate_morph_config(*p.morph_config);
  validate_boosting_mode(p.boosting_mode);
}

}  // namespace quorlane
