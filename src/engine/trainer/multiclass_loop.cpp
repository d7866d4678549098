// The multiclass boosting loop: K raw-score vectors, one tree per class per
// round on a shared row sample and shared feature tiles, the training-loss
// rule and validation plateau of the single-output loop, DART per class tree,
// and the cut-back to the best round.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend_cpu/cpu_backend.h"
#include "core/error.h"
#include "core/format.h"
#include "core/huge_pages.h"
#include "core/interrupt.h"
#include "core/numeric.h"
#include "core/parallel.h"
#include "engine/dart.h"
#include "engine/factor_projection.h"
#include "engine/objectives/multiclass.h"
#include "engine/sampling.h"
#include "engine/trainer/loop_support.h"
#include "engine/trainer/split_options.h"
#include "engine/trainer/trainer.h"
#include "engine/trainer/validate.h"
#include "engine/tree_apply.h"
#include "engine/tree_build/controls_check.h"
#include "engine/tree_build/histogram_spares.h"
#include "engine/tree_build/leaf_wise.h"
#include "engine/tree_build/level_wise.h"
#include "model/error.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

// Every target must be a class index in [0, K): integral, not negative and,
// as a saturating index, below K. NaN fails the integral test.
void check_class_targets(std::span<const float> targets, std::size_t num_classes, const char* prefix) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const float t = targets[i];
    const bool integral = std::floor(t) == t;
    // saturating_cast keeps a huge value such as 1e20 from wrapping into range: it saturates and
    // fails the bound. The first offending index throws.
    if (integral && !(t < 0.0f) && saturating_cast<std::uint64_t>(t) < num_classes) continue;
    throw EngineError::contract_violation(std::string(prefix) + "target at index " + std::to_string(i) + " is " +
                                          format_f32(t) + ", expected integer in [0, " +
                                          std::to_string(num_classes) + ")");
  }
}

// A run of stumps inside one class's stump vector, covering indices [first, first + count).
struct StumpRange {
  std::size_t first = 0;
  std::size_t count = 0;
};

// Holds references to the caller's datasets, binned matrices, backend and objective, so these must
// outlive run(). run() is meant to be called once, since set_up() moves the warm start out.
class MultiClassFit {
 public:
  MultiClassFit(const Trainer& trainer, const TrainingDataset& dataset, const BinnedMatrix& binned,
                const TrainingDataset* validation, const BinnedMatrix* validation_binned, const CpuBackend& backend,
                const MultiClassSoftmaxObjective& objective, const IterationControls& controls,
                std::optional<MultiClassWarmStartState> warm)
      : trainer_(trainer),
        params_(trainer.params()),
        dataset_(dataset),
        binned_(binned),
        validation_(validation),
        validation_binned_(validation_binned),
        backend_(backend),
        objective_(objective),
        controls_(controls),
        warm_(std::move(warm)),
        k_(objective.num_classes()) {}

  // An interrupt is checked before every round. A false from run_round ends the loop early, and
  // finish() runs in either case to build the summary.
  MultiClassIterationRunSummary run() {
    set_up();
    for (std::size_t r = 0; r < controls_.rounds; ++r) {
      throw_if_interrupted();
      if (!run_round(r)) break;
    }
    return finish();
  }

 private:
  WeightsView train_weights() const { return weights_view(dataset_.sample_weights); }
  WeightsView validation_weights() const { return weights_view(validation_->sample_weights); }

  void set_up();
  bool run_round(std::size_t r);
  // Threads that grow a round's class trees side by side (1: one after another).
  std::size_t class_tree_threads() const { return std::min(k_, region_threads()); }
  MultiClassIterationRunSummary finish();

