/*
 * Checks and carries out pre-target neutralisation at the bridge. The check refuses the pre-target
 * kind for anything but plain squared-error regression without validation targets. The apply step
 * validates the dataset's targets, weights and exposures, residualises the targets in place
 * through a FactorProjector, and then drops the exposures. prepare_data runs the check before the
 * apply step.
 */
#include "training/pre_target_neutralization.h"

#include <optional>
#include <span>

#include "engine/factor_projection.h"
#include "engine/trainer/validate.h"
#include "model/error.h"

namespace quorlane {

void validate_bridge_pre_target_neutralization_support(const TrainParams& params, std::string_view objective,
                                                        bool has_custom_objective, bool has_validation_targets) {
  // An absent config or any other kind returns at once, so only pre-target requests can be refused
  // here.
  if (!params.neutralization_config || params.neutralization_config->kind != NeutralizationKind::PreTarget) return;
  // A different objective name or a custom objective is refused; the name is compared exactly.
  if (objective != "squared_error" || has_custom_objective) {
    throw EngineError::contract_violation(
        "neutralization='pre_target' is only supported for GBMRegressor squared-error training; in this module "
        "that is objective='squared_error' without a `custom_objective_fn`, in the `train_regression_artifact` "
        "functions");
  }
  if (has_validation_targets) {
    throw EngineError::contract_violation(
        "neutralization='pre_target' does not support validation targets in this release because validation "
        "factor_exposures are not accepted");
  }
}

void apply_bridge_pre_target_neutralization(PreparedTrainingMatrices& prepared, const NeutralizationConfig& config) {
  if (config.kind != NeutralizationKind::PreTarget) return;
  TrainingDataset& dataset = prepared.dataset;
  if (!dataset.factor_exposures) {
    throw EngineError::contract_violation("factor_exposures are required when neutralization is active");
  }
  // The residuals of a NaN target would all be NaN: name the row instead.
  validate_targets_finite(dataset.targets);
  const FactorExposureMatrix& exposures = *dataset.factor_exposures;
  // Each target is regressed on its own exposure row, so the counts must agree.
  if (dataset.targets.size() != exposures.row_count) {
    throw EngineError::contract_violation("value length must match factor_exposures row_count");
  }
  // Stays empty without sample weights, and the projector then gets no weights.
  std::optional<std::span<const float>> weights;
  if (dataset.sample_weights) {
    if (dataset.sample_weights->size() != exposures.row_count) {
      throw EngineError::contract_violation("sample_weight length must match factor_exposures row_count");
    }
    weights = std::span<const float>(*dataset.sample_weights);
  }
  const FactorProjector projector(exposures, weights, config.ridge_lambda);
  // All-or-nothing: the targets change only when every residual is finite.
  projector.residualize_values_in_place(dataset.targets);
  // The exposures are reset only after the residuals are written, so a throw from the projector
  // leaves them in place.
  dataset.factor_exposures.reset();
}

}  // namespace quorlane
