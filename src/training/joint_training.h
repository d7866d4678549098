// The joint training call: one shared tree structure per round for K
// outputs on one dense matrix. Checks the outputs and their objectives,
// bins the matrix, reads the settings, resolves the native categorical
// columns and the model a fit continues, runs the joint trainer and saves
// its model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "training/training_arguments.h"

namespace quorlane {

// What the joint predictor handle is built from.
struct JointTrainingResult {
  std::vector<std::uint8_t> artifact_bytes;
  std::vector<float> baselines;  // one per output
  std::size_t feature_count = 0;
  std::size_t rounds_completed = 0;
};

// Reads the arguments the joint function takes (a parameter it lacks keeps
// the record's default). The first failure ends the call: the joint checks
// and the trainer throw JointTrainingError, the parsers and the binning
// EngineError.
JointTrainingResult train_joint_multi_output(TrainingArguments& arguments);

}  // namespace quorlane
