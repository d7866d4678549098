// The first stage of a training call: the training rows binned, with their
// factor exposures, raw values for linear leaves, pre-target neutralisation,
// native and target-encoded categorical features, and the validation set
// binned the same way.
#pragma once

#include <optional>
#include <vector>

#include "binning/training_matrices.h"
#include "core/artifact/categorical_payloads.h"
#include "engine/trainer/trainer.h"
#include "training/driver_inputs.h"
#include "training/training_result.h"

namespace quorlane {

struct PreparedData {
  PreparedTrainingMatrices training;
  std::optional<PreparedTrainingMatrices> validation;
  std::vector<CategoricalFeature> categorical_features;  // natively split, in the columns' order
  NativeCategoryMappings native_cat_mappings;
  std::optional<CategoricalStatePayloadV1> categorical_state;  // of the target-encoded features
};

// Moves the optional vectors, the exposures and the categorical columns' data out of `in`;
// clears the neutralisation of `in.params` after a pre-target neutralisation
// (the fit then trains on the residuals). Throws EngineError.
PreparedData prepare_data(TrainingDriverInputs& in);

}  // namespace quorlane
