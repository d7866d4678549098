#include "training/joint_training.h"

#include <algorithm>
#include <span>
#include <utility>

#include "binning/training_matrices.h"
#include "core/error.h"
#include "engine/joint/error.h"
#include "engine/joint/fit.h"
#include "engine/joint/objective.h"
#include "training/joint_categorical_features.h"
#include "training/joint_warm_start.h"

namespace quorlane {
namespace {

[[noreturn]] void refuse(const std::string& message) { throw JointTrainingError(message); }

std::string text(std::size_t value) { return std::to_string(value); }

// One target list and one objective name per output, one target per row.
void check_output_lists(const JointArguments& t) {
  if (t.targets_per_output.size() != t.n_outputs) {
    refuse("targets_per_output length " + text(t.targets_per_output.size()) + " != n_outputs " + text(t.n_outputs));
  }
  if (t.per_output_objective_names.size() != t.n_outputs) {
    refuse("per_output_objective_names length " + text(t.per_output_objective_names.size()) + " != n_outputs " +
           text(t.n_outputs));
  }
  if (t.n_outputs == 0) refuse("n_outputs must be > 0");
  for (std::size_t i = 0; i < t.targets_per_output.size(); ++i) {
    if (t.targets_per_output[i].size() != t.row_count) {
      refuse("targets[" + text(i) + "] length " + text(t.targets_per_output[i].size()) + " != row_count " +
             text(t.row_count));
    }
  }
}

// "tweedie" and "quantile" take this call's power and alpha (1.5 and 0.5
// when absent); the other names go to the objective parser.
std::vector<JointObjective> parse_objectives(const JointArguments& t) {
  std::vector<JointObjective> objectives;
  for (const std::string& name : t.per_output_objective_names) {
    if (name == "gamma") {
      objectives.push_back(JointObjective::of(JointObjectiveKind::Gamma));
    } else if (name == "poisson") {
      objectives.push_back(JointObjective::of(JointObjectiveKind::Poisson));
    } else if (name == "tweedie") {
      objectives.push_back(JointObjective::tweedie(t.tweedie_variance_power.value_or(1.5f)));
    } else if (name == "quantile") {
      objectives.push_back(JointObjective::quantile(t.quantile_alpha.value_or(0.5f)));
    } else {
      try {
        objectives.push_back(JointObjective::parse(name));
      } catch (const JointTrainingError& error) {
        refuse("invalid objective " + debug_quote(name) + ": " + error.what());
      }
    }
  }
  return objectives;
}

// Bins above 255 cannot reach the joint trainer: its builders read 8-bit
// bins with 255 as the missing bin, while the predictor compares stored bin
// numbers, so the two would disagree on every bin from 255 on. Checked before
// any binning work; the trainer checks the other settings with the
// single-output trainer's checks.
void check_max_bin(const JointArguments& t) {
  if (t.max_bin > 255) refuse("max_bin must be at most 255 (the joint trainer reads 8-bit bins), got " + text(t.max_bin));
}

// Reads the morph settings, dropping the reader right after, also when the
// read fails.
std::optional<MorphConfig> take_morph_config(JointArguments& t) {
  if (!t.morph_config) return std::nullopt;
  const MorphConfigReader read = std::move(*t.morph_config);
  t.morph_config.reset();
  return read();
}

// The settings the joint trainer reads, and the exposures its neutralisation
// acts on.
struct JointSettings {
  TrainParams params;
  std::optional<FactorExposureMatrix> factor_exposures;
};

// Exposures go with an active neutralisation and have one row per data row.
void check_exposures_match_neutralization(const JointArguments& t, const JointSettings& s) {
  const std::optional<NeutralizationConfig>& config = s.params.neutralization_config;
  const bool active = config && config->kind != NeutralizationKind::None;
  if (active && !s.factor_exposures) refuse("factor_exposures are required when neutralization is active");
  if (s.factor_exposures && !active) refuse("factor_exposures were provided but neutralization='none'");
  if (s.factor_exposures && s.factor_exposures->row_count != t.row_count) {
    refuse("factor_exposures row_count " + text(s.factor_exposures->row_count) + " does not match X row_count " +
           text(t.row_count));
  }
}

// The option groups in their order (growth, boosting mode, morph, leaf
// solver and DRO, exposures, neutralisation), then the record's plain fields.
JointSettings parse_settings(JointArguments& t) {
  JointSettings s;
  TrainParams& p = s.params;
  p.tree_growth = parse_joint_tree_growth(t.tree_growth);
  p.boosting_mode = parse_boosting_mode(t.boosting);
  p.morph_config = take_morph_config(t);
  p.leaf_solver = parse_leaf_solver(t.leaf_solver);
  p.dro_config = parse_dro_config(p.leaf_solver, t.dro_radius, t.dro_metric);
  s.factor_exposures = parse_factor_exposure_matrix(std::move(t.factor_exposure_values), t.factor_exposure_row_count,
                                                    t.factor_exposure_factor_count);
  p.neutralization_config =
      parse_neutralization_config(t.neutralization, t.factor_neutralization_lambda, t.factor_penalty);
  check_exposures_match_neutralization(t, s);

  p.max_leaves = t.max_leaves;
  p.interaction_constraints = std::move(t.interaction_constraints);
  p.seed = t.seed;
  p.learning_rate = t.learning_rate;
  p.row_subsample = t.row_subsample;
  p.col_subsample = t.col_subsample;
  p.min_validation_improvement = 0.0f;
  p.min_data_in_leaf = t.min_data_in_leaf;
  p.lambda_l1 = 0.0f;
  p.lambda_l2 = t.lambda_l2;
  p.min_child_hessian = 0.0f;
  p.min_split_gain = t.min_split_gain;
  p.tweedie_variance_power = t.tweedie_variance_power.value_or(1.5f);
  p.quantile_alpha = t.quantile_alpha.value_or(0.5f);
  p.max_depth = t.max_depth;
  p.deterministic = true;
  p.leaf_model = LeafModel::Constant;
  return s;
}

}  // namespace

JointTrainingResult train_joint_multi_output(JointArguments& t) {
  check_output_lists(t);
  const std::vector<JointObjective> objectives = parse_objectives(t);
  const bool ranking = std::any_of(objectives.begin(), objectives.end(),
                                   [](const JointObjective& o) { return o.requires_group_ids(); });
  if (ranking && !t.group_id) refuse("at least one ranking objective requires group_id");
  check_max_bin(t);

  // Linear binning of the values; the first output's targets stand in for
  // the target, on which binning does not depend. The group ids move into
  // the dataset, which keeps them for the fit.
  PreparedTrainingMatrices prepared = prepare_training_matrices_from_dense_values(
      t.x_values, t.row_count, t.feature_count, t.targets_per_output.front(), std::nullopt, std::nullopt,
      std::move(t.group_id), ContinuousBinningStrategy::Linear, t.max_bin, false);

  JointSettings settings = parse_settings(t);
  const std::vector<JointCategoricalFeature> categorical = resolve_joint_categorical_features(
      t.x_values, t.row_count, t.feature_count, t.categorical_feature_indices, t.max_cat_threshold, prepared.binned);

  std::optional<JointWarmStartState> warm_start;
  if (t.init_artifact_bytes) {
    warm_start = joint_warm_start_state(*t.init_artifact_bytes, std::move(t.init_baselines), t.init_rounds_completed,
                                        settings.params.neutralization_config);
  }

  // The loop only compares ids for equality, so the unsigned ids pass as
  // signed ones of the same bits.
  JointGroupIds group_ids;
  if (const auto& ids = prepared.dataset.group_id) {
    group_ids = std::span<const std::int32_t>(reinterpret_cast<const std::int32_t*>(ids->data()), ids->size());
  }
  JointTrainingSummary summary = fit_joint_multi_output_with_warm_start(
      settings.params, t.feature_count, prepared.binned, t.targets_per_output, group_ids, objectives, t.n_estimators,
      categorical, std::move(warm_start), settings.factor_exposures ? &*settings.factor_exposures : nullptr);
  return JointTrainingResult{summary.model.to_artifact_bytes(), std::move(summary.baselines), t.feature_count,
                             summary.rounds_completed};
}

}  // namespace quorlane
