// The single-output fit: one tree a round for one objective. Its own parts
// are the set-up checks in their order (ranking groups, quantile alpha,
// targets, neutralisation and the pre-target residualisation, the fit
// contract), the warm start's trees and DART weights, the per-round quantile
// refinement, the leaf refinement after training and the TrainedModel.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/objectives/quantile.h"
#include "engine/trainer/boosting_fit.h"
#include "engine/trainer/leaf_refinement.h"
#include "engine/trainer/switches.h"
#include "engine/trainer/validate.h"
#include "engine/tree_apply.h"
#include "model/error.h"

namespace quorlane {
namespace {

class SingleOutputFit final : public BoostingFit {
 public:
  SingleOutputFit(const Trainer& trainer, SingleOutputFitRequest request)
      : BoostingFit(trainer, request, 1, kSingleOutputLaneRules),
        objective_(request.objective),
        rules_(objective_loop_rules(request.objective)),
        warm_(std::move(request.warm_start)) {}

  void set_up();
  // Refines the leaves when the objective asks for it, then the model.
  void finish(TrainedModel& model) {
    refine_leaves_after_training();
    model = assemble_model();
  }

 private:
  void check_inputs() const;
  void start_dart_from_warm_trees(std::span<const TreeRun> runs, const std::optional<std::vector<float>>& warm_weights);
  void refine_leaves_after_training();
  TrainedModel assemble_model();

  void compute_gradients() override {
    objective_.compute_gradients_into(train_[0], active_->targets, active_weights(), gradients_[0]);
    // A Python objective is not checked by the objective itself: a NaN it
    // returns in a later round would otherwise train a NaN model.
    if (rules_.custom) validate_gradient_pairs(gradients_[0], row_count());
  }
  void select_rows(std::size_t global_round) override {
    select_row_indices_for_round(params_.boosting_mode, row_count(), seed_base_, global_round, gradients_[0],
                                 controls_.row_subsample, sampled_);
  }
  float training_loss(const LanePredictions& predictions) const override {
    return objective_.loss(predictions[0], active_->targets, active_weights());
  }
  float validation_loss(const LanePredictions& predictions) const override {
    return objective_.validation_loss(predictions[0], validation_->targets, validation_weights());
  }
  bool refines_round_trees() const override { return rules_.per_round_quantile_refinement; }
  void refine_round_trees(std::size_t global_round, std::span<GrownTree> trees) override;

