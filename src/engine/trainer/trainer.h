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
#include "engine/trainer/policy.h"
#include "engine/trainer/run_summary.h"
#include "engine/tree_build/controls.h"
#include "engine/warm_start.h"

namespace quorlane {

class ObjectiveOps;
class MultiClassSoftmaxObjective;
class PerRoundMetricCallback;
struct CpuBackend;
struct IterationExecutionContext;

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
  // density; QUORLANE_EXPERIMENT_FORCE_MANUAL_POLICY forces the manual one.
  static IterationControls iteration_controls_for_policy_ext(const TrainParams& params,
                                                             const TrainingDataset& dataset,
                                                             const BinnedMatrix& binned, std::size_t rounds,
                                                             TrainingPolicy policy, bool ranking_objective);
  // The same with ranking_objective false.
  static IterationControls iteration_controls_for_policy(const TrainParams& params, const TrainingDataset& dataset,
                                                         const BinnedMatrix& binned, std::size_t rounds,
                                                         TrainingPolicy policy);

  // Proves, before the first round, that the objective yields a finite
  // initial prediction on the active dataset and valid gradients there (after
  // the trial projection when neutralisation acts on gradients). Objective
  // and projector errors pass through unchanged.
  FitContractResult evaluate_fit_contract_on_active_dataset(const TrainingDataset& dataset,
                                                            const ObjectiveOps& objective) const;

  // ---- single-output fits ----
  //
  // The four fit families. Each copies the controls and the categorical
  // list into a fresh IterationExecutionContext and runs the boosting loop;
  // every failure is the loop's EngineError. A validation dataset given
  // without its binned matrix is a contract violation. A warm start is
  // consumed, also when the fit fails.
  IterationRunSummary fit_iterations_with_summary(const TrainingDataset& dataset, const BinnedMatrix& binned,
                                                  const CpuBackend& backend, const ObjectiveOps& objective,
                                                  const IterationControls& controls) const;
  IterationRunSummary fit_iterations_with_validation_and_metric(
      const TrainingDataset& dataset, const BinnedMatrix& binned, const TrainingDataset* validation,
      const BinnedMatrix* validation_binned, const CpuBackend& backend, const ObjectiveOps& objective,
      const IterationControls& controls, const PerRoundMetricCallback* metric) const;
  IterationRunSummary fit_iterations_warm_start(const TrainingDataset& dataset, const BinnedMatrix& binned,
                                                const CpuBackend& backend, const ObjectiveOps& objective,
                                                const IterationControls& controls,
                                                std::optional<WarmStartState> warm_start) const;
  IterationRunSummary fit_iterations_warm_start_with_validation_and_metric(
      const TrainingDataset& dataset, const BinnedMatrix& binned, const TrainingDataset* validation,
      const BinnedMatrix* validation_binned, const CpuBackend& backend, const ObjectiveOps& objective,
      const IterationControls& controls, std::optional<WarmStartState> warm_start,
      const PerRoundMetricCallback* metric) const;

  // The single-output boosting loop behind the four families: set-up
  // checks, rounds, early stopping, the cut-back to the best round, the
  // optional leaf refinement and the trained model. Consumes the context.
  IterationRunSummary fit_iterations_with_optional_validation_summary(const TrainingDataset& dataset,
                                                                      const BinnedMatrix& binned,
                                                                      const CpuBackend& backend,
                                                                      const ObjectiveOps& objective,
                                                                      IterationExecutionContext context) const;

  // ---- multiclass fit ----
  //
  // One tree per class per round on a shared row sample. The validation
  // binned matrix is read only with a validation dataset (and is then
  // required). The warm start is consumed.
  MultiClassIterationRunSummary fit_multiclass_iterations_impl(
      const TrainingDataset& dataset, const BinnedMatrix& binned, const TrainingDataset* validation,
      const BinnedMatrix* validation_binned, const CpuBackend& backend, const MultiClassSoftmaxObjective& objective,
      const IterationControls& controls, std::optional<MultiClassWarmStartState> warm_start) const;

 private:
  explicit Trainer(TrainParams params) : params_(std::move(params)) {}

  TrainParams params_;
  std::vector<CategoricalFeature> categorical_features_;
};

}  // namespace quorlane
