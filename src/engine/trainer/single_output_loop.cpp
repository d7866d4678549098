// The single-output boosting loop: set-up checks and starting predictions,
// the rounds (DART drops, gradients, projection, sampling, tree growth, DART
// rescaling, the training-loss test, validation tracking), and the end of a
// fit (cut-back to the best round, leaf refinement, the model and summary).
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend_cpu/cpu_backend.h"
#include "core/error.h"
#include "core/huge_pages.h"
#include "core/interrupt.h"
#include "engine/dart.h"
#include "engine/factor_projection.h"
#include "engine/objectives/quantile.h"
#include "engine/sampling.h"
#include "engine/trainer/execution_context.h"
#include "engine/trainer/leaf_refinement.h"
#include "engine/trainer/loop_support.h"
#include "engine/trainer/split_options.h"
#include "engine/trainer/switches.h"
#include "engine/trainer/trainer.h"
#include "engine/trainer/validate.h"
#include "engine/tree_apply.h"
#include "engine/tree_build/controls_check.h"
#include "engine/tree_build/leaf_wise.h"
#include "engine/tree_build/level_wise.h"
#include "model/error.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

// A contiguous slice of the stump list.
struct StumpRange {
  // Index of the range's first stump in stumps_, which holds the warm stumps first and then each
  // accepted round's stumps in order; a new round's range starts at stumps_.size() taken before
  // its stumps are appended.
  std::size_t first = 0;
  std::size_t count = 0;
};

// DART entries keyed by tree index: entry t is the tree of global round t.
// Warm trees keep the weights they were loaded with; entries without a tree
// (rounds that grew none) are placeholders of weight 1.0.
struct DartEntries {
  // Null means DART is off; on() tests only this pointer.
  const BoostingMode::Dart* settings = nullptr;
  // tree_weights and dropped_rounds hold one element per entry and grow only through
  // append_placeholder, so they stay the same length as ranges.
  DartState state;
  // An entry can hold several ranges: warm runs that share one tree_index, or a warm tree and the
  // new round that shares its index.
  std::vector<std::vector<StumpRange>> ranges;  // one list per entry
  // Entries created in set_up; cut_dart_entries never keeps fewer than this.
  std::size_t warm_entry_count = 0;
  // Copy of the weights as set_up left them; cut_dart_entries restarts warm entries from it.
  std::vector<float> warm_weights;

  bool on() const noexcept { return settings != nullptr; }
  std::size_t size() const noexcept { return state.tree_weights.size(); }

  // Grows all three parallel vectors together, so the same index is valid in each.
  void append_placeholder() {
    state.tree_weights.push_back(1.0f);
    state.dropped_rounds.emplace_back();
    ranges.emplace_back();
  }
};

// One object per fit. run() calls set_up, then the rounds, then finish, and the members carry
// predictions, stumps and histories between those calls. The reference members must outlive the
// object.
class SingleOutputFit {
 public:
  SingleOutputFit(const Trainer& trainer, const TrainingDataset& dataset, const BinnedMatrix& binned,
                  const CpuBackend& backend, const ObjectiveOps& objective, IterationExecutionContext context)
      : params_(trainer.params()),
        trainer_(trainer),
        dataset_(dataset),
        binned_(binned),
        backend_(backend),
        objective_(objective),
        context_(std::move(context)),
        rules_(objective_loop_rules(objective)) {}

  // A false return from run_round ends the loop early after it has set stop_reason_; if every
  // round runs, the default CompletedRequestedRounds stays. An interrupt throws, so finish is
  // skipped in that case.
  IterationRunSummary run() {
    set_up();
    for (std::size_t r = 0; r < controls().rounds; ++r) {
      throw_if_interrupted();
      if (!run_round(r)) break;
    }
    return finish();
  }

 private:
  const IterationControls& controls() const { return context_.controls; }
  // Reads active_, so it is valid only after set_up has pointed active_ at a dataset.
  WeightsView active_weights() const { return weights_view(active_->sample_weights); }
  // Valid only when a validation dataset is present, because validation_ is null otherwise.
  WeightsView validation_weights() const { return weights_view(validation_->sample_weights); }

  void set_up();
  bool run_round(std::size_t r);
  IterationRunSummary finish();

  // Adds weight times every stump range of the entry to the predictions. A negative weight removes
  // the entry's contribution, which is how drops work, and a placeholder entry has no ranges and
  // changes nothing.
  void apply_dart_entry(std::size_t entry, float weight, std::span<float> predictions, const BinnedMatrix& binned,
                        RawFeatureView raw) const {
    for (const StumpRange& range : dart_.ranges[entry]) {
      apply_weighted_round_to_predictions(predictions, binned,
                                          std::span<const TrainedStump>(stumps_).subspan(range.first, range.count),
                                          weight, raw);
    }
  }
  void record_dart_round(std::size_t g, float new_tree_weight, std::size_t new_stump_count);
  void cut_dart_entries(std::size_t kept);
  void write_dart_weights_onto_stumps();

