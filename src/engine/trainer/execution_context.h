// The per-call inputs that a single-output fit family hands its boosting loop.
#pragma once

#include <optional>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "engine/trainer/metric_callback.h"
#include "engine/trainer/trainer.h"
#include "engine/tree_build/controls.h"
#include "engine/warm_start.h"

namespace quorlane {

// A validation dataset and its binned matrix, both borrowed from the caller.
struct ValidationInput {
  const TrainingDataset* dataset = nullptr;
  const BinnedMatrix* binned = nullptr;
};

// Lives for one fit call. The loop takes it by value and releases the copies
// and the warm start when it returns; the training dataset, binned matrix,
// backend and objective travel beside it.
struct IterationExecutionContext {
  IterationControls controls;                         // copy of the caller's controls
  std::vector<CategoricalFeature> categorical_features;  // copy of the trainer's list
  std::optional<WarmStartState> warm_start;          // moved in, or absent
  std::optional<ValidationInput> validation;         // borrowed, or absent
  const PerRoundMetricCallback* metric_callback = nullptr;  // borrowed, or absent
};

}  // namespace quorlane
