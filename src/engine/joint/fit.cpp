/*
 * Sets up, runs and finishes joint multi-output boosting. fit_joint_multi_output_with_warm_start
 * calls start_joint_training, then run_joint_round once per requested estimator until a round
 * reports NoSplit, then finish_joint_training, which turns the state into a model and summary.
 * Setup first checks every input, then fills the state in a fixed order: targets, baselines and
 * predictions, morph state, the continued model's stumps, the DART ledger, the replay of prior
 * trees, and the per-round gradient projector. The state keeps pointers to params, the binned
 * matrix and the exposures, so these must outlive it.
 */
#include "engine/joint/fit.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "core/interrupt.h"
#include "core/training_parameters.h"
#include "model/error.h"
#include "engine/factor_projection.h"
#include "engine/joint/error.h"
#include "engine/joint/round.h"
#include "engine/joint/tree_walk.h"
#include "engine/tree_runs.h"
#include "model/node_id.h"

namespace quorlane {

namespace {

std::string text(std::size_t value) { return std::to_string(value); }

// A missing neutralisation config counts the same as kind None.
NeutralizationKind neutralization_kind(const TrainParams& params) {
  return params.neutralization_config ? params.neutralization_config->kind : NeutralizationKind::None;
}

// The projector is unweighted here; its engine errors are re-thrown as JointTrainingError with the
// given context in front of the debug text.
FactorProjector make_projector(const FactorExposureMatrix& exposures, float ridge_lambda, const char* context) {
  try {
    return FactorProjector(exposures, std::nullopt, ridge_lambda);
  } catch (const EngineError& error) {
    throw JointTrainingError(std::string(context) + error.debug());
  }
}

// A continued model's values go into every prediction: the trainer never
// writes a non-finite one, a damaged or hand-made artifact can.
void check_prior_stump_values(const TrainedStump& stump, std::size_t position) {
  const auto fail = [&](const std::string& what) {
    throw JointTrainingError("warm-start: prior stump " + text(position) + " has a " + what);
  };
  if (!std::isfinite(stump.weight)) fail("non-finite tree weight " + format_f32(stump.weight));
  // A stump without per-output values has only its weight to check.
  if (!stump.multi_output_values) return;
  // Checks the left vector before the right, each output by output, so the first bad value found
  // is the one reported.
  for (const auto& [values, side] : {std::pair{&stump.multi_output_values->first, "left"},
                                     std::pair{&stump.multi_output_values->second, "right"}}) {
    for (std::size_t k = 0; k < values->size(); ++k) {
      const float value = (*values)[k];
      if (!std::isfinite(value)) {
        fail("non-finite " + std::string(side) + " value " + format_f32(value) + " for output " + text(k));
      }
    }
  }
}

// Trees take the indices R0 .. R0 + n_estimators - 1, and tree indices
// address kMaxTreeIndex + 1 trees.
constexpr std::size_t kMaxTrees = kMaxTreeIndex + 1;

// The settings the joint trainer reads, with the single-output trainer's
// checks and messages. Left out: max_depth 0 and min_data_in_leaf 0, which
// the builders read as 1; leaf-wise growth without max_leaves, which the
// first round refuses with a message of its own; and a neutralisation
// config of kind None, which counts as none here.
void check_settings(const TrainParams& params) {
  // Core errors are re-thrown with their message text unchanged, matching the single-output
  // trainer's wording.
  try {
    require(parameter_checks::learning_rate, params.learning_rate);
    validate_subsample_rates(params);
    validate_regularisation(params);
    validate_tree_budgets(params);
    // The neutralisation config is checked only when it will be used.
    if (neutralization_kind(params) != NeutralizationKind::None) {
      validate_neutralization_config(*params.neutralization_config, params.leaf_model);
    }
    validate_mode_settings(params);
    require(parameter_checks::min_split_gain, params.min_split_gain);
  } catch (const CoreError& error) {
    throw JointTrainingError(error.message());
  }
}

// Every target finite, then inside its objective's domain, output by output:
// a start value or gradient of a value outside it trains a model of
// nonsense scores.
void check_targets(std::span<const std::vector<float>> targets, std::span<const JointObjective> objectives) {
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const std::vector<float>& values = targets[k];
    for (std::size_t row = 0; row < values.size(); ++row) {
      if (!std::isfinite(values[row])) {
        throw JointTrainingError("output " + text(k) + " targets must be finite; row " + text(row) + " has " +
                                 format_f32(values[row]));
      }
    }
    // The domain check runs only once every target of this output is known to be finite.
    if (const auto fault = objectives[k].first_target_outside_domain(values)) {
      throw JointTrainingError("output " + text(k) + " (" + std::string(objectives[k].name()) +
                               "): " + std::string(fault->rule) + "; row " + text(fault->row) + " has " +
                               format_f32(fault->value));
    }
  }
}

// Input checks of the caller's arrays and settings, before anything is
// allocated.
void check_inputs(const TrainParams& params, std::size_t feature_count, const BinnedMatrix& binned,
                  std::span<const std::vector<float>> targets, JointGroupIds group_ids,
                  std::span<const JointObjective> objectives, std::size_t n_estimators,
                  const std::optional<JointWarmStartState>& warm_start) {
  // The walks and builders index the matrix by its own width.
  if (feature_count != binned.feature_count) {
    throw JointTrainingError("feature_count " + text(feature_count) +
                             " does not match the binned matrix feature_count " + text(binned.feature_count));
  }
  // One objective per output; later loops index objectives and targets by the same k.
  if (objectives.size() != targets.size()) {
    throw JointTrainingError("per_output_objective length " + text(objectives.size()) + " != n_outputs " +
                             text(targets.size()));
  }
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (targets[k].size() != binned.row_count) {
      throw JointTrainingError("targets[" + text(k) + "] length " + text(targets[k].size()) + " != n_rows " +
                               text(binned.row_count));
    }
  }
  // Checked before the group id length, so a missing group_id gives this message rather than a
  // length error.
  for (const JointObjective& objective : objectives) {
    if (objective.requires_group_ids() && !group_ids) {
      throw JointTrainingError("at least one objective requires group_id");
    }
  }
  // The ranking objectives and the predictions read one id per row.
  if (group_ids) {
    try {
      validate_row_length("group_id", group_ids->size(), binned.row_count);
    } catch (const CoreError& error) {
      throw JointTrainingError(error.message());
    }
  }
  // Settings are checked after the array shapes, so a shape mismatch is reported first.
  check_settings(params);
  for (const JointObjective& objective : objectives) objective.validate_parameter();

