// The training driver every training call ends in: prepares the data
// (binning, pre-target neutralisation, categorical features, the validation
// set), continues an earlier model when asked, selects the objective by
// name, runs the single-output or multiclass fit and finishes the model into
// artifact bytes and a NativeTrainingResult.
#pragma once

#include "training/driver_inputs.h"
#include "training/training_result.h"

namespace quorlane {

// Throws EngineError (the caller's objective and metric report theirs as
// engine errors too); nothing survives a failure.
NativeTrainingResult train_regression_artifact_with_summary_dense_impl(TrainingDriverInputs inputs);

}  // namespace quorlane