  // DART: the class tree with index t = p * K + c is class c's tree at tree
  // index p.
  std::span<const TrainedStump> class_tree(std::size_t t, const StumpRange& range) const {
    // t % K selects the class and the range indexes that class's stump vector. For example, with K
    // = 3, t = 7 is class 1's tree at tree index 2.
    return std::span<const TrainedStump>(class_stumps_[t % k_]).subspan(range.first, range.count);
  }
  void apply_class_tree(std::size_t t, float weight, std::vector<std::vector<float>>& predictions,
                        const BinnedMatrix& binned, RawFeatureView raw) const {
    const std::size_t c = t % k_;
    const std::size_t p = t / k_;
    // A tree index with no table entry contributes nothing.
    if (p >= tables_[c].size()) return;
    for (const StumpRange& range : tables_[c][p]) {
      // A class that grew no tree in a round has a zero-count range, which is skipped here.
      if (range.count > 0) apply_weighted_round_to_predictions(predictions[c], binned, class_tree(t, range), weight, raw);
    }
  }
  // Grows the per-class tables, the drop lists and the weight vector to cover `positions` tree
  // indices, filling new weights with 1.0. It never shrinks them.
  void ensure_positions(std::size_t positions) {
    for (auto& table : tables_) {
      if (table.size() < positions) table.resize(positions);
    }
    while (dart_.dropped_rounds.size() < positions) dart_.dropped_rounds.emplace_back();
    if (dart_.tree_weights.size() < positions * k_) dart_.tree_weights.resize(positions * k_, 1.0f);
  }

  const Trainer& trainer_;
  const TrainParams& params_;
  const TrainingDataset& dataset_;
  const BinnedMatrix& binned_;
  const TrainingDataset* validation_;
  const BinnedMatrix* validation_binned_;
  const CpuBackend& backend_;
  const MultiClassSoftmaxObjective& objective_;
  IterationControls controls_;
  std::optional<MultiClassWarmStartState> warm_;
  std::size_t k_;

  std::optional<FactorProjector> projector_;
  std::optional<MorphState> morph_;
  SplitSearchOptions split_options_;
  std::uint64_t seed_base_ = 0;
  // This is the initial plus requested round count, passed to the morph schedule as its horizon.
  std::uint32_t total_rounds_ = 0;
  std::size_t initial_rounds_ = 0;

  std::vector<float> baselines_;
  std::vector<std::vector<TrainedStump>> class_stumps_;
  // The per-class stump counts before this fit's first round, which form the base of the cut-back
  // in finish().
  std::vector<std::size_t> start_counts_;
  std::vector<std::vector<std::size_t>> round_counts_;  // per accepted round, K counts
  // round_numbers_ holds rounds_completed_ + 1 at acceptance, which is the round's r + 1.
  // round_globals_ holds initial_rounds_ + r, which is its DART tree index.
  std::vector<std::size_t> round_numbers_;
  std::vector<std::size_t> round_globals_;

  // train_ holds the committed raw scores per class, and candidate_ holds the trial scores of the
  // current round. saved_train_ keeps train_ from before DART drops so a rejected round can swap
  // it back.
  std::vector<std::vector<float>> train_;
  std::vector<std::vector<float>> candidate_;
  std::vector<std::vector<float>> validation_predictions_;
  std::vector<std::vector<float>> saved_train_;
  std::vector<std::vector<GradientPair>> class_gradients_;
  std::vector<std::uint32_t> sampled_;  // the round's rows, the storage kept across rounds
  std::vector<std::uint32_t> unsampled_;
  std::vector<IterationDiagnostics> class_diagnostics_;

  const BoostingMode::Dart* dart_settings_ = nullptr;
  DartState dart_;
  std::vector<std::vector<std::vector<StumpRange>>> tables_;  // [class][tree index] -> ranges
  // The number of tree indices loaded from the warm start. warm_weights_ keeps their loaded
  // weights so finish() can rebuild from them.
  std::size_t warm_positions_ = 0;
  std::vector<float> warm_weights_;
  std::vector<std::size_t> dropped_;
  std::vector<float> dropped_new_weights_;

  RoundHistory history_;

  std::size_t rounds_completed_ = 0;
  LossImprovementRule loss_rule_;
  // The last accepted training loss, which is the baseline for the next round's improvement test.
  float previous_loss_ = 0.0f;
  float initial_train_loss_ = 0.0f;
  std::optional<float> initial_validation_loss_;
  std::optional<float> final_validation_loss_;
  ValidationTracker tracker_;
  IterationStopReason stop_reason_ = IterationStopReason::CompletedRequestedRounds;
};

