// The boosting loop of every fit that grows K trees a round, K "lanes" of
// predictions side by side: one lane for a single-output fit, one per class
// for a multiclass fit. The shared steps live here: the set-up steps (the
// checks both fits make, starting predictions and losses from baselines and
// warm trees, the adaptive state, the DART ledger), the rounds (DART drops,
// gradients and their projection, row and feature sampling, tree growth,
// DART rescaling, the training-loss rule, the validation pass, the record of
// an accepted round) and the cut-back to the best round. A fit kind adds its
// own set-up order, its objective's gradients and losses, and its model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/artifact/config_payloads.h"
#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "core/gradient.h"
#include "core/histogram_storage.h"
#include "core/loop_interrupt.h"
#include "core/out_of_memory.h"
#include "core/train_params.h"
#include "engine/dart_ledger.h"
#include "engine/factor_projection.h"
#include "engine/morph.h"
#include "engine/sampling.h"
#include "engine/trainer/fit_request.h"
#include "engine/trainer/lane_rules.h"
#include "engine/trainer/loop_support.h"
#include "engine/trainer/metric_callback.h"
#include "engine/trainer/split_options_for_training.h"
#include "engine/trainer/trainer.h"
#include "engine/tree_build/growth_inputs.h"
#include "engine/tree_build/histogram_spares.h"
#include "model/morph_payload.h"
#include "model/tree.h"

namespace quorlane {

// One vector of predictions per lane.
using LanePredictions = std::vector<std::vector<float>>;

class BoostingFit {
 public:
  BoostingFit(const BoostingFit&) = delete;
  BoostingFit& operator=(const BoostingFit&) = delete;

  // A whole fit of one kind: its set-up, the rounds, the cut-back to the
  // best round, its model (the kind's finish) and the summary.
  template <class Summary, class Kind>
  static Summary run(Kind& kind) {
    // The histograms this thread keeps for reuse are freed when the fit
    // ends, however it ends, and then the storage of all of them is unmapped.
    const HistogramStorageRelease unmap_histograms_after_fit;
    const HistogramSparesScope release_histograms_after_fit;
    naming_failed_allocations([&] { return kind.set_up_shortage_text(); }, [&] { kind.set_up(); });
    // Tree growth takes most of a fit's memory, in its nodes' histograms.
    naming_failed_allocations([&] { return kind.histogram_budget_.shortage_text(); }, [&] { kind.run_rounds(); });
    kind.cut_back_to_best_round();
    Summary summary;
    kind.finish(summary.model);
    kind.fill_summary(summary);
    return summary;
  }

 protected:
  template <class Objective, class WarmStart>
  BoostingFit(const Trainer& trainer, const FitRequest<Objective, WarmStart>& request, std::size_t lanes,
              const LaneRules& rules)
      : trainer_(trainer),
        params_(trainer.params()),
        dataset_(request.dataset),
        binned_(request.binned),
        backend_(request.backend),
        controls_(request.controls),
        validation_(request.validation),
        validation_binned_(request.validation_binned),
        metric_(request.metric),
        lanes_(lanes),
        rules_(rules),
        active_(&request.dataset),
        histogram_budget_(fit_histogram_budget()) {
    check_validation_binned();
  }
  virtual ~BoostingFit() = default;

  // ---- set-up steps, called by each fit kind in its own order ----
  // The controls, and early stopping only with a validation set.
  void check_controls() const;
  void check_params() const;
  // Refuses a fit whose root histograms alone would take more memory than
  // the machine has left; the trees check their later nodes' as they grow
  // (tree_build/histogram_memory.h).
  void check_histogram_memory() const;
  HistogramBudget fit_histogram_budget() const;
  // The text of an allocation that failed in the set-up: "could not allocate
  // the fit's predictions and gradients ({rows} rows[ x {lanes} classes]);
  // pass fewer rows".
  std::string set_up_shortage_text() const;
  // The validation set against its binned matrix, itself, and the training
  // set's feature count.
  void check_validation_pair() const;
  // The factor projector on the active dataset when neutralisation acts on
  // gradients.
  void start_projector();
  void start_seed_and_split_options();
  // Predictions from the per-lane baselines plus the warm trees, the
  // starting losses and trackers, the gradient buffers.
  void start_predictions(const std::vector<float>& baselines, std::vector<std::vector<TrainedStump>> warm_stumps,
                         std::size_t initial_rounds);
  void start_morph(std::optional<std::vector<GradientEmaStats>> warm_ema);
  // The ledger when the boosting mode is DART (else null); the fit kind
  // enters the warm trees and marks them warm.
  DartLedger* start_dart();

  // ---- the rounds and their end ----
  void run_rounds();
  // After a plateau: the stumps, histories and DART weights of the rounds
  // after the best one are dropped. Then the DART weights go onto the stumps.
  void cut_back_to_best_round();
  template <class Summary>
  void fill_summary(Summary& summary);
  // The model parts both fit kinds record alike: the adaptive state with its
  // round counts, and the DRO radius.
  template <class Model>
  void fill_model_metadata(Model& model) const;

  // ---- what a fit kind supplies ----
  // Refills gradients_ from train_ (one buffer per lane).
  virtual void compute_gradients() = 0;
  // Fills sampled_ with the round's ascending rows.
  virtual void select_rows(std::size_t global_round) = 0;
  virtual float training_loss(const LanePredictions& predictions) const = 0;
  virtual float validation_loss(const LanePredictions& predictions) const = 0;
  // Whether the round's trees are refined after growth (the rows outside the
  // sample then take the refined trees with the rest).
  virtual bool refines_round_trees() const { return false; }
  // Refines the round's non-empty trees (one per lane) and rebuilds the
  // candidates from the training predictions and the refined trees.
  virtual void refine_round_trees(std::size_t /*global_round*/, std::span<GrownTree> /*trees*/) {}

