// The warm start of the joint training function: an earlier joint artifact,
// its baselines and round count turned into the state the joint trainer
// continues from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/train_params.h"
#include "engine/joint/fit.h"

namespace quorlane {

// In order: the baselines must be given; the bytes must decode as a model
// ("init_artifact_bytes decode: " + the engine error's debug form); its
// neutralisation must be this call's (the three contract messages); an
// explicit round count must not be below the model's own (its trees' indices
// would be taken again by new trees). Each refusal throws JointTrainingError. The model's stumps,
// baselines and per-output gradient statistics fill the state; the trainer
// checks the baselines' length and the stumps' features itself.
// `baselines` is required with the artifact (an empty list counts as given);
// `rounds_completed` defaults to the prior model's largest tree index + 1.
JointWarmStartState joint_warm_start_state(std::span<const std::uint8_t> artifact_bytes,
                                           std::optional<std::vector<float>> baselines,
                                           std::optional<std::size_t> rounds_completed,
                                           const std::optional<NeutralizationConfig>& neutralization);

}  // namespace quorlane
