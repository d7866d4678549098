// The multiclass fit: one tree per class a round on a shared row sample and
// shared feature tiles. Its own parts are the set-up checks in their order
// (no fit contract, class-index targets, no pre-target residualisation), the
// class baselines and the warm start's class trees and DART weights (one
// unit per class tree), the soft-max gradients and loss, and the
// MultiClassTrainedModel. The fit takes no per-round metric.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/numeric.h"
#include "engine/objectives/multiclass.h"
#include "engine/trainer/boosting_fit.h"
#include "engine/trainer/validate.h"
#include "model/error.h"

namespace quorlane {
namespace {

// Every target must be a class index in [0, K): integral, not negative and,
// as a saturating index, below K. NaN fails the integral test.
void check_class_targets(std::span<const float> targets, std::size_t num_classes, const char* prefix) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const float t = targets[i];
    const bool integral = std::floor(t) == t;
    if (integral && !(t < 0.0f) && saturating_cast<std::uint64_t>(t) < num_classes) continue;
    throw EngineError::contract_violation(std::string(prefix) + "target at index " + std::to_string(i) + " is " +
                                          format_f32(t) + ", expected integer in [0, " + std::to_string(num_classes) +
                                          ")");
  }
}

class MultiClassFit final : public BoostingFit {
 public:
  MultiClassFit(const Trainer& trainer, MultiClassFitRequest request)
      : BoostingFit(trainer, request, request.objective.num_classes(), kMultiClassLaneRules),
        objective_(request.objective),
        warm_(std::move(request.warm_start)) {
    if (request.metric != nullptr) {
      throw EngineError::contract_violation("the multiclass fit takes no per-round metric");
    }
  }

  void set_up();
  void finish(MultiClassTrainedModel& model) { model = assemble_model(); }

 private:
  void check_inputs() const;
  void start_from_warm_start();
  void start_dart_from_warm_trees();
  MultiClassTrainedModel assemble_model();

  void compute_gradients() override {
    // One soft-max per row fills every class's buffer.
    objective_.compute_gradients_for_all_classes(train_, dataset_.targets, active_weights(), gradients_);
  }
  void select_rows(std::size_t global_round) override {
    select_row_indices_for_round_multiclass(params_.boosting_mode, row_count(), seed_base_, global_round, gradients_,
                                            controls_.row_subsample, sampled_);
  }
  float training_loss(const LanePredictions& predictions) const override {
    return objective_.loss(predictions, dataset_.targets, active_weights());
  }
  float validation_loss(const LanePredictions& predictions) const override {
    return objective_.loss(predictions, validation_->targets, validation_weights());
  }

  const MultiClassSoftmaxObjective& objective_;
  std::optional<MultiClassWarmStartState> warm_;
  std::vector<float> baselines_;
};

void MultiClassFit::check_inputs() const {
  check_controls();
  check_params();
  validate_dataset_as_engine_error(dataset_);
  validate_neutralization_fit_contract_for_support(params_, dataset_, false);
  validate_warm_start_neutralization_contract(params_, warm_.has_value(), dataset_);
  validate_training_alignment(dataset_, binned_);
  if (validation_) check_validation_pair();
  validate_targets_finite(dataset_.targets);
  check_class_targets(dataset_.targets, lanes_, "");
  if (validation_) check_class_targets(validation_->targets, lanes_, "validation ");
  check_histogram_memory();
}

void MultiClassFit::set_up() {
  check_inputs();
  start_seed_and_split_options();
  start_projector();
  start_from_warm_start();
  start_dart_from_warm_trees();
  warm_.reset();
}

void MultiClassFit::start_from_warm_start() {
  if (!warm_) {
    baselines_ = objective_.initial_predictions();
    start_predictions(baselines_, std::vector<std::vector<TrainedStump>>(lanes_), 0);
    start_morph(std::nullopt);
    return;
  }
  if (warm_->baselines.size() != lanes_) {
    throw EngineError::contract_violation("warm-start baseline count " + std::to_string(warm_->baselines.size()) +
                                          " != num_classes " + std::to_string(lanes_));
  }
  if (warm_->class_stumps.size() != lanes_) {
    throw EngineError::contract_violation("warm-start class_stumps count " +
                                          std::to_string(warm_->class_stumps.size()) + " != num_classes " +
                                          std::to_string(lanes_));
  }
  baselines_ = warm_->baselines;
  start_predictions(baselines_, std::move(warm_->class_stumps), warm_->initial_rounds_completed);
  start_morph(std::move(warm_->initial_ema_stats));
}

// Unit p * K + c is class c's tree at tree index p. The loaded weights must
// hold one per class tree of the earlier rounds; stored trees at or past the
// round count have no weight and are never dropped.
void MultiClassFit::start_dart_from_warm_trees() {
  DartLedger* dart = start_dart();
  if (dart == nullptr) return;
  dart->extend_to(initial_rounds_);
  if (warm_ && warm_->initial_dart_tree_weights) {
    const std::vector<float>& weights = *warm_->initial_dart_tree_weights;
    const std::size_t expected = lanes_ * initial_rounds_;
    if (weights.size() != expected) {
      throw EngineError::contract_violation("warm-start initial_dart_tree_weights length " +
                                            std::to_string(weights.size()) +
                                            " != initial_rounds_completed * K = " + std::to_string(initial_rounds_) +
                                            " * " + std::to_string(lanes_) + " = " + std::to_string(expected));
    }
    for (std::size_t unit = 0; unit < weights.size(); ++unit) dart->set_weight(unit, weights[unit]);
  }
  for (std::size_t c = 0; c < lanes_; ++c) {
    for (const TreeRun& run : tree_runs(stumps_[c])) {
      if (run.tree_index < initial_rounds_)
        dart->add_range(run.tree_index * lanes_ + c, StumpRange{run.first, run.count});
    }
  }
  dart->mark_warm();
}

MultiClassTrainedModel MultiClassFit::assemble_model() {
  MultiClassTrainedModel model;
  model.class_baselines = std::move(baselines_);
  model.class_stumps = std::move(stumps_);
  model.objective = std::string(MultiClassSoftmaxObjective::kName);
  fill_model_metadata(model);
  model.num_classes = lanes_;
  model.feature_count = binned_.feature_count;
  return model;
}

}  // namespace

MultiClassIterationRunSummary Trainer::fit(MultiClassFitRequest request) const {
  MultiClassFit fit(*this, std::move(request));
  return BoostingFit::run<MultiClassIterationRunSummary>(fit);
}

}  // namespace quorlane