  // The planned total sizes the morph schedule and the DART weights and
  // names the last rounds' trees.
  const std::size_t initial_rounds = warm_start ? warm_start->initial_rounds_completed : 0;
  // Checked first so the subtraction in the next test cannot wrap below zero.
  if (initial_rounds > kMaxTrees) {
    throw JointTrainingError("init_rounds_completed " + text(initial_rounds) + " exceeds the " + text(kMaxTrees) +
                             " trees that tree indices address (0 to " + text(kMaxTreeIndex) + ")");
  }
  // Written as a subtraction so initial_rounds + n_estimators is never formed and cannot overflow;
  // with 4 rounds already done, at most kMaxTrees - 4 more are allowed.
  if (n_estimators > kMaxTrees - initial_rounds) {
    throw JointTrainingError(
        "n_estimators " + text(n_estimators) +
        (initial_rounds == 0 ? std::string() : " plus the " + text(initial_rounds) + " rounds already completed") +
        " exceeds the " + text(kMaxTrees) + " trees that tree indices address (0 to " + text(kMaxTreeIndex) +
        "); at most " + text(kMaxTrees - initial_rounds) + " rounds remain");
  }
  // Targets are scanned last, as this is the only check that reads every row.
  check_targets(targets, objectives);
}

// The targets the rounds fit: the caller's, or with pre-target
// neutralisation residualised copies of them.
void start_targets(JointTrainingState& state, std::span<const std::vector<float>> targets) {
  const TrainParams& params = *state.params;
  state.targets = targets;
  // Without pre-target neutralisation the rounds fit the caller's targets as given.
  if (neutralization_kind(params) != NeutralizationKind::PreTarget) return;
  if (state.exposures == nullptr) {
    throw JointTrainingError("factor_exposures are required when neutralization='pre_target'");
  }
  for (std::size_t k = 0; k < state.objectives.size(); ++k) {
    // The residual is a least-squares fit, so only squared error is accepted; the first other
    // objective is named in the message.
    if (state.objectives[k].kind != JointObjectiveKind::SquaredError) {
      throw JointTrainingError(
          "neutralization='pre_target' requires every per-output objective to be "
          "'squared_error' (output " +
          text(k) + " is " + state.objectives[k].debug() +
          "). Use neutralization='per_round_gradient' for ranking objectives.");
    }
  }
  const FactorProjector projector =
      make_projector(*state.exposures, params.neutralization_config->ridge_lambda, "pre_target projector: ");
  // Residuals are written into copies, so the caller's target arrays are never altered.
  state.residual_targets.assign(targets.begin(), targets.end());
  for (std::vector<float>& values : state.residual_targets) {
    // Every output is residualised against the same exposures and ridge lambda; one failure aborts
    // setup.
    try {
      projector.residualize_values_in_place(values);
    } catch (const EngineError& error) {
      throw JointTrainingError("pre_target residualize: " + error.debug());
    }
  }
  // From here the rounds and the start values read the residualised copies.
  state.targets = state.residual_targets;
}

