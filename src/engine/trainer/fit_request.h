// What one fit is asked to do: the data it trains and judges on, the
// backend, the objective, the controls, and optionally a validation set, a
// model to continue and a per-round metric. Built by the caller for one
// Trainer::fit call; everything but the controls and the warm start is
// borrowed.
#pragma once

#include <optional>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "engine/trainer/run_summary.h"
#include "engine/tree_build/controls.h"
#include "engine/warm_start.h"

namespace quorlane {

class ObjectiveOps;
class MultiClassSoftmaxObjective;
class PerRoundMetricCallback;
struct CpuBackend;

template <class Objective, class WarmStart>
struct FitRequest {
  const TrainingDataset& dataset;
  const BinnedMatrix& binned;
  const CpuBackend& backend;
  const Objective& objective;
  IterationControls controls;
  // Without a validation dataset its binned matrix is not read; with one it
  // is required.
  const TrainingDataset* validation = nullptr;
  const BinnedMatrix* validation_binned = nullptr;
  std::optional<WarmStart> warm_start = std::nullopt;  // consumed by the fit, also when it fails
  // Evaluated on the validation predictions of every round; a multiclass fit
  // takes none.
  const PerRoundMetricCallback* metric = nullptr;
};

using SingleOutputFitRequest = FitRequest<ObjectiveOps, WarmStartState>;
using MultiClassFitRequest = FitRequest<MultiClassSoftmaxObjective, MultiClassWarmStartState>;

}  // namespace quorlane
