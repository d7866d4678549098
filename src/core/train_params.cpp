/*
 * Checks a TrainParams record: each parameter against its table check (require with a
 * parameter_checks entry), then the rules that join several fields. validate_train_params runs
 * every check in a fixed order and stops at the first failure, whose message is thrown as
 * CoreError::invalid_config. The groups of checks are separate functions, so that the joint
 * trainer can run only the ones for the fields it reads and still get the same messages.
 * neutralization_kind_name maps the kind enum to its text.
 */
#include "core/train_params.h"

#include <cmath>
#include <string>

#include "core/error.h"
#include "core/format.h"

namespace quorlane {
namespace {

// Every refusal goes through here; [[noreturn]] lets the checks after a fail call go on as if it
// passed.
[[noreturn]] void fail(std::string message) { throw CoreError::invalid_config(std::move(message)); }

}  // namespace

void validate_neutralization_config(const NeutralizationConfig& config, LeafModel leaf_model) {
  // A record without neutralization has no config at all; a present config whose kind is None is
  // refused.
  if (config.kind == NeutralizationKind::None) fail("neutralization_config must be None when neutralization kind is None");
  // The config's fields are checked with the ranges of the parameters they come from.
  require(parameter_checks::factor_neutralization_lambda, config.ridge_lambda);
  require(parameter_checks::factor_penalty, config.split_penalty);
  // Only a nonzero penalty is refused: kind PreTarget with split_penalty 0.5 fails, with 0.0 it
  // passes.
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
    // dro_radius's range, named as the record's field.
    if (!parameter_checks::dro_radius.valid(dro_config->radius)) fail("dro_config.radius must be finite and >= 0");
  } else if (dro_config.has_value()) {
    // A DRO config is refused with the standard solver.
    fail("dro_config is only valid with leaf_solver='dro'");
  }
}

void validate_morph_config(const MorphConfig& config) {
  using namespace parameter_ranges;
  // The morph keys are not rows of the table, so they are checked with the range predicates
  // directly, and the message prints the value.
  if (!in_closed_unit_interval(config.morph_rate)) {
    fail("morph_config.morph_rate must be in [0, 1], got " + format_f32(config.morph_rate));
  }
  if (!finite_non_negative(config.evolution_pressure)) {
    fail("morph_config.evolution_pressure must be >= 0, got " + format_f32(config.evolution_pressure));
  }
  if (!in_closed_unit_interval(config.info_score_weight)) {
    fail("morph_config.info_score_weight must be in [0, 1], got " + format_f32(config.info_score_weight));
  }
  // Zero is excluded: 0.0 fails, 1.0 passes.
  if (!in_finite_unit_interval_open_closed(config.depth_penalty_base)) {
    fail("morph_config.depth_penalty_base must be in (0, 1], got " + format_f32(config.depth_penalty_base));
  }
  // Only a warmup-cosine schedule has a fraction to check; a constant schedule passes.
  if (const auto* cosine = config.lr_schedule.warmup_cosine()) {
    if (!in_closed_unit_interval(cosine->warmup_frac)) {
      fail("morph_config.lr_schedule.warmup_frac must be in [0, 1], got " + format_f32(cosine->warmup_frac));
    }
  }
}

void validate_boosting_mode(const BoostingMode& mode) {
  // The standard mode has nothing to check.
  if (const auto* goss = mode.goss()) {
    require(parameter_checks::goss_top_rate, goss->top_rate);
    require(parameter_checks::goss_other_rate, goss->other_rate);
    // The f32 just above 1.0 so that pairs such as 0.2 + 0.8, whose f32 sum
    // may round above 1.0, still pass.
    const float sum = goss->top_rate + goss->other_rate;
    // Written as a negated comparison, so that a NaN sum also fails. For example, 0.3 + 0.8 = 1.1
    // fails.
    if (!(sum <= 1.0000001f)) {
      fail("boosting_mode='goss' requires goss_top_rate + goss_other_rate <= 1.0 (got " + format_f32(goss->top_rate) +
           " + " + format_f32(goss->other_rate) + " = " + format_f32(sum) + ")");
    }
  } else if (const auto* dart = mode.dart()) {
    require(parameter_checks::dart_drop_rate, dart->drop_rate);
    require(parameter_checks::dart_max_drop, dart->max_drop);
  }
}

std::string_view neutralization_kind_name(NeutralizationKind kind) noexcept {
  switch (kind) {
    case NeutralizationKind::None: return "None";
    case NeutralizationKind::PreTarget: return "PreTarget";
    case NeutralizationKind::PerRoundGradient: return "PerRoundGradient";
    case NeutralizationKind::SplitPenalty: return "SplitPenalty";
  }
  // Reached only by a value outside the four enumerators, such as one cast from the number 4.
  return "None";
}

void validate_subsample_rates(const TrainParams& p) {
  require(parameter_checks::row_subsample, p.row_subsample);
  require(parameter_checks::col_subsample, p.col_subsample);
}

void validate_regularisation(const TrainParams& p) {
  require(parameter_checks::lambda_l1, p.lambda_l1);
  require(parameter_checks::lambda_l2, p.lambda_l2);
  require(parameter_checks::min_child_hessian, p.min_child_hessian);
}

void validate_tree_budgets(const TrainParams& p) {
  require(parameter_checks::interaction_constraints, p.interaction_constraints);
  require(parameter_checks::max_leaves, p.max_leaves);
}

void validate_mode_settings(const TrainParams& p) {
  validate_leaf_solver(p.leaf_solver, p.leaf_model, p.dro_config);
  if (p.morph_config.has_value()) validate_morph_config(*p.morph_config);
  validate_boosting_mode(p.boosting_mode);
}

// The order decides which message a record with several faults gets.
void validate_train_params(const TrainParams& p) {
  namespace check = parameter_checks;
  require(check::learning_rate, p.learning_rate);
  require(check::max_depth, p.max_depth);
  validate_subsample_rates(p);
  require(check::early_stopping_rounds, p.early_stopping_rounds);
  require(check::min_validation_improvement, p.min_validation_improvement);
  require(check::min_data_in_leaf, p.min_data_in_leaf);
  validate_regularisation(p);
  require(check::monotone_constraints, p.monotone_constraints);
  require(check::feature_weights, p.feature_weights);
  validate_tree_budgets(p);
  // This comes after validate_tree_budgets, so max_leaves 1 gets the range message, while an unset
  // budget with leaf growth gets this one.
  if (!p.max_leaves.has_value() && p.tree_growth == TreeGrowth::Leaf) {
    fail("tree_growth='leaf' requires max_leaves to be set");
  }
  // Runs only when neutralization is configured, and before the solver, morph and boosting checks.
  if (p.neutralization_config.has_value()) validate_neutralization_config(*p.neutralization_config, p.leaf_model);
  validate_mode_settings(p);
}

}  // namespace quorlane
