// The four single-output fit families: each packs its arguments into one
// execution context and runs the boosting loop.
#include <optional>
#include <utility>

#include "engine/trainer/execution_context.h"
#include "engine/trainer/trainer.h"
#include "model/error.h"

namespace quorlane {
namespace {

// Maps the caller's pair of validation pointers to an optional input: no dataset means no
// validation, whatever the binned pointer holds.
std::optional<ValidationInput> validation_input(const TrainingDataset* validation,
                                                const BinnedMatrix* validation_binned) {
  if (validation == nullptr) return std::nullopt;
  // A dataset given without its binned matrix is refused here, so the loop never has to check for
  // a validation set it cannot score.
  if (validation_binned == nullptr) {
    throw EngineError::contract_violation("validation dataset was provided without its binned matrix");
  }
  return ValidationInput{validation, validation_binned};
}

}  // namespace

// Forwards to the full entry point with no validation set, no warm start and no metric.
IterationRunSummary Trainer::fit_iterations_with_summary(const TrainingDataset& dataset, const BinnedMatrix& binned,
                                                         const CpuBackend& backend, const ObjectiveOps& objective,
                                                         const IterationControls& controls) const {
  return fit_iterations_warm_start_with_validation_and_metric(dataset, binned, nullptr, nullptr, backend, objective,
                                                              controls, std::nullopt, nullptr);
}

// Forwards with validation and metric but a fresh start (no warm-start state).
IterationRunSummary Trainer::fit_iterations_with_validation_and_metric(
    const TrainingDataset& dataset, const BinnedMatrix& binned, const TrainingDataset* validation,
    const BinnedMatrix* validation_binned, const CpuBackend& backend, const ObjectiveOps& objective,
    const IterationControls& controls, const PerRoundMetricCallback* metric) const {
  return fit_iterations_warm_start_with_validation_and_metric(dataset, binned, validation, validation_binned, backend,
                                                              objective, controls, std::nullopt, metric);
}

// The warm start is taken by value and moved on, so the caller's state is consumed at the call.
IterationRunSummary Trainer::fit_iterations_warm_start(const TrainingDataset& dataset, const BinnedMatrix& binned,
                                                       const CpuBackend& backend, const ObjectiveOps& objective,
                                                       const IterationControls& controls,
                                                       std::optional<WarmStartState> warm_start) const {
  return fit_iterations_warm_start_with_validation_and_metric(dataset, binned, nullptr, nullptr, backend, objective,
                                                              controls, std::move(warm_start), nullptr);
}

// The single entry point that every other fit family reaches; it only gathers the arguments into
// one context.
IterationRunSummary Trainer::fit_iterations_warm_start_with_validation_and_metric(
    const TrainingDataset& dataset, const BinnedMatrix& binned, const TrainingDataset* validation,
    const BinnedMatrix* validation_binned, const CpuBackend& backend, const ObjectiveOps& objective,
    const IterationControls& controls, std::optional<WarmStartState> warm_start,
    const PerRoundMetricCallback* metric) const {
  // The context owns copies of the controls and the categorical list, owns the warm start, and
  // only borrows the validation data and the metric callback.
  IterationExecutionContext context;
  context.controls = controls;
  context.categorical_features = categorical_features();
  // The warm start is moved in before the validation check, so if that check throws it is
  // destroyed along with the context.
  context.warm_start = std::move(warm_start);
  context.validation = validation_input(validation, validation_binned);
  context.metric_callback = metric;
  // The context is moved into the loop, which releases its copies and the warm start when it
  // returns.
  return fit_iterations_with_optional_validation_summary(dataset, binned, backend, objective, std::move(context));
}

}  // namespace quorlane
