// The training summary of a finished fit, built from its run summary.
#pragma once

#include <string_view>

#include "engine/trainer/run_summary.h"
#include "training/training_result.h"

namespace quorlane {

// Copies and converts the run summary: rmse lists are sqrt(max(loss, 0))
// per entry (a NaN loss gives 0), the best validation round becomes 0-based
// (absent when the run summary's is absent or 0), the stop reason is its
// variant name. The run summary is only read.
NativeTrainingSummary build_native_training_summary(const IterationRunSummary& run, std::string_view objective,
                                                    double bridge_prepare_seconds, double native_train_seconds);

NativeTrainingSummary build_native_training_summary_from_multiclass(const MultiClassIterationRunSummary& run,
                                                                    std::string_view objective,
                                                                    double bridge_prepare_seconds,
                                                                    double native_train_seconds);

}  // namespace quorlane
