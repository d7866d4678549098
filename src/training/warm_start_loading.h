// The model a training call continues: an earlier artifact decoded and
// checked against the current data, and turned into the state the fit
// continues from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/trainer/run_summary.h"
#include "engine/warm_start.h"
#include "model/tree.h"

namespace quorlane {

// Every stump's weight, in stump order, when some weight differs from 1 by
// more than the f32 epsilon (a NaN weight does not count); else absent.
std::optional<std::vector<float>> warm_start_tree_weights(std::span<const TrainedStump> stumps);

// A single-output artifact. Its feature count must be the data's; its stumps
// must split on features the data has, hold finite values and tree weights,
// and read linear leaves only from features the data has; its base score must
// be finite. Throws the loader's error, else EngineError::contract_violation.
WarmStartState load_warm_start(std::span<const std::uint8_t> artifact_bytes, std::size_t feature_count);

// A multiclass artifact, checked as above per class (stumps numbered across
// the classes, baselines per class), and its class count must be
// `num_classes`. Its DART tree weights are laid out round-major.
MultiClassWarmStartState load_multiclass_warm_start(std::span<const std::uint8_t> artifact_bytes,
                                                    std::size_t feature_count, std::size_t num_classes);

}  // namespace quorlane
