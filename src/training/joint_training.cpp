#include "training/joint_training.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "binning/training_matrices.h"
#include "core/error.h"
#include "core/out_of_memory.h"
#include "core/parallel.h"
#include "core/system_memory.h"
#include "core/training_parameters.h"
#include "engine/joint/error.h"
#include "engine/joint/fit.h"
#include "engine/joint/node_search.h"
#include "engine/joint/objective.h"
#include "training/joint_categorical_features.h"
#include "training/joint_warm_start.h"
#include "training/memory_shortage.h"
#include "training/parameter_parsing.h"

namespace quorlane {
namespace {

[[noreturn]] void refuse(const std::string& message) { throw JointTrainingError(message); }

std::string text(std::size_t value) { return std::to_string(value); }

// One target list and one objective name per output, one target per row.
void check_output_lists(const TrainingArguments& t) {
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

// "tweedie" and "quantile" take the record's power and alpha (their
// defaults when the call leaves them out); the other names go to the
// objective parser.
std::vector<JointObjective> parse_objectives(const TrainingArguments& t) {
  std::vector<JointObjective> objectives;
  for (const std::string& name : t.per_output_objective_names) {
    if (name == "gamma") {
      objectives.push_back(JointObjective::of(JointObjectiveKind::Gamma));
    } else if (name == "poisson") {
      objectives.push_back(JointObjective::of(JointObjectiveKind::Poisson));
    } else if (name == "tweedie") {
      objectives.push_back(JointObjective::tweedie(t.params.tweedie_variance_power));
    } else if (name == "quantile") {
      objectives.push_back(JointObjective::quantile(t.params.quantile_alpha));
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
void check_max_bin(const TrainingArguments& t) {
  if (std::optional<std::string> fault = parameter_checks::max_bin.fault(t.max_bin)) refuse(*fault);
}

// The joint search's histogram buffers against the memory the machine has
// left.
void check_histogram_memory(const TrainingArguments& t) {
  const std::uint64_t projected = joint_search_histogram_bytes(t.feature_count, t.n_outputs, pool_size(),
                                                               t.factor_exposure_factor_count.value_or(0));
  // The pool's workers map their stacks and heaps when they start: measured
  // after that, the memory left is what the fit can use.
  start_worker_threads();
  const std::optional<std::uint64_t> available = available_memory_bytes();
  if (available && projected > *available) refuse(histogram_memory_refusal_text(projected, *available, "n_outputs"));
}

// Exposures go with an active neutralisation and have one row per data row.
void check_exposures_match_neutralization(const TrainingArguments& t,
                                          const std::optional<FactorExposureMatrix>& exposures) {
  const std::optional<NeutralizationConfig>& config = t.params.neutralization_config;
  const bool active = config && config->kind != NeutralizationKind::None;
  if (active && !exposures) refuse("factor_exposures are required when neutralization is active");
  if (exposures && !active) refuse("factor_exposures were provided but neutralization='none'");
  if (exposures && exposures->row_count != t.row_count) {
    refuse("factor_exposures row_count " + text(exposures->row_count) + " does not match X row_count " +
           text(t.row_count));
  }
}

// The option groups in their order (growth, boosting mode, morph, leaf
// solver and DRO, exposures, neutralisation) into the record; its plain
// fields hold the converted arguments already, and the fields the joint
// function does not take their defaults (no L1 term, no minimum child
// hessian, constant leaves, deterministic sampling). Gives the exposures
// the neutralisation acts on.
std::optional<FactorExposureMatrix> parse_settings(TrainingArguments& t) {
  TrainParams& p = t.params;
  p.tree_growth = parse_joint_tree_growth(t.tree_growth);
  p.boosting_mode = boosting_mode_of(t);
  p.morph_config = take_morph_config(t);
  p.leaf_solver = parse_leaf_solver(t.leaf_solver);
  p.dro_config = parse_dro_config(p.leaf_solver, t.dro_radius, t.dro_metric);
  std::optional<FactorExposureMatrix> exposures = parse_factor_exposure_matrix(
      std::move(t.factor_exposure_values), t.factor_exposure_row_count, t.factor_exposure_factor_count);
  p.neutralization_config =
      parse_neutralization_config(t.neutralization, t.factor_neutralization_lambda, t.factor_penalty);
  check_exposures_match_neutralization(t, exposures);
  return exposures;
}

}  // namespace

JointTrainingResult train_joint_multi_output(TrainingArguments& t) {
  check_output_lists(t);
  const std::vector<JointObjective> objectives = parse_objectives(t);
  const bool ranking = std::any_of(objectives.begin(), objectives.end(),
                                   [](const JointObjective& o) { return o.requires_group_ids(); });
  if (ranking && !t.group_id) refuse("at least one ranking objective requires group_id");
  check_max_bin(t);
  check_histogram_memory(t);

  // Linear binning of the values; the first output's targets stand in for
  // the target, on which binning does not depend. The group ids move into
  // the dataset, which keeps them for the fit.
  PreparedTrainingMatrices prepared = naming_failed_allocations(
      [&] { return binned_data_shortage_text(t.row_count, t.feature_count, t.max_bin, false); },
      [&] {
        return prepare_training_matrices_from_dense_values(
            t.x_values, t.row_count, t.feature_count, t.targets_per_output.front(), std::nullopt, std::nullopt,
            std::move(t.group_id), ContinuousBinningStrategy::Linear, t.max_bin, false);
      });

  const std::optional<FactorExposureMatrix> exposures = parse_settings(t);
  const std::vector<std::uint64_t> indices = t.categorical_feature_indices.value_or(std::vector<std::uint64_t>{});
  const std::vector<JointCategoricalFeature> categorical = resolve_joint_categorical_features(
      t.x_values, t.row_count, t.feature_count, indices, t.max_cat_threshold, prepared.binned);

  std::optional<JointWarmStartState> warm_start;
  if (t.init_artifact_bytes) {
    warm_start = joint_warm_start_state(*t.init_artifact_bytes, std::move(t.init_baselines), t.init_rounds_completed,
                                        t.params.neutralization_config);
  }

  // The loop only compares ids for equality, so the unsigned ids pass as
  // signed ones of the same bits.
  JointGroupIds group_ids;
  if (const auto& ids = prepared.dataset.group_id) {
    group_ids = std::span<const std::int32_t>(reinterpret_cast<const std::int32_t*>(ids->data()), ids->size());
  }
  JointTrainingSummary summary = naming_failed_allocations(
      [&] {
        return "could not allocate the joint fit's predictions, gradients and histograms (" + text(t.row_count) +
               " rows x " + text(t.n_outputs) + " outputs); pass fewer rows or lower n_outputs";
      },
      [&] {
        return fit_joint_multi_output_with_warm_start(t.params, t.feature_count, prepared.binned,
                                                      t.targets_per_output, group_ids, objectives, t.n_estimators,
                                                      categorical, std::move(warm_start),
                                                      exposures ? &*exposures : nullptr);
      });
  std::vector<std::uint8_t> artifact = naming_failed_allocations(model_shortage_text, [&] {
    return summary.model.to_artifact_bytes();
  });
  return JointTrainingResult{std::move(artifact), std::move(summary.baselines), t.feature_count,
                             summary.rounds_completed};
}

}  // namespace quorlane