  const ObjectiveOps& objective_;
  ObjectiveLoopRules rules_;
  std::optional<WarmStartState> warm_;
  std::optional<TrainingDataset> neutralized_;
  float base_score_ = 0.0f;
  std::vector<std::size_t> warm_run_counts_;
};

void SingleOutputFit::check_inputs() const {
  check_controls();
  validate_training_alignment(dataset_, binned_);
  if (rules_.requires_group_id && !dataset_.group_id) {
    throw EngineError::contract_violation("this objective requires group_id to be provided on the training dataset");
  }
  if (validation_) {
    check_validation_pair();
    if (rules_.requires_group_id && !validation_->group_id) {
      throw EngineError::contract_violation(
          "this objective requires group_id to be provided on the validation dataset");
    }
  }
  check_params();
  if (rules_.per_round_quantile_refinement) validate_quantile_alpha(rules_.quantile_alpha);
  validate_dataset_as_engine_error(dataset_);
  check_fit_targets(dataset_.targets, rules_, false);
  if (validation_) check_fit_targets(validation_->targets, rules_, true);
  validate_neutralization_fit_contract_for_support(params_, dataset_, rules_.supports_pre_target);
  validate_warm_start_neutralization_contract(params_, warm_.has_value(), dataset_);
  check_histogram_memory();
}

void SingleOutputFit::set_up() {
  check_inputs();
  neutralized_ = prepare_pre_target_training_dataset(params_, dataset_);
  if (neutralized_) active_ = &*neutralized_;
  // With a warm start the objective's own starting value is still proven
  // valid here, but the warm model's baseline is the one used.
  const FitContractResult contract = trainer_.evaluate_fit_contract_on_active_dataset(*active_, objective_);
  start_projector();
  start_seed_and_split_options();

  std::optional<WarmStartState> warm = std::move(warm_);
  warm_.reset();
  base_score_ = warm ? warm->baseline : contract.base_prediction;
  std::vector<std::vector<TrainedStump>> warm_stumps(1);
  if (warm) warm_stumps[0] = std::move(warm->stumps);
  start_predictions({base_score_}, std::move(warm_stumps), warm ? warm->initial_rounds_completed : 0);
  const std::vector<TreeRun> runs = tree_runs(stumps_[0]);
  for (const TreeRun& run : runs) warm_run_counts_.push_back(run.count);
  start_dart_from_warm_trees(runs, warm ? warm->initial_dart_tree_weights : std::nullopt);
  start_morph(warm ? std::move(warm->initial_ema_stats) : std::nullopt);
}

// DART units are keyed by tree index: unit t is the tree of global round t,
// and warm trees that reach past the round count get units of their own. A
// warm tree's weight is the loaded weight at the position of its first
// stump (1.0 when there is none there).
void SingleOutputFit::start_dart_from_warm_trees(std::span<const TreeRun> runs,
                                                 const std::optional<std::vector<float>>& warm_weights) {
  DartLedger* dart = start_dart();
  if (dart == nullptr) return;
  std::size_t units = initial_rounds_;
  for (const TreeRun& run : runs) units = std::max<std::size_t>(units, std::size_t{run.tree_index} + 1);
  dart->extend_to(units);
  std::vector<bool> weighted(units, false);
  for (const TreeRun& run : runs) {
    const std::size_t unit = run.tree_index;
    if (!weighted[unit]) {
      weighted[unit] = true;
      const bool has_weight = warm_weights && run.first < warm_weights->size();
      dart->set_weight(unit, has_weight ? (*warm_weights)[run.first] : 1.0f);
    }
    dart->add_range(unit, StumpRange{run.first, run.count});
  }
  dart->mark_warm();
}

void SingleOutputFit::refine_round_trees(std::size_t global_round, std::span<GrownTree> trees) {
  QuantileRefinementOptions options;
  options.alpha = rules_.quantile_alpha;
  options.bound = controls_.max_abs_leaf_value;
  options.morph = morph_.has_value();
  if (morph_) {
    options.depth_penalty_base = params_.morph_config->depth_penalty_base;
    const float progress = std::min(
        static_cast<float>(global_round) / static_cast<float>(std::max<std::uint32_t>(total_rounds_, 1)), 1.0f);
    options.learning_rate =
        morph_round_learning_rate(*morph_, global_round) * (1.0f - params_.morph_config->morph_rate * progress);
  } else {
    options.learning_rate = params_.learning_rate;
  }
  const RawFeatureView raw = raw_view(*active_);
  std::vector<TrainedStump>& stumps = trees[0].stumps;
  refine_quantile_leaf_values(stumps, binned_, train_[0], active_->targets, active_weights(), raw, options);
  std::copy(train_[0].begin(), train_[0].end(), candidate_[0].begin());
  apply_round_stumps_tree_walk(candidate_[0], binned_, stumps, raw);
}

// Refinement ignores tree weights, so a model with DART weights keeps its
// leaves: refined values would not match the returned model.
void SingleOutputFit::refine_leaves_after_training() {
  std::vector<TrainedStump>& stumps = stumps_[0];
  if (!rules_.refine_after_training || !experiment_leaf_refinement_enabled() ||
      gradient_neutralization_config(params_) || stump_weights_need_section(stumps)) {
    return;
  }
  std::vector<std::size_t> counts = warm_run_counts_;
  counts.insert(counts.end(), round_stump_counts_.begin(), round_stump_counts_.end());
  refine_regression_leaf_values(active_->targets, active_weights(), binned_, base_score_, controls_.max_abs_leaf_value,
                                stumps, counts);
  std::fill(train_[0].begin(), train_[0].end(), base_score_);
  apply_tree_to_binned_predictions(train_[0], binned_, stumps, raw_view(*active_));
  final_train_loss_ = training_loss(train_);
  if (!history_.train_loss.empty()) history_.train_loss.back() = final_train_loss_;
  if (validation_) {
    std::fill(validation_predictions_[0].begin(), validation_predictions_[0].end(), base_score_);
    apply_tree_to_binned_predictions(validation_predictions_[0], *validation_binned_, stumps, raw_view(*validation_));
    final_validation_loss_ = validation_loss(validation_predictions_);
    if (!history_.validation_loss.empty()) history_.validation_loss.back() = *final_validation_loss_;
  }
}

TrainedModel SingleOutputFit::assemble_model() {
  TrainedModel model;
  model.stumps = std::move(stumps_[0]);
  model.objective = std::string(objective_.name());
  fill_model_metadata(model);
  if (params_.leaf_model == LeafModel::Linear) {
    model.feature_baseline = compute_feature_means_from_matrix(active_->matrix.values, active_->matrix.feature_count,
                                                               active_->matrix.row_count);
  }
  model.feature_count = active_->matrix.feature_count;
  model.base_score = base_score_;
  return model;
}

}  // namespace

IterationRunSummary Trainer::fit(SingleOutputFitRequest request) const {
  SingleOutputFit fit(*this, std::move(request));
  return BoostingFit::run<IterationRunSummary>(fit);
}

}  // namespace quorlane