// The baselines (the warm start's, else each objective's start value on its
// targets) and the predictions they start.
void start_predictions(JointTrainingState& state, const std::optional<JointWarmStartState>& warm_start) {
  const std::size_t outputs = state.objectives.size();
  std::vector<float>& baselines = state.baselines;
  if (warm_start) {
    // Both warm-start lengths are checked before either vector is read or moved.
    if (warm_start->baselines.size() != outputs) {
      throw JointTrainingError("warm-start baselines length " + text(warm_start->baselines.size()) + " != n_outputs " +
                               text(outputs));
    }
    if (warm_start->initial_ema_stats && warm_start->initial_ema_stats->size() != outputs) {
      throw JointTrainingError("warm-start initial_ema_stats length " + text(warm_start->initial_ema_stats->size()) +
                               " != n_outputs " + text(outputs));
    }
    // Warm-start baselines are kept as given, not recomputed from the targets, and must each be
    // finite.
    baselines = warm_start->baselines;
    for (std::size_t k = 0; k < outputs; ++k) {
      if (!std::isfinite(baselines[k])) {
        throw JointTrainingError("warm-start: init_baselines[" + text(k) + "] " + format_f32(baselines[k]) +
                                 " is not finite");
      }
    }
  } else {
    baselines.resize(outputs);
    for (std::size_t k = 0; k < outputs; ++k) {
      // Reads state.targets, so with pre-target neutralisation the start value comes from the
      // residualised targets.
      baselines[k] = state.objectives[k].initial_prediction(state.targets[k]);
      // Finite targets whose sum leaves the float range.
      if (!std::isfinite(baselines[k])) {
        throw JointTrainingError("output " + text(k) + " (" + std::string(state.objectives[k].name()) +
                                 ") start value " + format_f32(baselines[k]) + " is not finite");
      }
    }
  }
  state.predictions.resize(outputs);
  // Every row of output k starts at baseline k; prior trees and rounds add onto this.
  for (std::size_t k = 0; k < outputs; ++k) state.predictions[k].assign(state.binned->row_count, baselines[k]);
}

// The continued model's trees by ascending tree index, each as the ranges
// of the stump list its stumps lie in, in list order.
using PriorTrees = std::map<std::uint32_t, std::vector<StumpRange>>;

// Takes over the continued model's stumps as the head of the stump list,
// checking each in list order, and groups them by tree.
PriorTrees take_prior_stumps(JointTrainingState& state, std::optional<JointWarmStartState>& warm_start) {
  PriorTrees trees;
  if (!warm_start) return trees;
  const std::size_t outputs = state.objectives.size();
  // The stumps are taken out of the warm start; the checks below run over the list now held by the
  // state.
  state.stumps = std::move(warm_start->prior_stumps);
  for (std::size_t i = 0; i < state.stumps.size(); ++i) {
    const TrainedStump& stump = state.stumps[i];
    // A feature index past the current width would make the walks read outside the binned matrix.
    if (stump.feature_index >= state.feature_count) {
      throw JointTrainingError("warm-start: prior stump " + text(i) + " references feature_index " +
                               text(stump.feature_index) + " which is >= the current feature_count " +
                               text(state.feature_count) +
                               ". The init_model appears to have been trained on a wider feature set than the "
                               "current X; either pad X to match the prior schema or fit fresh without "
                               "`init_artifact_bytes`. The init_model is the model passed as "
                               "`init_artifact_bytes`.");
    }
    // The walks read one value per output from every per-output vector.
    if (stump.multi_output_values &&
        (stump.multi_output_values->first.size() != outputs || stump.multi_output_values->second.size() != outputs)) {
      throw JointTrainingError("warm-start: prior stump " + text(i) + " carries " +
                               text(stump.multi_output_values->first.size()) +
                               " per-output values, expected n_outputs " + text(outputs));
    }
    check_prior_stump_values(stump, i);
  }
  // Each run is filed under its tree index; a tree whose stumps form several runs gets several
  // ranges, kept in list order.
  for (const TreeRun& run : tree_runs(state.stumps)) {
    trees[run.tree_index].push_back(StumpRange{run.first, run.count});
  }
  return trees;
}

