// One round of the shared boosting loop: DART drops, gradients and their
// projection, row and feature sampling, the K trees, DART rescaling, the
// training-loss rule, the validation pass and the record of an accepted round.
#include <algorithm>
#include <functional>
#include <utility>

#include "backend_cpu/cpu_backend.h"
#include "core/interrupt.h"
#include "core/loop_interrupt.h"
#include "core/parallel.h"
#include "engine/trainer/boosting_fit.h"
#include "engine/trainer/validate.h"
#include "engine/tree_apply.h"
#include "engine/tree_build/histogram_spares.h"
#include "engine/tree_build/leaf_wise.h"
#include "engine/tree_build/level_wise.h"

namespace quorlane {

void BoostingFit::run_rounds() {
  for (std::size_t r = 0; r < controls_.rounds; ++r) {
    throw_if_interrupted();
    if (!run_round(r)) break;
  }
}

bool BoostingFit::run_round(std::size_t r) {
  round_.global = initial_rounds_ + r;
  drop_dart_units();
  prepare_gradients_and_samples();
  grow_round_trees();
  const bool in_warmup = morph_ && morph_->is_in_warmup_phase(round_.global);

  if (round_is_empty()) {
    undo_dart_drops();
    if (in_warmup) {
      ++rounds_completed_;
      return true;
    }
    stop_reason_ = rules_.empty_round_keeps_builder_reason ? round_.trees.front().stop_reason
                                                           : IterationStopReason::NoSplitCandidate;
    return false;
  }
  if (refines_round_trees()) refine_round_trees(round_.global, round_.trees);
  rescale_for_dart();

  const float loss = training_loss(candidate_);
  const float scale = morph_ ? morph_->lr_loss_threshold_scale(round_.global) : 1.0f;
  const LossDecision decision = loss_rule_.judge(previous_loss_, loss, in_warmup, scale, controls_);
  if (decision == LossDecision::Discard) {
    undo_dart_drops();
    ++rounds_completed_;
    return true;
  }
  if (decision == LossDecision::Stop) {
    undo_dart_drops();
    stop_reason_ = IterationStopReason::LossImprovementBelowThreshold;
    return false;
  }

  const bool plateau = validate_round();
  accept_round(loss);
  if (plateau) {
    stop_reason_ =
        metric_ != nullptr ? IterationStopReason::CustomMetricPlateau : IterationStopReason::ValidationLossPlateau;
    return false;
  }
  return true;
}

void BoostingFit::walk_dart_unit(std::size_t unit, float weight, LanePredictions& predictions,
                                 const BinnedMatrix& binned, RawFeatureView raw) const {
  const std::size_t lane = dart_->lane_of(unit);
  for (const StumpRange& range : dart_->ranges(unit)) {
    apply_weighted_round_to_predictions(predictions[lane], binned,
                                        std::span<const TrainedStump>(stumps_[lane]).subspan(range.first, range.count),
                                        weight, raw);
  }
}

// The dropped units leave the training predictions; the validation
// predictions are brought up to date only when the round is accepted.
void BoostingFit::drop_dart_units() {
  round_.dropped.clear();
  if (!dart_) return;
  round_.dropped = dart_->draw(seed_base_, round_.global);
  if (round_.dropped.empty()) return;
  saved_train_ = train_;
  const RawFeatureView raw = raw_view(*active_);
  for (const std::size_t unit : round_.dropped) walk_dart_unit(unit, -dart_->weight(unit), train_, binned_, raw);
}

void BoostingFit::undo_dart_drops() {
  if (!round_.dropped.empty()) std::swap(train_, saved_train_);
}

void BoostingFit::prepare_gradients_and_samples() {
  const std::size_t rows = row_count();
  compute_gradients();
  for (std::size_t lane = 0; lane < lanes_; ++lane) {
    validate_gradient_pair_length(gradients_[lane], rows);
    round_.pre_projection_norms[lane].reset();
    if (projector_) {
      round_.pre_projection_norms[lane] = finite_gradient_norm(gradients_[lane]);
      projector_->project_gradient_pairs_in_place(gradients_[lane]);
    }
  }
  select_rows(round_.global);
  round_.tiles = sampled_feature_tiles(binned_.feature_count, seed_base_, round_.global, controls_.col_subsample);
  if (sampled_.size() < rows) unsampled_rows(sampled_, rows, unsampled_);
}

void BoostingFit::grow_round_trees() {
  if (morph_ || lanes_ == 1) {
    // The adaptive state's statistics advance lane by lane, each lane's tree
    // reading the state as its own update left it.
    for (std::size_t lane = 0; lane < lanes_; ++lane) {
      std::optional<MorphRoundInput> morph_input;
      if (morph_) {
        morph_->update_ema_from_gradient_pairs(gradients_[lane], lane);
        morph_input = MorphRoundInput{&*morph_, lane, static_cast<std::uint32_t>(round_.global), total_rounds_,
                                      morph_round_learning_rate(*morph_, round_.global)};
      }
      grow_lane_tree(lane, morph_input ? &*morph_input : nullptr);
    }
    return;
  }
  // The K trees grow side by side, one whole tree per task. A tree's nodes
  // hold too few rows to share among the pool's threads without the
  // hand-outs and waits of one pool region per node outweighing the work,
  // while whole trees keep every thread busy. The steps of a tree running
  // inside a task find the pool busy and run on the task's thread; a tree
  // does not depend on the threads that grow it, so the result is that of
  // the one-lane-at-a-time order. The calling thread looks at the fit's
  // interrupt while it waits for the trees on workers, which look at it as
  // they grow.
  parallel_for_interruptible(lanes_, std::min(lanes_, region_threads()), 1, interrupt_, [&](std::size_t lane) {
    // Histograms a tree leaves to its thread are freed with the tree: pool
    // threads outlive the fit, and nothing else would free theirs.
    const HistogramSparesScope release_histograms_after_tree;
    grow_lane_tree(lane, nullptr);
  });
}

// Reads the round's shared inputs and writes only the lane's diagnostics,
// candidate predictions and tree.
void BoostingFit::grow_lane_tree(std::size_t lane, const MorphRoundInput* morph_input) {
  const std::size_t rows = row_count();
  // The lane's gradient statistics (one pass over every pair, summed in f64
  // in row order) and the candidate predictions' starting copy run beside
  // the root's histogram build instead of before it: nothing of the tree
  // reads them, and the tree's leaves are added to the candidates after the
  // root.
  const std::function<void()> beside_root = [&] {
    round_.diagnostics[lane] = IterationDiagnostics::from_gradient_snapshot(
        gradients_[lane], round_.pre_projection_norms[lane], sampled_.size(), round_.tiles.tiles.size());
    std::copy(train_[lane].begin(), train_[lane].end(), candidate_[lane].begin());
  };
  const auto build =
      params_.tree_growth == TreeGrowth::Leaf ? &build_tree_leaf_wise<CpuBackend> : &build_tree_level_wise<CpuBackend>;
  GrownTree& tree = round_.trees[lane];
  tree =
      build(backend_, binned_, gradients_[lane], sampled_, round_.global, round_.tiles.tiles, split_options_, params_,
            controls_, candidate_[lane], params_.feature_weights, trainer_.categorical_features(), morph_input,
            active_->matrix.values, active_->factor_exposures ? &*active_->factor_exposures : nullptr, &beside_root,
            &histogram_budget_, &interrupt_);
  if (!tree.stumps.empty() && sampled_.size() < rows && !refines_round_trees()) {
    // Tree growth only updates the rows it partitioned; the rows outside the
    // sample take the same tree so that the predictions match the model.
    apply_round_stumps_tree_walk_to_rows(candidate_[lane], binned_, tree.stumps, unsampled_, raw_view(*active_));
  }
}

bool BoostingFit::round_is_empty() const {
  return std::all_of(round_.trees.begin(), round_.trees.end(),
                     [](const GrownTree& tree) { return tree.stumps.empty(); });
}

// The new trees count with 1/(k+1) and every dropped unit comes back into the
// candidates with its rescaled weight. Without drops the candidates stay as
// they are (rescaling by 1 could still move their last bits).
void BoostingFit::rescale_for_dart() {
  round_.factors = DartRoundFactors{};
  round_.dropped_weights.clear();
  if (round_.dropped.empty()) return;
  round_.factors = dart_->factors(round_.dropped.size());
  const float new_tree = round_.factors.new_tree;
  for (std::size_t lane = 0; lane < lanes_; ++lane) {
    std::vector<float>& candidate = candidate_[lane];
    const std::vector<float>& train = train_[lane];
    for (std::size_t i = 0; i < candidate.size(); ++i) candidate[i] = train[i] + (candidate[i] - train[i]) * new_tree;
  }
  const RawFeatureView raw = raw_view(*active_);
  for (const std::size_t unit : round_.dropped) {
    const float weight = dart_->weight(unit) * round_.factors.dropped;
    round_.dropped_weights.push_back(weight);
    walk_dart_unit(unit, weight, candidate_, binned_, raw);
  }
}

// The validation predictions take the round: with DART the dropped units go
// out at their old weights, the new trees come in at the new-tree weight and
// the dropped units back at their new ones. Returns true on a plateau.
bool BoostingFit::validate_round() {
  if (validation_ == nullptr) return false;
  const BinnedMatrix& binned = *validation_binned_;
  const RawFeatureView raw = raw_view(*validation_);
  if (dart_) {
    for (const std::size_t unit : round_.dropped) {
      walk_dart_unit(unit, -dart_->weight(unit), validation_predictions_, binned, raw);
    }
  }
  for (std::size_t lane = 0; lane < lanes_; ++lane) {
    const std::vector<TrainedStump>& stumps = round_.trees[lane].stumps;
    if (stumps.empty()) continue;
    if (dart_) {
      apply_weighted_round_to_predictions(validation_predictions_[lane], binned, stumps, round_.factors.new_tree, raw);
    } else {
      apply_round_stumps_tree_walk(validation_predictions_[lane], binned, stumps, raw);
    }
  }
  for (std::size_t i = 0; i < round_.dropped.size(); ++i) {
    walk_dart_unit(round_.dropped[i], round_.dropped_weights[i], validation_predictions_, binned, raw);
  }
  const float loss = validation_loss(validation_predictions_);
  const std::size_t round_number = rounds_completed_ + 1;
  bool plateau = false;
  if (metric_ != nullptr) {
    const float metric = metric_->evaluate(validation_predictions_.front(), validation_->targets, validation_weights());
    metric_values_.push_back(metric);
    plateau = tracker_.observe_metric(metric, loss, round_number, controls_);
  } else {
    plateau = tracker_.observe_loss(loss, round_number, controls_);
  }
  history_.validation_loss.push_back(loss);
  final_validation_loss_ = loss;
  return plateau;
}

void BoostingFit::accept_round(float loss) {
  std::swap(train_, candidate_);
  history_.train_loss.push_back(loss);
  history_.sampled_row_counts.push_back(sampled_.size());
  history_.active_feature_counts.push_back(round_.tiles.sampled_feature_count);
  history_.diagnostics.push_back(lanes_ == 1 ? round_.diagnostics.front()
                                             : IterationDiagnostics::aggregate_per_class(round_.diagnostics));
  std::vector<StumpRange> new_trees(lanes_);
  for (std::size_t lane = 0; lane < lanes_; ++lane) {
    new_trees[lane] = StumpRange{stumps_[lane].size(), round_.trees[lane].stumps.size()};
  }
  if (dart_) {
    dart_->record_round(round_.global, round_.dropped, round_.dropped_weights, round_.factors.new_tree, new_trees);
  }
  for (std::size_t lane = 0; lane < lanes_; ++lane) {
    std::vector<TrainedStump>& tree = round_.trees[lane].stumps;
    round_stump_counts_.push_back(tree.size());
    stumps_[lane].insert(stumps_[lane].end(), std::make_move_iterator(tree.begin()),
                         std::make_move_iterator(tree.end()));
    tree.clear();
  }
  round_numbers_.push_back(rounds_completed_ + 1);
  round_globals_.push_back(round_.global);
  ++rounds_completed_;
  previous_loss_ = loss;
}

}  // namespace quorlane