void MultiClassFit::set_up() {
  validate_iteration_controls(controls_);
  // A plateau can only be detected on a validation set, so early stopping without one is refused
  // before anything else is built.
  if (controls_.early_stopping_rounds && validation_ == nullptr) {
    throw EngineError::invalid_config("validation early stopping requires a validation dataset");
  }
  // This is null unless the boosting mode is DART, and every DART step below is gated on it.
  dart_settings_ = params_.boosting_mode.dart();
  try {
    validate_train_params(params_);
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
  validate_dataset_as_engine_error(dataset_);
  validate_neutralization_fit_contract_for_support(params_, dataset_, false);
  validate_warm_start_neutralization_contract(params_, warm_.has_value(), dataset_);
  validate_training_alignment(dataset_, binned_);
  if (validation_ != nullptr) {
    if (validation_binned_ == nullptr) {
      throw EngineError::contract_violation("validation dataset was provided without its binned matrix");
    }
    validate_training_alignment(*validation_, *validation_binned_);
    // The loss reads validation weights and targets by row.
    validate_dataset_as_engine_error(*validation_);
    if (validation_->matrix.feature_count != dataset_.matrix.feature_count) {
      throw EngineError::contract_violation("validation feature_count " +
                                            std::to_string(validation_->matrix.feature_count) +
                                            " does not match training feature_count " +
                                            std::to_string(dataset_.matrix.feature_count));
    }
  }
  validate_targets_finite(dataset_.targets);
  check_class_targets(dataset_.targets, k_, "");
  if (validation_ != nullptr) check_class_targets(validation_->targets, k_, "validation ");
  seed_base_ = sampling_seed_base(params_.seed, params_.deterministic);
  split_options_ = split_selection_options_for_training(params_, binned_);
  // The projector is built from the training weights and the factor exposures, so neutralisation
  // needs exposures on the training dataset.
  if (const auto neutralization = gradient_neutralization_config(params_)) {
    if (!dataset_.factor_exposures) {
      throw EngineError::contract_violation("factor_exposures are required when neutralization is active");
    }
    projector_.emplace(*dataset_.factor_exposures, train_weights(), neutralization->ridge_lambda);
  }

  if (warm_) {
    if (warm_->baselines.size() != k_) {
      throw EngineError::contract_violation("warm-start baseline count " + std::to_string(warm_->baselines.size()) +
                                            " != num_classes " + std::to_string(k_));
    }
    if (warm_->class_stumps.size() != k_) {
      throw EngineError::contract_violation("warm-start class_stumps count " +
                                            std::to_string(warm_->class_stumps.size()) + " != num_classes " +
                                            std::to_string(k_));
    }
    baselines_ = warm_->baselines;
    class_stumps_ = std::move(warm_->class_stumps);
    // Without a warm start initial_rounds_ stays 0, so global round numbers start at 0.
    initial_rounds_ = warm_->initial_rounds_completed;
  } else {
    baselines_ = objective_.initial_predictions();
    class_stumps_.assign(k_, {});
  }
  for (const auto& stumps : class_stumps_) start_counts_.push_back(stumps.size());

  const std::size_t rows = dataset_.row_count();
  train_.resize(k_);
  for (std::size_t c = 0; c < k_; ++c) {
    train_[c].assign(rows, baselines_[c]);
    // Stored trees are replayed whenever present, whatever round count the
    // warm start names, so the predictions match the returned model.
    if (!class_stumps_[c].empty()) {
      // train_ starts at the class baselines plus every stored tree, so the initial training loss
      // below includes the warm trees.
      apply_tree_to_binned_predictions(train_[c], binned_, class_stumps_[c], raw_view(dataset_));
    }
  }
  candidate_ = train_;
  if (validation_ != nullptr) {
    validation_predictions_.resize(k_);
    for (std::size_t c = 0; c < k_; ++c) {
      validation_predictions_[c].assign(validation_->row_count(), baselines_[c]);
    }
  }
  initial_train_loss_ = objective_.loss(train_, dataset_.targets, train_weights());
  if (validation_ != nullptr) {
    // The starting validation loss is taken on the class baselines alone.
    initial_validation_loss_ = objective_.loss(validation_predictions_, validation_->targets, validation_weights());
    // The tracker starts from the baseline-only validation loss, so the first accepted round must
    // beat that loss by min_validation_improvement to become the best.
    tracker_.best_loss = initial_validation_loss_;
    final_validation_loss_ = initial_validation_loss_;
    for (std::size_t c = 0; c < k_; ++c) {
      if (!class_stumps_[c].empty()) {
        // Warm trees are added to the validation scores only after that loss has been taken.
        apply_tree_to_binned_predictions(validation_predictions_[c], *validation_binned_, class_stumps_[c],
                                         raw_view(*validation_));
      }
    }
  }
  total_rounds_ = static_cast<std::uint32_t>(initial_rounds_) + static_cast<std::uint32_t>(controls_.rounds);
  if (params_.morph_config) {
    morph_ = MorphState::create(*params_.morph_config, k_, total_rounds_, params_.learning_rate);
    // Loaded EMA statistics replace the fresh ones only when their size matches. Otherwise the
    // state from create() is kept.
    if (warm_ && warm_->initial_ema_stats && warm_->initial_ema_stats->size() == morph_->ema_stats.size()) {
      morph_->ema_stats = *warm_->initial_ema_stats;
    }
  }

  if (dart_settings_) {
    // There is one weight per class tree of the earlier rounds. For example, K = 3 and 4 rounds
    // expect 12 weights.
    const std::size_t expected = k_ * initial_rounds_;
    if (warm_ && warm_->initial_dart_tree_weights) {
      const auto& weights = *warm_->initial_dart_tree_weights;
      if (weights.size() != expected) {
        throw EngineError::contract_violation(
            "warm-start initial_dart_tree_weights length " + std::to_string(weights.size()) +
            " != initial_rounds_completed * K = " + std::to_string(initial_rounds_) + " * " + std::to_string(k_) +
            " = " + std::to_string(expected));
      }
      dart_.tree_weights = weights;
    } else {
      // Without loaded weights, every stored class tree starts at weight 1.0.
      dart_.tree_weights.assign(expected, 1.0f);
    }
    dart_.dropped_rounds.assign(initial_rounds_, {});
    tables_.assign(k_, std::vector<std::vector<StumpRange>>(initial_rounds_));
    // Stored trees are keyed by their tree index; a tree at or past the round
    // count has no weight entry and is never dropped.
    for (std::size_t c = 0; c < k_; ++c) {
      for (const TreeRun& run : tree_runs(class_stumps_[c])) {
        if (run.tree_index < initial_rounds_) tables_[c][run.tree_index].push_back(StumpRange{run.first, run.count});
      }
    }
    warm_positions_ = initial_rounds_;
    // Snapshot of the starting weights, which finish() restores before it replays the kept rounds'
    // drops.
    warm_weights_ = dart_.tree_weights;
  }
  // The warm start's stumps were already moved out; this releases the rest of it.
  warm_.reset();

  class_gradients_.resize(k_);
  for (auto& gradients : class_gradients_) {
    // Only capacity is reserved here; the objective fills the buffers each round.
    gradients.reserve(rows);
    advise_huge_pages(gradients.data(), rows * sizeof(GradientPair));  // gathered at random by every split
  }
  class_diagnostics_.resize(k_);
  previous_loss_ = initial_train_loss_;
}

bool MultiClassFit::run_round(std::size_t r) {
  // g is the global tree index of this round's class trees, which also seeds dropout, row and
  // column sampling.
  const std::size_t g = initial_rounds_ + r;
  const std::size_t rows = dataset_.row_count();
  const RawFeatureView train_raw = raw_view(dataset_);

  dropped_.clear();
  if (dart_settings_) {
    const auto& d = *dart_settings_;
    // Dropout is chosen over every existing class tree as a single unit, with the pick seeded by
    // g.
    dropped_ = select_dropouts(dart_.tree_weights.size(), d.max_drop, d.sample_type == DartSampleType::Weighted,
                               dart_.tree_weights, d.drop_rate, seed_base_, g);
    if (!dropped_.empty()) {
      // The scores before dropping are saved, and the dropped trees are then subtracted at their
      // current weights, so the gradients see the ensemble without them.
      saved_train_ = train_;
      for (const std::size_t t : dropped_) apply_class_tree(t, -dart_.tree_weights[t], train_, binned_, train_raw);
    }
  }
  auto undo_drops = [&] {
    if (!dropped_.empty()) std::swap(train_, saved_train_);
  };

  // One soft-max per row fills every class's buffer.
  objective_.compute_gradients_for_all_classes(train_, dataset_.targets, train_weights(), class_gradients_);
  std::vector<std::optional<float>> pre_norms(k_);
  if (projector_) {
    for (std::size_t c = 0; c < k_; ++c) {
      // The norm before projection is kept for the diagnostics.
      pre_norms[c] = finite_gradient_norm(class_gradients_[c]);
      projector_->project_gradient_pairs_in_place(class_gradients_[c]);
    }
  }
  // All classes share this one row sample, and it can depend on every class's gradients.
  select_row_indices_for_round_multiclass(params_.boosting_mode, rows, seed_base_, g, class_gradients_,
                                          controls_.row_subsample, sampled_);
  const std::vector<std::uint32_t>& sampled = sampled_;
  const SampledFeatureTiles tiles =
      sampled_feature_tiles(binned_.feature_count, seed_base_, g, controls_.col_subsample);
  // unsampled_ is only rebuilt when the sample is short. Otherwise it is left untouched and
  // unread.
  if (sampled.size() < rows) unsampled_rows(sampled, rows, unsampled_);
  // Each class's candidate starts from train_ (drops removed), and its build adds the new tree
  // into it.
  for (std::size_t c = 0; c < k_; ++c) std::copy(train_[c].begin(), train_[c].end(), candidate_[c].begin());

  std::vector<std::size_t> round_start(k_);
  for (std::size_t c = 0; c < k_; ++c) round_start[c] = class_stumps_[c].size();
  const auto build = params_.tree_growth == TreeGrowth::Leaf ? &build_tree_leaf_wise<CpuBackend>
                                                             : &build_tree_level_wise<CpuBackend>;
  // Class c's task reads the round's shared inputs and writes only class c's
  // diagnostics, candidate predictions and tree.
  std::vector<GrownTree> trees(k_);
  // Each task writes only to its own slot in trees, class_diagnostics_ and candidate_, so the
  // class tasks share no output.
  auto grow_class = [&](std::size_t c, const MorphRoundInput* morph_input) {
    class_diagnostics_[c] = IterationDiagnostics::from_gradient_snapshot(class_gradients_[c], pre_norms[c],
                                                                         sampled.size(), tiles.tiles.size());
    trees[c] = build(backend_, binned_, class_gradients_[c], sampled, g, tiles.tiles, split_options_, params_,
                     controls_, candidate_[c], params_.feature_weights, trainer_.categorical_features(), morph_input,
                     dataset_.matrix.values, dataset_.factor_exposures ? &*dataset_.factor_exposures : nullptr,
                     nullptr);
    // Rows outside the sample take the class's new tree as well.
    if (!trees[c].stumps.empty() && sampled.size() < rows) {
      apply_round_stumps_tree_walk_to_rows(candidate_[c], binned_, trees[c].stumps, unsampled_, train_raw);
    }
  };
  if (morph_) {
    // The adaptive state's statistics advance class by class, each class's
    // tree reading the state as its own update left it.
    for (std::size_t c = 0; c < k_; ++c) {
      // Each class's EMA update happens just before that class's tree is grown, which forces this
      // path to run sequentially.
      morph_->update_ema_from_gradient_pairs(class_gradients_[c], c);
      const MorphRoundInput morph_input{&*morph_, c, static_cast<std::uint32_t>(g), total_rounds_,
                                        morph_round_learning_rate(*morph_, g)};
      grow_class(c, &morph_input);
    }
  } else {
    // The K trees grow side by side, one whole tree per task. A tree's nodes
    // hold too few rows to share among the pool's threads without the
    // hand-outs and waits of one pool region per node outweighing the work,
    // while whole trees keep every thread busy. The steps of a tree running
    // inside a task find the pool busy and run on the task's thread; a tree
    // does not depend on the threads that grow it, so the result is that of
    // the one-class-at-a-time order.
    parallel_for_dynamic(k_, class_tree_threads(), [&](std::size_t c) {
      // Histograms a tree leaves to its thread are freed with the tree: pool
      // threads outlive the fit, and nothing else would free theirs.
      const HistogramSparesScope release_histograms_after_tree;
      grow_class(c, nullptr);
    });
  }
  bool any_stump = false;
  for (std::size_t c = 0; c < k_; ++c) {
    if (trees[c].stumps.empty()) continue;
    any_stump = true;
    // The new stumps are appended to each class's vector; round_start marks where this round's
    // stumps begin.
    class_stumps_[c].insert(class_stumps_[c].end(), std::make_move_iterator(trees[c].stumps.begin()),
                            std::make_move_iterator(trees[c].stumps.end()));
  }
  // Truncates every class back to its pre-round stump count, which removes this round's trees.
  auto drop_round_stumps = [&] {
    for (std::size_t c = 0; c < k_; ++c) class_stumps_[c].resize(round_start[c]);
  };

  float new_tree_weight = 1.0f;
  dropped_new_weights_.clear();
  if (dart_settings_ && !dropped_.empty()) {
    const float k = static_cast<float>(dropped_.size());
    // For example, with 2 dropped trees the new trees get weight 1/3. The dropped trees are scaled
    // by 1/3 under forest normalisation, or by 2/3 otherwise.
    new_tree_weight = 1.0f / (k + 1.0f);
    const float factor = dart_settings_->normalize_type == DartNormalizeType::Forest ? 1.0f / (k + 1.0f)
                                                                                      : k / (k + 1.0f);
    for (std::size_t c = 0; c < k_; ++c) {
      for (std::size_t i = 0; i < rows; ++i) {
        // Only the new tree's contribution, candidate minus train, is scaled, because train_ still
        // excludes the dropped trees.
        candidate_[c][i] = (candidate_[c][i] - train_[c][i]) * new_tree_weight + train_[c][i];
      }
    }
    for (const std::size_t t : dropped_) dropped_new_weights_.push_back(dart_.tree_weights[t] * factor);
    for (std::size_t i = 0; i < dropped_.size(); ++i) {
      // The dropped trees are added back at their reduced weights into both score buffers.
      apply_class_tree(dropped_[i], dropped_new_weights_[i], train_, binned_, train_raw);
      apply_class_tree(dropped_[i], dropped_new_weights_[i], candidate_, binned_, train_raw);
    }
  }

  const bool in_warmup = morph_ && morph_->is_in_warmup_phase(g);
  // A round with no tree in any class undoes its drops. During warm-up it counts as completed
  // without being recorded; otherwise the fit stops.
  if (!any_stump) {
    undo_drops();
    if (in_warmup) {
      ++rounds_completed_;
      return true;
    }
    stop_reason_ = IterationStopReason::NoSplitCandidate;
    return false;
  }
  const float loss = objective_.loss(candidate_, dataset_.targets, train_weights());
  const float scale = morph_ ? morph_->lr_loss_threshold_scale(g) : 1.0f;
  const LossDecision decision = loss_rule_.judge(previous_loss_, loss, in_warmup, scale, controls_);
  // A rejected round removes its trees and restores the pre-drop scores. A warm-up discard still
  // counts as completed.
  if (decision != LossDecision::Accept) {
    drop_round_stumps();
    undo_drops();
    if (decision == LossDecision::Discard) {
      ++rounds_completed_;
      return true;
    }
    stop_reason_ = IterationStopReason::LossImprovementBelowThreshold;
    return false;
  }

  bool plateau = false;
  const std::size_t round_number = rounds_completed_ + 1;
  if (validation_ != nullptr) {
    const RawFeatureView validation_raw = raw_view(*validation_);
    if (dart_settings_) {
      // Validation scores are never saved, so they are updated only here, after acceptance. The
      // same three steps are applied in order: remove dropped trees, add the new trees at
      // new_tree_weight, then re-add the dropped trees at their new weights.
      for (const std::size_t t : dropped_) {
        apply_class_tree(t, -dart_.tree_weights[t], validation_predictions_, *validation_binned_, validation_raw);
      }
    }
    for (std::size_t c = 0; c < k_; ++c) {
      const auto new_stumps = std::span<const TrainedStump>(class_stumps_[c]).subspan(round_start[c]);
      if (new_stumps.empty()) continue;
      if (dart_settings_) {
        apply_weighted_round_to_predictions(validation_predictions_[c], *validation_binned_, new_stumps,
                                            new_tree_weight, validation_raw);
      } else {
        // Without DART the new trees enter at their stored weights.
        apply_round_stumps_tree_walk(validation_predictions_[c], *validation_binned_, new_stumps, validation_raw);
      }
    }
    if (dart_settings_) {
      for (std::size_t i = 0; i < dropped_.size(); ++i) {
        apply_class_tree(dropped_[i], dropped_new_weights_[i], validation_predictions_, *validation_binned_,
                         validation_raw);
      }
    }
    const float validation_loss =
        objective_.loss(validation_predictions_, validation_->targets, validation_weights());
    // A plateau is only acted on after this round is fully recorded, so the round stays in the
    // model until the cut-back.
    plateau = tracker_.observe_loss(validation_loss, round_number, controls_);
    history_.validation_loss.push_back(validation_loss);
    final_validation_loss_ = validation_loss;
  }

  // Swapping commits the candidate scores as the new train_. The old buffer is overwritten by the
  // copy at the next round's start.
  std::swap(train_, candidate_);
  history_.train_loss.push_back(loss);
  previous_loss_ = loss;
  history_.sampled_row_counts.push_back(sampled.size());
  history_.active_feature_counts.push_back(tiles.sampled_feature_count);
  std::vector<std::size_t> gained(k_);
  for (std::size_t c = 0; c < k_; ++c) gained[c] = class_stumps_[c].size() - round_start[c];
  round_counts_.push_back(gained);
  history_.diagnostics.push_back(IterationDiagnostics::aggregate_per_class(class_diagnostics_));
  if (dart_settings_) {
    // Growing to g covers the dropped trees' slots before their weights are written; growing to g
    // + 1 adds this round's K slots. For example, g = 5 with K = 3 uses weights 15 to 17.
    ensure_positions(g);
    for (std::size_t i = 0; i < dropped_.size(); ++i) dart_.tree_weights[dropped_[i]] = dropped_new_weights_[i];
    ensure_positions(g + 1);
    dart_.dropped_rounds[g] = dropped_;
    for (std::size_t c = 0; c < k_; ++c) {
      // A class that grew nothing still gets a zero-count range for this tree index.
      tables_[c][g].push_back(StumpRange{round_start[c], gained[c]});
      dart_.tree_weights[g * k_ + c] = new_tree_weight;
    }
  }
  round_numbers_.push_back(round_number);
  round_globals_.push_back(g);
  ++rounds_completed_;
  if (plateau) {
    stop_reason_ = IterationStopReason::ValidationLossPlateau;
    return false;
  }
  return true;
}

MultiClassIterationRunSummary MultiClassFit::finish() {
  std::size_t low_rounds = loss_rule_.low_rounds;
  std::size_t kept = history_.train_loss.size();
  float final_train_loss = history_.train_loss.empty() ? initial_train_loss_ : history_.train_loss.back();
  // The fit is cut back only after a validation plateau, and only when the best round precedes the
  // last completed round.
  if (stop_reason_ == IterationStopReason::ValidationLossPlateau && tracker_.best_round < rounds_completed_) {
    const std::size_t b = tracker_.best_round;
    // For example, with round_numbers_ [1, 2, 3, 5] and best round 3, 3 accepted rounds are kept.
    kept = kept_round_count(round_numbers_, b);
    for (std::size_t c = 0; c < k_; ++c) {
      std::size_t keep = start_counts_[c];
      // Each class keeps its pre-fit stumps plus the stumps it gained in the kept rounds.
      for (std::size_t i = 0; i < kept; ++i) keep += round_counts_[i][c];
      if (class_stumps_[c].size() > keep) class_stumps_[c].resize(keep);
    }
    truncate_history(history_.train_loss, kept);
    truncate_history(history_.validation_loss, kept);
    truncate_history(history_.sampled_row_counts, kept);
    truncate_history(history_.active_feature_counts, kept);
    truncate_history(history_.diagnostics, kept);
    truncate_history(round_globals_, kept);
    // Low-improvement rounds cannot exceed the number of rounds kept.
    low_rounds = std::min(low_rounds, b);
    rounds_completed_ = b;
    final_train_loss = kept > 0 ? history_.train_loss[kept - 1] : initial_train_loss_;
    // With no kept round the final losses fall back to the starting ones.
    final_validation_loss_ = kept > 0 ? history_.validation_loss[kept - 1] : initial_validation_loss_;
  }

  if (dart_settings_) {
    // Rebuild the kept class trees' weights: stored trees restart from their
    // loaded weights, this fit's trees from 1.0, and the kept rounds' drops
    // are replayed in order. Then every class tree's stumps carry its weight.
    const std::size_t positions = kept > 0 ? std::max(warm_positions_, round_globals_[kept - 1] + 1) : warm_positions_;
    dart_.tree_weights.resize(positions * k_);
    dart_.dropped_rounds.resize(positions);
    for (std::size_t t = 0; t < dart_.tree_weights.size(); ++t) {
      // Every weight restarts from its loaded value or 1.0, and the kept rounds' drops are then
      // replayed so the weights of cut rounds have no effect.
      dart_.tree_weights[t] = t < warm_weights_.size() ? warm_weights_[t] : 1.0f;
    }
    const bool forest = dart_settings_->normalize_type == DartNormalizeType::Forest;
    for (std::size_t i = 0; i < kept; ++i) {
      const std::size_t g = round_globals_[i];
      const auto& dropped = dart_.dropped_rounds[g];
      const float k = static_cast<float>(dropped.size());
      const float factor = forest ? 1.0f / (k + 1.0f) : k / (k + 1.0f);
      for (const std::size_t t : dropped) dart_.tree_weights[t] *= factor;
      // This matches the new_tree_weight that run_round used for the round, 1/(k + 1).
      for (std::size_t c = 0; c < k_; ++c) dart_.tree_weights[g * k_ + c] = 1.0f / (k + 1.0f);
    }
    for (std::size_t c = 0; c < k_; ++c) {
      auto& stumps = class_stumps_[c];
      for (std::size_t p = 0; p < std::min(positions, tables_[c].size()); ++p) {
        for (const StumpRange& range : tables_[c][p]) {
          // The bound on stumps.size() skips ranges that were cut off by the truncation above.
          for (std::size_t i = range.first; i < range.first + range.count && i < stumps.size(); ++i) {
            stumps[i].weight = dart_.tree_weights[p * k_ + c];
          }
        }
      }
    }
  }

  MultiClassIterationRunSummary summary;
  MultiClassTrainedModel& model = summary.model;
  model.class_baselines = std::move(baselines_);
  model.class_stumps = std::move(class_stumps_);
  model.objective = std::string(MultiClassSoftmaxObjective::kName);
  if (morph_) {
    // The morph metadata records the round count after any cut-back.
    model.morph_metadata = MorphMetadata{morph_->ema_stats, morph_->config,
                                         static_cast<std::uint32_t>(rounds_completed_), total_rounds_};
  }
  if (params_.dro_config) {
    DroMetadata dro;
    dro.radius = params_.dro_config->radius;
    model.dro_metadata = dro;
  }
  model.num_classes = k_;
  model.feature_count = binned_.feature_count;

  if (validation_ != nullptr) {
    summary.best_validation_round = tracker_.best_round;
    summary.initial_validation_loss = initial_validation_loss_;
    summary.best_validation_loss = tracker_.best_loss;
    summary.final_validation_loss = final_validation_loss_;
  }
  history_.move_into(summary);
  summary.rounds_requested = controls_.rounds;
  // The budget reported here is the requested round count, not including warm-start rounds.
  summary.rounds_budget = controls_.rounds;
  summary.rounds_completed = rounds_completed_;
  summary.low_improvement_rounds = low_rounds;
  summary.initial_train_loss = initial_train_loss_;
  summary.final_train_loss = final_train_loss;
  summary.stop_reason = stop_reason_;
  return summary;
}

}  // namespace

MultiClassIterationRunSummary Trainer::fit_multiclass_iterations_impl(
    const TrainingDataset& dataset, const BinnedMatrix& binned, const TrainingDataset* validation,
    const BinnedMatrix* validation_binned, const CpuBackend& backend, const MultiClassSoftmaxObjective& objective,
    const IterationControls& controls, std::optional<MultiClassWarmStartState> warm_start) const {
  // A fresh fit object is built per call, since its state is single-use.
  MultiClassFit fit(*this, dataset, binned, validation, validation_binned, backend, objective, controls,
                    std::move(warm_start));
  return fit.run();
}

}  // namespace quorlane