// The DART tree table and weights: one unit per earlier round, holding its
// tree's stumps. The weights are the given ones, else each earlier tree's
// first stump's weight (1.0 for a round that left no tree); trees past the
// round count stay out of the table.
void start_dart(JointTrainingState& state, const BoostingMode::Dart& settings, const PriorTrees& prior_trees,
                const std::optional<std::vector<float>>& given_weights) {
  const std::size_t initial_rounds = state.initial_rounds;
  // extend_to creates one unit per earlier round before any weight or range is set on it.
  DartLedger& ledger = state.dart.emplace(settings, 1);
  ledger.extend_to(initial_rounds);
  if (given_weights) {
    // Given weights must cover exactly the earlier rounds, one weight per tree index.
    if (given_weights->size() != initial_rounds) {
      throw JointTrainingError("warm_start.initial_dart_tree_weights length " + text(given_weights->size()) +
                               " != initial_rounds_completed " + text(initial_rounds));
    }
    for (std::size_t t = 0; t < initial_rounds; ++t) ledger.set_weight(t, (*given_weights)[t]);
  }
  for (const auto& [tree, ranges] : prior_trees) {
    // A prior tree at or past the round count gets no unit; replay then walks it with weight 1.0.
    if (tree >= initial_rounds) continue;
    // Without given weights, the tree's weight is the weight of the first stump in its first
    // range.
    if (!given_weights) ledger.set_weight(tree, state.stumps[ranges.front().first].weight);
    for (const StumpRange& range : ranges) ledger.add_range(tree, range);
  }
}

// The continued model's trees join the predictions in ascending tree index,
// each with its DART weight when it has one.
void replay_prior_trees(JointTrainingState& state, const PriorTrees& prior_trees) {
  for (const auto& [tree, ranges] : prior_trees) {
    // Trees with a DART unit use the ledger weight; every other tree, and every tree without DART,
    // uses 1.0.
    const float weight = state.dart && tree < state.dart->unit_count() ? state.dart->weight(tree) : 1.0f;
    walk_tree_ranges_into_predictions(state.stumps, ranges, *state.binned, 1.0f, weight, state.predictions);
  }
}

}  // namespace

JointTrainingSummary fit_joint_multi_output_with_warm_start(
    const TrainParams& params, std::size_t feature_count, const BinnedMatrix& binned,
    std::span<const std::vector<float>> targets, JointGroupIds group_ids, std::span<const JointObjective> objectives,
    std::size_t n_estimators, std::span<const JointCategoricalFeature> categorical_features,
    std::optional<JointWarmStartState> warm_start, const FactorExposureMatrix* factor_exposures) {
  JointTrainingState state;
  start_joint_training(state, params, feature_count, binned, targets, group_ids, objectives, n_estimators,
                       categorical_features, std::move(warm_start), factor_exposures);
  // Round indices continue after the warm start's rounds, so a continued model's new trees follow
  // its old ones.
  for (std::size_t r = 0; r < n_estimators; ++r) {
    // Interruption is checked before each round, so a stop never leaves a round half-run.
    throw_if_interrupted();
    if (run_joint_round(state, state.initial_rounds + r) == JointRoundOutcome::NoSplit) break;
  }
  return finish_joint_training(state);
}