  WeightsView active_weights() const { return weights_view(active_->sample_weights); }
  WeightsView validation_weights() const { return weights_view(validation_->sample_weights); }
  std::size_t row_count() const { return active_->row_count(); }

  const Trainer& trainer_;
  const TrainParams& params_;
  const TrainingDataset& dataset_;
  const BinnedMatrix& binned_;
  const CpuBackend& backend_;
  const IterationControls controls_;
  const TrainingDataset* validation_;
  const BinnedMatrix* validation_binned_;
  const PerRoundMetricCallback* metric_;
  const std::size_t lanes_;
  const LaneRules rules_;

  const TrainingDataset* active_;  // the training set the rounds read
  const HistogramBudget histogram_budget_;  // the memory the trees' histograms may take
  // What the trees look at within their work (the rounds run the check
  // between them).
  LoopInterrupt interrupt_{kFrequentLookPace};
  std::optional<FactorProjector> projector_;
  std::optional<MorphState> morph_;
  std::optional<DartLedger> dart_;
  SplitSearchOptions split_options_;
  std::uint64_t seed_base_ = 0;
  std::uint32_t total_rounds_ = 0;
  std::size_t initial_rounds_ = 0;

  LanePredictions train_;
  LanePredictions candidate_;
  LanePredictions validation_predictions_;
  std::vector<std::vector<GradientPair>> gradients_;
  std::vector<std::uint32_t> sampled_;  // the round's rows, the storage kept across rounds

  std::vector<std::vector<TrainedStump>> stumps_;  // per lane: warm stumps, then the kept rounds'
  std::vector<std::size_t> warm_stump_counts_;     // per lane
  std::vector<std::size_t> round_stump_counts_;    // per accepted round, one count per lane

  RoundHistory history_;
  std::vector<float> metric_values_;
  std::size_t rounds_completed_ = 0;
  std::size_t low_improvement_rounds_ = 0;
  float initial_train_loss_ = 0.0f;
  float final_train_loss_ = 0.0f;
  std::optional<float> initial_validation_loss_;
  std::optional<float> final_validation_loss_;
  ValidationTracker tracker_;
  std::optional<std::string> metric_name_;
  IterationStopReason stop_reason_ = IterationStopReason::CompletedRequestedRounds;

 private:
  // What one round works on besides the fit's vectors.
  struct Round {
    std::size_t global = 0;
    std::vector<std::size_t> dropped;    // DART units taken out this round
    std::vector<float> dropped_weights;  // their new weights, in the same order
    DartRoundFactors factors;
    SampledFeatureTiles tiles;
    std::vector<std::optional<float>> pre_projection_norms;  // per lane
    std::vector<IterationDiagnostics> diagnostics;           // per lane
    std::vector<GrownTree> trees;                            // per lane
  };

  void check_validation_binned() const;
  bool run_round(std::size_t r);
  void drop_dart_units();
  void undo_dart_drops();
  void prepare_gradients_and_samples();
  void grow_round_trees();
  void grow_lane_tree(std::size_t lane, const MorphRoundInput* morph_input);
  bool round_is_empty() const;
  void rescale_for_dart();
  bool validate_round();
  void accept_round(float loss);
  // Walks DART unit `unit`'s stumps into its lane of `predictions` with `weight`.
  void walk_dart_unit(std::size_t unit, float weight, LanePredictions& predictions, const BinnedMatrix& binned,
                      RawFeatureView raw) const;
  void replay_warm_trees(LanePredictions& predictions, const BinnedMatrix& binned, RawFeatureView raw) const;

  Round round_;
  LanePredictions saved_train_;  // DART drops only
  std::vector<std::uint32_t> unsampled_;
  std::vector<std::size_t> round_numbers_;  // per accepted round
  std::vector<std::size_t> round_globals_;  // per accepted round: its global index
  LossImprovementRule loss_rule_;
  float previous_loss_ = 0.0f;
};

template <class Summary>
void BoostingFit::fill_summary(Summary& summary) {
  if (validation_) {
    summary.best_validation_round = tracker_.best_round;
    summary.initial_validation_loss = initial_validation_loss_;
    summary.best_validation_loss = tracker_.best_loss;
    summary.final_validation_loss = final_validation_loss_;
  }
  history_.move_into(summary);
  summary.custom_metric_values = std::move(metric_values_);
  summary.custom_metric_name = std::move(metric_name_);
  summary.rounds_requested = controls_.rounds;
  summary.rounds_budget = controls_.rounds;
  summary.rounds_completed = rounds_completed_;
  summary.low_improvement_rounds = low_improvement_rounds_;
  summary.initial_train_loss = initial_train_loss_;
  summary.final_train_loss = final_train_loss_;
  summary.stop_reason = stop_reason_;
}

template <class Model>
void BoostingFit::fill_model_metadata(Model& model) const {
  if (morph_) {
    model.morph_metadata =
        MorphMetadata{morph_->ema_stats, morph_->config, static_cast<std::uint32_t>(rounds_completed_), total_rounds_};
  }
  if (params_.dro_config) {
    DroMetadata dro;
    dro.radius = params_.dro_config->radius;
    model.dro_metadata = dro;
  }
}

}  // namespace quorlane
