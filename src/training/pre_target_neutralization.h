// Pre-target neutralisation: before any tree is grown the training targets
// are replaced by their residuals after a weighted ridge regression on the
// per-row factor exposures, and training proceeds on the residuals with
// neutralisation switched off.
#pragma once

#include <string_view>

#include "binning/training_matrices.h"
#include "core/train_params.h"

namespace quorlane {

// Admits the pre-target mode only for plain squared-error regression without
// validation targets; any other kind passes. Throws EngineError::contract_violation.
void validate_bridge_pre_target_neutralization_support(const TrainParams& params, std::string_view objective,
                                                        bool has_custom_objective, bool has_validation_targets);

// With kind PreTarget: residualises the dataset's targets against its factor
// exposures (weighted by its sample weights, if any) and drops the exposures.
// Any other kind does nothing. Throws EngineError; on failure nothing changes.
// The caller then clears the neutralisation configuration of its parameters.
void apply_bridge_pre_target_neutralization(PreparedTrainingMatrices& prepared, const NeutralizationConfig& config);

}  // namespace quorlane