void start_joint_training(JointTrainingState& state, const TrainParams& params, std::size_t feature_count,
                          const BinnedMatrix& binned, std::span<const std::vector<float>> targets,
                          JointGroupIds group_ids, std::span<const JointObjective> objectives, std::size_t n_estimators,
                          std::span<const JointCategoricalFeature> categorical_features,
                          std::optional<JointWarmStartState> warm_start, const FactorExposureMatrix* factor_exposures) {
  check_inputs(params, feature_count, binned, targets, group_ids, objectives, n_estimators, warm_start);
  const std::size_t initial_rounds = warm_start ? warm_start->initial_rounds_completed : 0;
  state.params = &params;
  state.feature_count = feature_count;
  state.binned = &binned;
  state.group_ids = group_ids;
  state.objectives = objectives;
  state.categorical_features = categorical_features;
  state.exposures = factor_exposures;
  state.initial_rounds = initial_rounds;
  state.total_rounds = static_cast<std::uint32_t>(initial_rounds + n_estimators);
  // Never below 1.0, even when no rounds are planned at all.
  state.total_rounds_f = static_cast<float>(std::max<std::uint32_t>(state.total_rounds, 1));

  // Targets are fixed before predictions because the start values are computed from state.targets.
  start_targets(state, targets);
  start_predictions(state, warm_start);
  // The morph state is sized by the full planned total, warm-start rounds included, and may
  // continue the warm start's averages.
  if (params.morph_config) {
    state.morph = MorphState::create(*params.morph_config, objectives.size(), state.total_rounds, params.learning_rate);
    if (warm_start && warm_start->initial_ema_stats) {
      state.morph->continue_averages(std::move(*warm_start->initial_ema_stats));
    }
  }
  // Prior stumps are taken after the predictions are sized, since the replay adds into them.
  const PriorTrees prior_trees = take_prior_stumps(state, warm_start);
  if (const BoostingMode::Dart* dart = params.boosting_mode.dart()) {
    start_dart(state, *dart, prior_trees, warm_start ? warm_start->initial_dart_tree_weights : std::nullopt);
  }
  // Replay comes after the DART ledger so each prior tree is walked with its ledger weight.
  replay_prior_trees(state, prior_trees);
  // The projector borrows the exposures for the whole training, so they must stay alive until
  // training ends.
  if (neutralization_kind(params) == NeutralizationKind::PerRoundGradient) {
    if (factor_exposures == nullptr) {
      throw JointTrainingError("factor_exposures are required when neutralization='per_round_gradient'");
    }
    state.projector.emplace(make_projector(*factor_exposures, params.neutralization_config->ridge_lambda,
                                           "per_round_gradient projector: "));
  }
}

JointTrainingSummary finish_joint_training(JointTrainingState& state) {
  const TrainParams& params = *state.params;
  const NeutralizationKind kind = neutralization_kind(params);
  JointTrainingSummary summary;
  TrainedModel& model = summary.model;
  if (state.dart) {
    // DART weights are copied back onto the stumps; positions outside the stump list are skipped.
    state.dart->for_each_stump_weight([&](std::size_t, std::size_t position, float weight) {
      if (position < state.stumps.size()) state.stumps[position].weight = weight;
    });
  }
  const std::size_t completed = state.initial_rounds + state.rounds_completed_now;
  if (state.morph) {
    // The recorded iteration is the index of the last completed round, or 0 when none completed.
    model.morph_metadata =
        MorphMetadata{state.morph->ema_stats, state.morph->config,
                      static_cast<std::uint32_t>(completed == 0 ? 0 : completed - 1), state.total_rounds};
  }
  model.stumps = std::move(state.stumps);
  model.objective = joint_objective_text(state.objectives.size());
  // DRO metadata is recorded only for a positive radius under the DRO leaf solver.
  if (params.leaf_solver == LeafSolver::Dro && params.dro_config && params.dro_config->radius > 0.0f) {
    DroMetadata dro;
    dro.radius = params.dro_config->radius;
    model.dro_metadata = dro;
  }
  // A split penalty of 0 has no effect, so that case records no neutralisation metadata.
  if (params.neutralization_config && kind != NeutralizationKind::None &&
      !(kind == NeutralizationKind::SplitPenalty && params.neutralization_config->split_penalty == 0.0f)) {
    NeutralizationMetadata neutralization;
    neutralization.kind = kind;
    neutralization.ridge_lambda = params.neutralization_config->ridge_lambda;
    neutralization.split_penalty = params.neutralization_config->split_penalty;
    model.neutralization = neutralization;
  }
  model.feature_count = state.feature_count;
  // The base score stays 0 because the per-output baselines are returned in the summary instead.
  model.base_score = 0.0f;

  summary.baselines = std::move(state.baselines);
  for (const JointObjective& objective : state.objectives) summary.objective_names.emplace_back(objective.name());
  summary.rounds_completed = completed;
  return summary;
}

}  // namespace quorlane
