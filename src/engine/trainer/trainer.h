// The object through which every fit of one training call runs: the
// validated hyper-parameters and the native categorical features.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "core/gradient.h"
#include "core/train_params.h"
#include "engine/trainer/fit_request.h"
#include "engine/trainer/policy.h"
#include "engine/trainer/run_summary.h"
#include "engine/tree_build/controls.h"
#include "engine/warm_start.h"

namespace quorlane {

class ObjectiveOps;

// (feature index, category count) of a feature that the split search treats
// as a native categorical feature.
using CategoricalFeature = std::pair<std::size_t, std::size_t>;

// The initial prediction of a fit and the gradients at it (one per row).
struct FitContractResult {
  std::vector<GradientPair> gradients;
  float base_prediction = 0.0f;
};

class Trainer {
 public:
  // Validates the parameters; a failure throws EngineError::Core carrying the
  // CoreError of the first failed check, and no trainer exists.
  static Trainer create(TrainParams params);

  // Replaces the categorical-feature list; checks nothing.
  Trainer with_categorical_features(std::vector<CategoricalFeature> features) &&;

  const TrainParams& params() const noexcept { return params_; }
  const std::vector<CategoricalFeature>& categorical_features() const noexcept { return categorical_features_; }

  // The manual-policy controls: the validated limits of the parameters for
  // `rounds` rounds. Throws EngineError::InvalidConfig.
  static IterationControls default_iteration_controls(const TrainParams& params, std::size_t rounds);

  // The controls under a training policy. The automatic policy derives more
  // conservative limits from the data size, the target spread and the bin
  // density; for a ranking objective it keeps the split-gain floor at the
  // parameter's and sets no stall stop. QUORLANE_EXPERIMENT_FORCE_MANUAL_POLICY
  // forces the manual policy.
  static IterationControls iteration_controls_for_policy(const TrainParams& params, const TrainingDataset& dataset,
                                                         const BinnedMatrix& binned, std::size_t rounds,
                                                         TrainingPolicy policy, bool ranking_objective = false);

  // Proves, before the first round, that the objective yields a finite
  // initial prediction on the active dataset and valid gradients there (after
  // the trial projection when neutralisation acts on gradients). Objective
  // and projector errors pass through unchanged.
  FitContractResult evaluate_fit_contract_on_active_dataset(const TrainingDataset& dataset,
                                                            const ObjectiveOps& objective) const;

  // ---- fits ----
  //
  // One fit: the set-up checks, the rounds (one tree a round for a
  // single-output objective, one per class for the multiclass one), early
  // stopping, the cut-back to the best round and the trained model. Every
  // failure is an EngineError; the request's warm start is consumed, also
  // when the fit fails.
  IterationRunSummary fit(SingleOutputFitRequest request) const;
  MultiClassIterationRunSummary fit(MultiClassFitRequest request) const;

 private:
  explicit Trainer(TrainParams params) : params_(std::move(params)) {}

  TrainParams params_;
  std::vector<CategoricalFeature> categorical_features_;
};

}  // namespace quorlane