  const TrainParams& params_;
  const Trainer& trainer_;
  const TrainingDataset& dataset_;
  const BinnedMatrix& binned_;
  const CpuBackend& backend_;
  const ObjectiveOps& objective_;
  IterationExecutionContext context_;
  ObjectiveLoopRules rules_;

  // Holds the pre-target neutralized copy when one is prepared; active_ then points into it, and
  // that pointer stays valid for the whole fit because this member lives as long as the object.
  std::optional<TrainingDataset> neutralized_;
  // Gradients, losses, projection, refinement and the model's feature statistics all read this
  // dataset rather than dataset_.
  const TrainingDataset* active_ = nullptr;
  const TrainingDataset* validation_ = nullptr;
  const BinnedMatrix* validation_binned_ = nullptr;
  // Present only when gradient neutralization is configured; it projects each round's gradients.
  std::optional<FactorProjector> projector_;
  std::optional<MorphState> morph_;
  SplitSearchOptions split_options_;
  // Combined with the global round index, so sampling and dropouts repeat for the same seed and
  // round.
  std::uint64_t seed_base_ = 0;
  // Warm rounds plus requested rounds; morph schedules and quantile progress divide by it.
  std::uint32_t total_rounds_ = 0;
  // Offset added to the loop index: global round g = initial_rounds_ + r.
  std::size_t initial_rounds_ = 0;
  float base_score_ = 0.0f;

  // Predictions of the accepted model. During a DART round the dropped entries are subtracted from
  // it and either restored or superseded by the candidate.
  std::vector<float> train_predictions_;
  // Scratch buffer for the round's trial model, the same length as train_predictions_; on
  // acceptance the two are swapped, and the old training buffer becomes the next round's scratch.
  std::vector<float> candidate_predictions_;
  std::vector<float> validation_predictions_;
  std::vector<float> saved_train_;       // DART drops only
  std::vector<float> saved_validation_;  // DART drops only
  std::vector<GradientPair> gradients_;
  std::vector<std::uint32_t> sampled_;  // the round's rows, the storage kept across rounds
  // Filled only when the sample is smaller than the row count.
  std::vector<std::uint32_t> unsampled_;

  std::vector<TrainedStump> stumps_;
  // Length of the warm prefix of stumps_; the cut-back in finish never removes it.
  std::size_t warm_stump_count_ = 0;
  // Stump count of each warm tree, in order; it is the first part of the per-tree counts passed to
  // leaf refinement.
  std::vector<std::size_t> warm_run_counts_;
  // Stump count of each accepted round, in the same order as the rounds' stumps in stumps_.
  std::vector<std::size_t> round_stump_counts_;
  // Round numbers count discarded and empty warm-up rounds as well, so they can skip. For example,
  // if round 2 is discarded, the accepted numbers run 1, 3.
  std::vector<std::size_t> round_numbers_;  // per accepted round
  std::vector<std::size_t> round_globals_;  // per accepted round: its global index
  DartEntries dart_;
  // Entry indices dropped this round; cleared at the start of every round.
  std::vector<std::size_t> dropped_;
  // New weights of the dropped entries, parallel to dropped_.
  std::vector<float> dropped_new_weights_;

  RoundHistory history_;
  std::vector<float> metric_values_;

  // Counts accepted rounds, discarded rounds and empty warm-up rounds alike.
  std::size_t rounds_completed_ = 0;
  // Judges every candidate loss; finish reads its low_rounds count.
  LossImprovementRule loss_rule_;
  // Loss of the last accepted model, starting at the initial training loss; each candidate is
  // judged against it.
  float previous_loss_ = 0.0f;
  float initial_train_loss_ = 0.0f;
  std::optional<float> initial_validation_loss_;
  std::optional<float> final_validation_loss_;
  ValidationTracker tracker_;
  std::optional<std::string> metric_name_;
  IterationStopReason stop_reason_ = IterationStopReason::CompletedRequestedRounds;
};

