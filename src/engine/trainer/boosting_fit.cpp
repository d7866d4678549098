// The set-up steps and the end of the shared boosting loop.
#include "engine/trainer/boosting_fit.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/huge_pages.h"
#include "core/parallel.h"
#include "core/system_memory.h"
#include "engine/trainer/validate.h"
#include "engine/tree_apply.h"
#include "engine/tree_build/controls_check.h"
#include "engine/tree_build/histogram_memory.h"
#include "model/error.h"

namespace quorlane {

// Runs from the constructor, after fit_histogram_budget. It refuses a validation set that has no
// binned matrix, because later steps dereference validation_binned_ whenever validation_ is set. A
// binned matrix with no validation set passes.
void BoostingFit::check_validation_binned() const {
  if (validation_ != nullptr && validation_binned_ == nullptr) {
    throw EngineError::contract_violation("validation dataset was provided without its binned matrix");
  }
}

void BoostingFit::check_controls() const {
  validate_iteration_controls(controls_);
  if (controls_.early_stopping_rounds && validation_ == nullptr) {
    throw EngineError::invalid_config("validation early stopping requires a validation dataset");
  }
}

// Rethrows a CoreError from the parameter check as an EngineError, so the fit reports parameter
// faults as engine errors. Any other exception passes through unchanged.
void BoostingFit::check_params() const {
  try {
    validate_train_params(params_);
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
}

// Called from the constructor's initializer list, so it runs before any set-up step. A dataset
// without factor exposures counts 0 factors.
HistogramBudget BoostingFit::fit_histogram_budget() const {
  const std::size_t factors = dataset_.factor_exposures ? dataset_.factor_exposures->factor_count : 0;
  // The pool's workers map their stacks and heaps when they start: measured
  // after that, the memory left is what the fit's trees can use.
  start_worker_threads();
  return histogram_budget(binned_, params_, pool_size(), factors, available_memory_bytes());
}

void BoostingFit::check_histogram_memory() const { histogram_budget_.check(0, 1, 0); }

// With 1000 rows and 3 lanes this gives "(1000 rows x 3 classes)". A single lane leaves out the
// classes part.
std::string BoostingFit::set_up_shortage_text() const {
  std::string shape = std::to_string(row_count()) + " rows";
  if (lanes_ > 1) shape += " x " + std::to_string(lanes_) + " classes";
  return "could not allocate the fit's predictions and gradients (" + shape + "); pass fewer rows";
}

// Precondition: both validation pointers are non-null, since both are dereferenced. Alignment is
// checked first, then the dataset itself, then the feature count.
void BoostingFit::check_validation_pair() const {
  validate_training_alignment(*validation_, *validation_binned_);
  // The losses read validation weights and targets by row: prove them
  // consistent before any of them is read.
  validate_dataset_as_engine_error(*validation_);
  if (validation_->matrix.feature_count != dataset_.matrix.feature_count) {
    throw EngineError::contract_violation(
        "validation feature_count " + std::to_string(validation_->matrix.feature_count) +
        " does not match training feature_count " + std::to_string(dataset_.matrix.feature_count));
  }
}

// Builds the projector only when gradient_neutralization_config yields a setting. It reads
// active_'s exposures and weights, so active_ must already name the training set the rounds read.
void BoostingFit::start_projector() {
  if (const auto neutralization = gradient_neutralization_config(params_)) {
    if (!active_->factor_exposures) {
      throw EngineError::contract_violation("factor_exposures are required when neutralization is active");
    }
    projector_.emplace(*active_->factor_exposures, active_weights(), neutralization->ridge_lambda);
  }
}

void BoostingFit::start_seed_and_split_options() {
  // Every round's row, feature and GOSS sampling derives from seed_base_, so this must run before
  // the rounds.
  seed_base_ = sampling_seed_base(params_.seed, params_.deterministic);
  split_options_ = split_selection_options_for_training(params_, binned_);
}

void BoostingFit::replay_warm_trees(LanePredictions& predictions, const BinnedMatrix& binned,
                                    RawFeatureView raw) const {
  // Stored trees are replayed whenever present, whatever round count the
  // warm start names, so the predictions match the returned model.
  for (std::size_t lane = 0; lane < lanes_; ++lane) {
    // A lane with no stored stumps is left at its baseline.
    if (!stumps_[lane].empty()) apply_tree_to_binned_predictions(predictions[lane], binned, stumps_[lane], raw);
  }
}

// Order matters here. stumps_ must hold the warm trees before they are replayed. baselines needs
// one entry per lane.
void BoostingFit::start_predictions(const std::vector<float>& baselines,
                                    std::vector<std::vector<TrainedStump>> warm_stumps, std::size_t initial_rounds) {
  initial_rounds_ = initial_rounds;
  stumps_ = std::move(warm_stumps);
  for (const auto& lane_stumps : stumps_) warm_stump_counts_.push_back(lane_stumps.size());

  const std::size_t rows = row_count();
  train_.resize(lanes_);
  for (std::size_t lane = 0; lane < lanes_; ++lane) train_[lane].assign(rows, baselines[lane]);
  replay_warm_trees(train_, binned_, raw_view(*active_));
  // Copied after the replay, so candidates start equal to the warm-started training predictions.
  candidate_ = train_;
  // Calls the fit kind's virtual training_loss, which must already work at this point in its
  // set-up.
  initial_train_loss_ = training_loss(train_);
  if (validation_ != nullptr) {
    validation_predictions_.resize(lanes_);
    for (std::size_t lane = 0; lane < lanes_; ++lane) {
      validation_predictions_[lane].assign(validation_->row_count(), baselines[lane]);
    }
    // The starting validation loss, the first best one to beat, is that of
    // the model the rounds continue: the warm trees count.
    replay_warm_trees(validation_predictions_, *validation_binned_, raw_view(*validation_));
    initial_validation_loss_ = validation_loss(validation_predictions_);
    tracker_.best_loss = initial_validation_loss_;
    final_validation_loss_ = initial_validation_loss_;
  }
  if (metric_ != nullptr) {
    metric_name_ = std::string(metric_->metric_name());
    tracker_.higher_is_better = metric_->higher_is_better();
  }
  gradients_.resize(lanes_);
  for (auto& gradients : gradients_) {
    gradients.reserve(rows);
    // Only reserved here, so data() points at storage of rows pairs while the size stays 0.
    // compute_gradients fills the buffers each round.
    advise_huge_pages(gradients.data(), rows * sizeof(GradientPair));  // gathered at random by every split
  }
  round_.pre_projection_norms.resize(lanes_);
  round_.diagnostics.resize(lanes_);
  round_.trees.resize(lanes_);
  // The training-loss rule compares the first round against the starting loss.
  previous_loss_ = initial_train_loss_;
}

void BoostingFit::start_morph(std::optional<std::vector<GradientEmaStats>> warm_ema) {
  // Counts the warm rounds as well. For example, 100 requested rounds after 20 warm ones give 120.
  total_rounds_ = static_cast<std::uint32_t>(controls_.rounds) + static_cast<std::uint32_t>(initial_rounds_);
  if (params_.morph_config) {
    morph_ = MorphState::create(*params_.morph_config, lanes_, total_rounds_, params_.learning_rate);
    if (warm_ema) morph_->continue_averages(std::move(*warm_ema));
  }
}

DartLedger* BoostingFit::start_dart() {
  const BoostingMode::Dart* settings = params_.boosting_mode.dart();
  if (settings == nullptr) return nullptr;
  dart_.emplace(*settings, lanes_);
  // The pointer refers into dart_ and stays valid while dart_ holds its value.
  return &*dart_;
}

void BoostingFit::cut_back_to_best_round() {
  low_improvement_rounds_ = loss_rule_.low_rounds;
  final_train_loss_ = history_.train_loss.empty() ? initial_train_loss_ : history_.train_loss.back();
  std::optional<std::size_t> best;
  // Only the two plateau stops name a best round. Any other stop keeps every round and only
  // applies the DART weights.
  if (stop_reason_ == IterationStopReason::ValidationLossPlateau) best = tracker_.best_round;
  if (stop_reason_ == IterationStopReason::CustomMetricPlateau) best = tracker_.best_metric_round;
  // A best round equal to rounds_completed_ leaves nothing to drop.
  if (best && *best < rounds_completed_) {
    const std::size_t b = *best;
    const std::size_t kept = kept_round_count(round_numbers_, b);
    std::vector<std::size_t> lane_sizes(lanes_);
    for (std::size_t lane = 0; lane < lanes_; ++lane) {
      std::size_t keep = warm_stump_counts_[lane];
      // round_stump_counts_ is flat, one row of lanes_ counts per accepted round. With 2 lanes, 3
      // warm stumps and kept = 2, lane 1 keeps 3 + counts[1] + counts[3].
      for (std::size_t i = 0; i < kept; ++i) keep += round_stump_counts_[i * lanes_ + lane];
      // resize is used only to shrink; a lane already at or under keep is left as it is.
      if (stumps_[lane].size() > keep) stumps_[lane].resize(keep);
      lane_sizes[lane] = stumps_[lane].size();
    }
    truncate_history(round_stump_counts_, kept * lanes_);
    for (auto* history :
         {&round_numbers_, &round_globals_, &history_.sampled_row_counts, &history_.active_feature_counts}) {
      truncate_history(*history, kept);
    }
    truncate_history(history_.train_loss, kept);
    truncate_history(history_.validation_loss, kept);
    truncate_history(metric_values_, kept);
    truncate_history(history_.diagnostics, kept);
    // The ledger is cut back before its weights are copied onto the stumps below.
    if (dart_) dart_->cut_back(round_globals_, lane_sizes);
    low_improvement_rounds_ = std::min(low_improvement_rounds_, b);
    rounds_completed_ = b;
    // The final losses come from the last kept record. With kept = 0 they fall back to the
    // starting losses.
    final_train_loss_ = kept > 0 ? history_.train_loss[kept - 1] : initial_train_loss_;
    if (validation_) final_validation_loss_ = kept > 0 ? history_.validation_loss[kept - 1] : initial_validation_loss_;
  }
  if (dart_) {
    dart_->for_each_stump_weight([&](std::size_t lane, std::size_t i, float weight) {
      // A ledger weight whose stump index lies beyond the lane's current size is skipped.
      if (i < stumps_[lane].size()) stumps_[lane][i].weight = weight;
    });
  }
}

}  // namespace quorlane