// Every check runs before any prediction or loss is computed. The active dataset is chosen next,
// then predictions are seeded from the base score and warm trees, and only then are the DART
// entries and morph state built from the warm runs.
void SingleOutputFit::set_up() {
  validate_iteration_controls(controls());
  // Early stopping reads validation losses, so it cannot run without a validation dataset.
  if (controls().early_stopping_rounds && !context_.validation) {
    throw EngineError::invalid_config("validation early stopping requires a validation dataset");
  }
  validate_training_alignment(dataset_, binned_);
  if (rules_.requires_group_id && !dataset_.group_id) {
    throw EngineError::contract_violation("this objective requires group_id to be provided on the training dataset");
  }
  if (context_.validation) {
    validation_ = context_.validation->dataset;
    validation_binned_ = context_.validation->binned;
    validate_training_alignment(*validation_, *validation_binned_);
    // The losses read validation weights and targets by row: prove them
    // consistent before any of them is read.
    validate_dataset_as_engine_error(*validation_);
    if (validation_->matrix.feature_count != dataset_.matrix.feature_count) {
      throw EngineError::contract_violation("validation feature_count " +
                                            std::to_string(validation_->matrix.feature_count) +
                                            " does not match training feature_count " +
                                            std::to_string(dataset_.matrix.feature_count));
    }
    if (rules_.requires_group_id && !validation_->group_id) {
      throw EngineError::contract_violation(
          "this objective requires group_id to be provided on the validation dataset");
    }
  }
  // Turns a core parameter error into an EngineError, so every set-up failure reaches the caller
  // as the engine's error type.
  try {
    validate_train_params(params_);
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
  if (rules_.per_round_quantile_refinement) validate_quantile_alpha(rules_.quantile_alpha);
  validate_dataset_as_engine_error(dataset_);
  // The flag is false for training targets and true for the validation targets checked next.
  check_fit_targets(dataset_.targets, rules_, false);
  if (validation_) check_fit_targets(validation_->targets, rules_, true);
  validate_neutralization_fit_contract_for_support(params_, dataset_, rules_.supports_pre_target);
  validate_warm_start_neutralization_contract(params_, context_.warm_start.has_value(), dataset_);
  neutralized_ = prepare_pre_target_training_dataset(params_, dataset_);
  active_ = neutralized_ ? &*neutralized_ : &dataset_;

  // Evaluated on the active dataset, so a neutralized target determines the base prediction used
  // when there is no warm start.
  const FitContractResult contract = trainer_.evaluate_fit_contract_on_active_dataset(*active_, objective_);
  if (const auto neutralization = gradient_neutralization_config(params_)) {
    if (!active_->factor_exposures) {
      throw EngineError::contract_violation("factor_exposures are required when neutralization is active");
    }
    // Built from the active dataset's exposures and weights; the check just above guarantees the
    // exposures exist.
    projector_.emplace(*active_->factor_exposures, active_weights(), neutralization->ridge_lambda);
  }
  seed_base_ = sampling_seed_base(params_.seed, params_.deterministic);
  split_options_ = split_selection_options_for_training(params_, binned_);

  // Moved out and reset so that the warm stumps have a single owner; only set_up reads them.
  std::optional<WarmStartState> warm = std::move(context_.warm_start);
  context_.warm_start.reset();
  // A warm start keeps its own baseline, so its trees still add onto the value they were trained
  // on.
  base_score_ = warm ? warm->baseline : contract.base_prediction;
  initial_rounds_ = warm ? warm->initial_rounds_completed : 0;

  const std::size_t rows = active_->row_count();
  train_predictions_.assign(rows, base_score_);
  if (warm && !warm->stumps.empty()) {
    apply_tree_to_binned_predictions(train_predictions_, binned_, warm->stumps, raw_view(*active_));
  }
  // Gives the candidate buffer its length; its contents are rewritten in every round before they
  // are read.
  candidate_predictions_ = train_predictions_;
  if (validation_) {
    validation_predictions_.assign(validation_->row_count(), base_score_);
    if (warm && !warm->stumps.empty()) {
      apply_tree_to_binned_predictions(validation_predictions_, *validation_binned_, warm->stumps,
                                       raw_view(*validation_));
    }
  }

  std::optional<std::vector<float>> warm_dart_weights;
  std::optional<std::vector<GradientEmaStats>> warm_ema;
  if (warm) {
    stumps_ = std::move(warm->stumps);
    warm_dart_weights = std::move(warm->initial_dart_tree_weights);
    warm_ema = std::move(warm->initial_ema_stats);
  }
  warm_stump_count_ = stumps_.size();
  // Groups the warm stumps into trees; each run carries its tree index, first stump and stump
  // count.
  const std::vector<TreeRun> runs = tree_runs(stumps_);
  for (const TreeRun& run : runs) warm_run_counts_.push_back(run.count);

  initial_train_loss_ = objective_.loss(train_predictions_, active_->targets, active_weights());
  if (validation_) {
    initial_validation_loss_ =
        objective_.validation_loss(validation_predictions_, validation_->targets, validation_weights());
    // The best loss starts at the warm or base model's loss, so a round must beat it to become the
    // best round.
    tracker_.best_loss = initial_validation_loss_;
    final_validation_loss_ = initial_validation_loss_;
  }
  if (context_.metric_callback) {
    metric_name_ = std::string(context_.metric_callback->metric_name());
    tracker_.higher_is_better = context_.metric_callback->higher_is_better();
  }
  // Reserved first so that data() points at storage for rows pairs when the huge-page advice is
  // given.
  gradients_.reserve(rows);
  advise_huge_pages(gradients_.data(), rows * sizeof(GradientPair));  // gathered at random by every split

  // The entry count is the larger of the warm round count and the highest warm tree index plus
  // one. For example, 3 initial rounds and warm trees indexed 0, 1 and 4 give 5 entries, and
  // entries 2 and 3 stay placeholders of weight 1.
  if (const BoostingMode::Dart* dart = params_.boosting_mode.dart()) {
    dart_.settings = dart;
    std::size_t entries = initial_rounds_;
    for (const TreeRun& run : runs) entries = std::max<std::size_t>(entries, std::size_t{run.tree_index} + 1);
    for (std::size_t t = 0; t < entries; ++t) dart_.append_placeholder();
    // Only the first run of each tree sets its weight, read at that run's first stump index; a
    // tree without a stored weight gets 1.0.
    std::vector<bool> weighted(entries, false);
    for (const TreeRun& run : runs) {
      const std::size_t t = run.tree_index;
      if (!weighted[t]) {
        weighted[t] = true;
        const bool has_weight = warm_dart_weights && run.first < warm_dart_weights->size();
        dart_.state.tree_weights[t] = has_weight ? (*warm_dart_weights)[run.first] : 1.0f;
      }
      dart_.ranges[t].push_back(StumpRange{run.first, run.count});
    }
    dart_.warm_entry_count = entries;
    dart_.warm_weights = dart_.state.tree_weights;
  }

  total_rounds_ = static_cast<std::uint32_t>(controls().rounds) + static_cast<std::uint32_t>(initial_rounds_);
  if (params_.morph_config) {
    morph_ = MorphState::create(*params_.morph_config, 1, total_rounds_, params_.learning_rate);
    // Stored EMA statistics are reused only if their count matches the new state's; otherwise the
    // fresh statistics stay.
    if (warm_ema && warm_ema->size() == morph_->ema_stats.size()) morph_->ema_stats = std::move(*warm_ema);
  }
  previous_loss_ = initial_train_loss_;
}

// Returns false to end the fit after setting stop_reason_. Every path that does not accept the
// round calls undo_drops first, so the predictions never keep a dropped entry's subtraction.
bool SingleOutputFit::run_round(std::size_t r) {
  const std::size_t g = initial_rounds_ + r;
  const std::size_t rows = active_->row_count();
  const RawFeatureView train_raw = raw_view(*active_);
  const RawFeatureView validation_raw = validation_ ? raw_view(*validation_) : RawFeatureView{};

  dropped_.clear();
  if (dart_.on()) {
    const auto& d = *dart_.settings;
    // The selection depends on the current entry count and weights and is seeded by seed_base_ and
    // g, so a rerun with the same seed drops the same entries.
    dropped_ = select_dropouts(dart_.size(), d.max_drop, d.sample_type == DartSampleType::Weighted,
                               dart_.state.tree_weights, d.drop_rate, seed_base_, g);
    // The saved copies are taken before subtracting, so a rejected round can restore the exact
    // values instead of re-adding the entries with rounding drift.
    if (!dropped_.empty()) {
      saved_train_ = train_predictions_;
      if (validation_) saved_validation_ = validation_predictions_;
      for (const std::size_t entry : dropped_) {
        const float weight = dart_.state.tree_weights[entry];
        apply_dart_entry(entry, -weight, train_predictions_, binned_, train_raw);
        if (validation_) apply_dart_entry(entry, -weight, validation_predictions_, *validation_binned_, validation_raw);
      }
    }
  }
  // Swapping back discards the subtracted predictions. The validation swap runs only when
  // validation exists, which matches how the copies were saved.
  auto undo_drops = [&] {
    if (dropped_.empty()) return;
    std::swap(train_predictions_, saved_train_);
    if (validation_) std::swap(validation_predictions_, saved_validation_);
  };

  objective_.compute_gradients_into(train_predictions_, active_->targets, active_weights(), gradients_);
  // A Python objective is not checked by the objective itself: a NaN it
  // returns in a later round would otherwise train a NaN model.
  if (rules_.custom) validate_gradient_pairs(gradients_, rows);
  std::optional<float> pre_projection_norm;
  if (projector_) {
    // The norm is taken before projection so the diagnostics can compare it with the projected
    // gradients.
    pre_projection_norm = finite_gradient_norm(gradients_);
    projector_->project_gradient_pairs_in_place(gradients_);
  }
  // Receives the projected gradients, so any gradient-based row selection sees what the tree will
  // fit.
  select_row_indices_for_round(params_.boosting_mode, rows, seed_base_, g, gradients_, controls().row_subsample,
                               sampled_);
  const std::vector<std::uint32_t>& sampled = sampled_;
  const SampledFeatureTiles tiles =
      sampled_feature_tiles(binned_.feature_count, seed_base_, g, controls().col_subsample);
  validate_gradient_pair_length(gradients_, rows);
  const std::size_t sampled_count = sampled.size();
  // The round's gradient statistics (one pass over every pair, summed in f64
  // in row order) and the candidate predictions' starting copy run beside the
  // root's histogram build instead of before it: nothing of the tree reads
  // them, and the tree's leaves are added to the candidates after the root.
  IterationDiagnostics diagnostics;
  const std::function<void()> beside_root = [&] {
    diagnostics = IterationDiagnostics::from_gradient_snapshot(gradients_, pre_projection_norm, sampled_count,
                                                               tiles.tiles.size());
    std::copy(train_predictions_.begin(), train_predictions_.end(), candidate_predictions_.begin());
  };
  // Output 0 is the only output in this single-output fit; the EMA sees this round's gradients
  // before the tree is grown.
  if (morph_) morph_->update_ema_from_gradient_pairs(gradients_, 0);

  // unsampled_ is rebuilt only here, and it is read below only under the same condition.
  if (sampled_count < rows) unsampled_rows(sampled, rows, unsampled_);

  // The morph learning rate is taken from the global round, so warm-started fits continue the
  // schedule where it stopped.
  std::optional<MorphRoundInput> morph_input;
  if (morph_) {
    morph_input = MorphRoundInput{&*morph_, 0, static_cast<std::uint32_t>(g), total_rounds_,
                                  morph_round_learning_rate(*morph_, g)};
  }
  const auto build = params_.tree_growth == TreeGrowth::Leaf ? &build_tree_leaf_wise<CpuBackend>
                                                             : &build_tree_level_wise<CpuBackend>;
  // The builder writes leaf values into candidate_predictions_ for the rows it partitions and
  // calls beside_root during the root's histogram build.
  GrownTree tree = build(backend_, binned_, gradients_, sampled, g, tiles.tiles, split_options_, params_,
                         controls(), candidate_predictions_, params_.feature_weights, context_.categorical_features,
                         morph_input ? &*morph_input : nullptr, active_->matrix.values,
                         active_->factor_exposures ? &*active_->factor_exposures : nullptr, &beside_root);
  const bool in_warmup = morph_ && morph_->is_in_warmup_phase(g);

  // An empty tree adds nothing to any history. During morph warm-up it only counts the round and
  // continues; otherwise it ends the fit with the builder's stop reason.
  if (tree.stumps.empty()) {
    undo_drops();
    if (in_warmup) {
      ++rounds_completed_;
      return true;
    }
    stop_reason_ = tree.stop_reason;
    return false;
  }

  // Leaves are refit against train_predictions_, which lacks any dropped entries, and the
  // candidates are then rebuilt from it over all rows. That also covers rows outside the sample,
  // so the unsampled branch is not needed here.
  if (rules_.per_round_quantile_refinement) {
    QuantileRefinementOptions options;
    options.alpha = rules_.quantile_alpha;
    options.bound = controls().max_abs_leaf_value;
    options.morph = morph_.has_value();
    if (morph_) {
      options.depth_penalty_base = params_.morph_config->depth_penalty_base;
      // For example, g = 50 and total_rounds_ = 200 give progress 0.25, so the rate is scaled by 1
      // − morph_rate × 0.25; max(…, 1) avoids dividing by zero and min caps progress at 1.
      const float progress =
          std::min(static_cast<float>(g) / static_cast<float>(std::max<std::uint32_t>(total_rounds_, 1)), 1.0f);
      options.learning_rate = morph_input->learning_rate * (1.0f - params_.morph_config->morph_rate * progress);
    } else {
      options.learning_rate = params_.learning_rate;
    }
    refine_quantile_leaf_values(tree.stumps, binned_, train_predictions_, active_->targets, active_weights(),
                                train_raw, options);
    std::copy(train_predictions_.begin(), train_predictions_.end(), candidate_predictions_.begin());
    apply_round_stumps_tree_walk(candidate_predictions_, binned_, tree.stumps, train_raw);
  } else if (sampled_count < rows) {
    // Tree growth only updates the rows it partitioned; the rows outside the
    // sample take the same tree so that the predictions match the model.
    apply_round_stumps_tree_walk_to_rows(candidate_predictions_, binned_, tree.stumps, unsampled_, train_raw);
  }

  // Without drops the new tree keeps weight 1 and the candidate stays as it
  // is (rescaling by 1 could still move its last bits).
  float new_tree_weight = 1.0f;
  dropped_new_weights_.clear();
  // With k dropped entries the new tree weighs 1/(k+1), and each dropped entry is multiplied by
  // 1/(k+1) under Forest normalization or by k/(k+1) otherwise. For example, k = 2 gives a new
  // weight of 1/3 and a factor of 1/3 or 2/3.
  if (dart_.on() && !dropped_.empty()) {
    const float k = static_cast<float>(dropped_.size());
    new_tree_weight = 1.0f / (k + 1.0f);
    const float factor = dart_.settings->normalize_type == DartNormalizeType::Forest ? 1.0f / (k + 1.0f)
                                                                                      : k / (k + 1.0f);
    // Only the tree's increment over train_predictions_ is scaled, since the candidate equals
    // train plus the new tree.
    for (std::size_t i = 0; i < rows; ++i) {
      candidate_predictions_[i] =
          train_predictions_[i] + (candidate_predictions_[i] - train_predictions_[i]) * new_tree_weight;
    }
    // The candidates lack the dropped entries, because train_predictions_ had them subtracted, so
    // each is added back once at its new weight.
    for (const std::size_t entry : dropped_) {
      const float weight = dart_.state.tree_weights[entry] * factor;
      dropped_new_weights_.push_back(weight);
      apply_dart_entry(entry, weight, candidate_predictions_, binned_, train_raw);
    }
  }

  // The loss is taken on the full rescaled candidate, which is exactly the model the round would
  // produce.
  const float loss = objective_.loss(candidate_predictions_, active_->targets, active_weights());
  const float scale = morph_ ? morph_->lr_loss_threshold_scale(g) : 1.0f;
  const LossDecision decision = loss_rule_.judge(previous_loss_, loss, in_warmup, scale, controls());
  // A discarded round still counts toward rounds_completed_, but none of its state is kept.
  if (decision == LossDecision::Discard) {
    undo_drops();
    ++rounds_completed_;
    return true;
  }
  if (decision == LossDecision::Stop) {
    undo_drops();
    stop_reason_ = IterationStopReason::LossImprovementBelowThreshold;
    return false;
  }

  bool plateau = false;
  // Taken from rounds_completed_, so discarded and empty warm-up rounds shift it; the tracker and
  // finish use this number.
  const std::size_t round_number = rounds_completed_ + 1;
  // Validation predictions are updated in place. Under DART they had the dropped entries
  // subtracted, so the tree is added at its new weight and the dropped entries come back at
  // theirs; otherwise the tree is added at weight 1.
  if (validation_) {
    if (dart_.on()) {
      apply_weighted_round_to_predictions(validation_predictions_, *validation_binned_, tree.stumps, new_tree_weight,
                                          validation_raw);
      for (std::size_t i = 0; i < dropped_.size(); ++i) {
        apply_dart_entry(dropped_[i], dropped_new_weights_[i], validation_predictions_, *validation_binned_,
                         validation_raw);
      }
    } else {
      apply_round_stumps_tree_walk(validation_predictions_, *validation_binned_, tree.stumps, validation_raw);
    }
    const float validation_loss =
        objective_.validation_loss(validation_predictions_, validation_->targets, validation_weights());
    if (context_.metric_callback) {
      const float metric = context_.metric_callback->evaluate(validation_predictions_, validation_->targets,
                                                              validation_weights());
      metric_values_.push_back(metric);
      // The tracker also receives the loss, so it can still track the best loss when the stop is
      // decided by the metric.
      plateau = tracker_.observe_metric(metric, validation_loss, round_number, controls());
    } else {
      plateau = tracker_.observe_loss(validation_loss, round_number, controls());
    }
    history_.validation_loss.push_back(validation_loss);
    final_validation_loss_ = validation_loss;
  }

  // Accepts the round. Under DART saved_train_ is left stale on purpose, because the candidate
  // already holds the dropped entries at their new weights.
  std::swap(train_predictions_, candidate_predictions_);
  history_.train_loss.push_back(loss);
  history_.sampled_row_counts.push_back(sampled_count);
  history_.active_feature_counts.push_back(tiles.sampled_feature_count);
  history_.diagnostics.push_back(diagnostics);
  // Must run before the stumps are appended: the new range starts at the current stumps_.size().
  if (dart_.on()) record_dart_round(g, new_tree_weight, tree.stumps.size());
  round_stump_counts_.push_back(tree.stumps.size());
  round_numbers_.push_back(round_number);
  round_globals_.push_back(g);
  stumps_.insert(stumps_.end(), std::make_move_iterator(tree.stumps.begin()),
                 std::make_move_iterator(tree.stumps.end()));
  ++rounds_completed_;
  previous_loss_ = loss;
  // The plateau round is kept here; finish may then cut the model back to the best round.
  if (plateau) {
    stop_reason_ = context_.metric_callback ? IterationStopReason::CustomMetricPlateau
                                            : IterationStopReason::ValidationLossPlateau;
    return false;
  }
  return true;
}

// Pads the entries with placeholders up to g for rounds that kept no tree, writes the dropped
// entries' new weights, and then sets entry g. For example, 3 warm entries and rounds 3 and 4
// discarded make round 5 append placeholders 3 and 4 before entry 5.
void SingleOutputFit::record_dart_round(std::size_t g, float new_tree_weight, std::size_t new_stump_count) {
  while (dart_.size() < g) dart_.append_placeholder();
  for (std::size_t i = 0; i < dropped_.size(); ++i) dart_.state.tree_weights[dropped_[i]] = dropped_new_weights_[i];
  // If entry g already exists because a warm tree has that index, it is reused rather than
  // appended.
  if (dart_.size() == g) dart_.append_placeholder();
  // A warm start whose trees reach past its round count shares entry g with
  // this round; the entry then carries this round's weight.
  dart_.state.tree_weights[g] = new_tree_weight;
  // Recorded so that cut_dart_entries can replay this round's drops.
  dart_.state.dropped_rounds[g] = dropped_;
  dart_.ranges[g].push_back(StumpRange{stumps_.size(), new_stump_count});
}

// Keeps the entries up to the last kept round (the warm ones when none is
// kept) and rebuilds the weights: warm entries restart from their loaded
// weights, every later entry from 1.0, and the kept rounds' recorded drops
// are replayed in order, which gives exactly the weights held right after
// the last kept round.
void SingleOutputFit::cut_dart_entries(std::size_t kept) {
  // For example, 3 warm entries and a last kept round at global index 5 keep 6 entries.
  const std::size_t entries = kept > 0 ? std::max(dart_.warm_entry_count, round_globals_[kept - 1] + 1)
                                       : dart_.warm_entry_count;
  dart_.state.tree_weights.resize(entries);
  dart_.state.dropped_rounds.resize(entries);
  dart_.ranges.resize(entries);
  // Called after finish has shrunk stumps_, so ranges that pointed at removed stumps are dropped,
  // including ones inside a kept entry.
  const std::size_t stump_end = stumps_.size();
  for (auto& list : dart_.ranges) {
    std::erase_if(list, [&](const StumpRange& range) { return range.first >= stump_end; });
  }
  for (std::size_t t = 0; t < entries; ++t) {
    dart_.state.tree_weights[t] = t < dart_.warm_entry_count ? dart_.warm_weights[t] : 1.0f;
  }
  const bool forest = dart_.settings->normalize_type == DartNormalizeType::Forest;
  // Only the kept rounds are replayed, in order of acceptance.
  for (std::size_t i = 0; i < kept; ++i) {
    const std::size_t g = round_globals_[i];
    apply_normalization(dart_.state.tree_weights, dart_.state.dropped_rounds[g], forest, g);
  }
}

// Every stump of entry t gets that entry's weight; the bound on stumps_.size() skips indices past
// the list.
void SingleOutputFit::write_dart_weights_onto_stumps() {
  for (std::size_t t = 0; t < dart_.size(); ++t) {
    for (const StumpRange& range : dart_.ranges[t]) {
      for (std::size_t i = range.first; i < range.first + range.count && i < stumps_.size(); ++i) {
        stumps_[i].weight = dart_.state.tree_weights[t];
      }
    }
  }
}

// Cuts the model back to the best round when a plateau stopped the fit, writes the DART weights,
// refines leaves when allowed, and then moves the stumps and histories into the summary.
IterationRunSummary SingleOutputFit::finish() {
  std::size_t low_rounds = loss_rule_.low_rounds;
  float final_train_loss = history_.train_loss.empty() ? initial_train_loss_ : history_.train_loss.back();
  const bool loss_plateau = stop_reason_ == IterationStopReason::ValidationLossPlateau;
  const bool metric_plateau = stop_reason_ == IterationStopReason::CustomMetricPlateau;
  // A best round is used only after a plateau stop; any other stop reason keeps every accepted
  // round.
  std::optional<std::size_t> best = loss_plateau     ? std::optional<std::size_t>(tracker_.best_round)
                                    : metric_plateau ? tracker_.best_metric_round
                                                     : std::nullopt;
  if (best && *best < rounds_completed_) {
    const std::size_t b = *best;
    // kept is used as the number of accepted rounds to retain: it truncates every per-round
    // history and indexes the last kept loss.
    const std::size_t kept = kept_round_count(round_numbers_, b);
    // The warm prefix is always kept, followed by the stumps of the first kept rounds.
    stumps_.resize(warm_stump_count_ + retained_stump_count_for_rounds(round_stump_counts_, kept));
    for (auto* history : {&round_stump_counts_, &round_numbers_, &round_globals_, &history_.sampled_row_counts,
                          &history_.active_feature_counts}) {
      truncate_history(*history, kept);
    }
    truncate_history(history_.train_loss, kept);
    truncate_history(history_.validation_loss, kept);
    truncate_history(metric_values_, kept);
    truncate_history(history_.diagnostics, kept);
    // Must run after the stumps are resized, because it prunes ranges against the new
    // stumps_.size().
    if (dart_.on()) cut_dart_entries(kept);
    low_rounds = std::min(low_rounds, b);
    // rounds_completed_ becomes the best round number, which counts discarded rounds too.
    rounds_completed_ = b;
    final_train_loss = kept > 0 ? history_.train_loss[kept - 1] : initial_train_loss_;
    if (validation_) final_validation_loss_ = kept > 0 ? history_.validation_loss[kept - 1] : initial_validation_loss_;
  }
  if (dart_.on()) write_dart_weights_onto_stumps();

  // Refinement ignores tree weights, so a model with DART weights keeps its
  // leaves: refined values would not match the returned model.
  if (rules_.refine_after_training && experiment_leaf_refinement_enabled() &&
      !gradient_neutralization_config(params_) && !stump_weights_need_section(stumps_)) {
    // Counts follow the order of stumps_ (warm trees, then rounds), so refinement can group the
    // stumps into trees.
    std::vector<std::size_t> counts = warm_run_counts_;
    counts.insert(counts.end(), round_stump_counts_.begin(), round_stump_counts_.end());
    refine_regression_leaf_values(active_->targets, active_weights(), binned_, base_score_,
                                  controls().max_abs_leaf_value, stumps_, counts);
    // Predictions are rebuilt from the base score and every refined stump. The loss is recomputed,
    // and the last history entry is overwritten so the summary matches the returned model.
    std::fill(train_predictions_.begin(), train_predictions_.end(), base_score_);
    apply_tree_to_binned_predictions(train_predictions_, binned_, stumps_, raw_view(*active_));
    final_train_loss = objective_.loss(train_predictions_, active_->targets, active_weights());
    if (!history_.train_loss.empty()) history_.train_loss.back() = final_train_loss;
    if (validation_) {
      std::fill(validation_predictions_.begin(), validation_predictions_.end(), base_score_);
      apply_tree_to_binned_predictions(validation_predictions_, *validation_binned_, stumps_,
                                       raw_view(*validation_));
      final_validation_loss_ =
          objective_.validation_loss(validation_predictions_, validation_->targets, validation_weights());
      if (!history_.validation_loss.empty()) history_.validation_loss.back() = *final_validation_loss_;
    }
  }

  IterationRunSummary summary;
  TrainedModel& model = summary.model;
  model.stumps = std::move(stumps_);
  model.objective = std::string(objective_.name());
  if (morph_) {
    // Records rounds_completed_ as it stands after any cut-back.
    model.morph_metadata = MorphMetadata{morph_->ema_stats, morph_->config,
                                         static_cast<std::uint32_t>(rounds_completed_), total_rounds_};
  }
  if (params_.leaf_model == LeafModel::Linear) {
    // Means are taken from the active dataset's matrix, the data the trees were fit on.
    model.feature_baseline = compute_feature_means_from_matrix(
        active_->matrix.values, active_->matrix.feature_count, active_->matrix.row_count);
  }
  if (params_.dro_config) {
    DroMetadata dro;
    dro.radius = params_.dro_config->radius;
    model.dro_metadata = dro;
  }
  model.feature_count = active_->matrix.feature_count;
  model.base_score = base_score_;

  // Recorded from the loss tracker even when a metric callback decided the stop.
  if (validation_) summary.best_validation_round = tracker_.best_round;
  history_.move_into(summary);
  summary.custom_metric_values = std::move(metric_values_);
  summary.custom_metric_name = std::move(metric_name_);
  summary.initial_validation_loss = initial_validation_loss_;
  summary.best_validation_loss = validation_ ? tracker_.best_loss : std::nullopt;
  summary.final_validation_loss = validation_ ? final_validation_loss_ : std::nullopt;
  summary.rounds_requested = controls().rounds;
  summary.rounds_budget = controls().rounds;
  summary.rounds_completed = rounds_completed_;
  summary.low_improvement_rounds = low_rounds;
  summary.initial_train_loss = initial_train_loss_;
  summary.final_train_loss = final_train_loss;
  summary.stop_reason = stop_reason_;
  return summary;
}

}  // namespace

// Each call builds a fresh SingleOutputFit, so no state carries over between fits.
IterationRunSummary Trainer::fit_iterations_with_optional_validation_summary(const TrainingDataset& dataset,
                                                                             const BinnedMatrix& binned,
                                                                             const CpuBackend& backend,
                                                                             const ObjectiveOps& objective,
                                                                             IterationExecutionContext context) const {
  SingleOutputFit fit(*this, dataset, binned, backend, objective, std::move(context));
  return fit.run();
}

}  // namespace quorlane
