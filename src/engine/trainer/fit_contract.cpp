/*
 * Before training starts, checks that the objective can give this dataset a usable starting point.
 * Every row starts at the objective's initial prediction, gradients are computed against the
 * targets, and they are projected when gradient neutralization is configured. The resulting
 * gradients are then validated and returned with the base prediction.
 */
#include <cmath>
#include <vector>

#include "engine/factor_projection.h"
#include "engine/objectives/objective.h"
#include "engine/trainer/trainer.h"
#include "engine/trainer/validate.h"
#include "model/error.h"

namespace quorlane {

FitContractResult Trainer::evaluate_fit_contract_on_active_dataset(const TrainingDataset& dataset,
                                                                   const ObjectiveOps& objective) const {
  const auto weights = dataset_weights(dataset);
  const float base_prediction = objective.initial_prediction(dataset.targets, weights);
  // A non-finite base score would poison every gradient, so it is refused before any gradient
  // work.
  if (!std::isfinite(base_prediction)) {
    throw EngineError::contract_violation("objective returned non-finite initial prediction");
  }

  const std::size_t row_count = dataset.row_count();
  const std::vector<float> predictions(row_count, base_prediction);
  std::vector<GradientPair> gradients = objective.compute_gradients(predictions, dataset.targets, weights);

  if (const auto neutralization = gradient_neutralization_config(params_)) {
    if (!dataset.factor_exposures) {
      throw EngineError::contract_violation("factor_exposures are required when neutralization is active");
    }
    // One trial projection proves the exposures can neutralise this data.
    const FactorProjector projector(*dataset.factor_exposures, weights, neutralization->ridge_lambda);
    projector.project_gradient_pairs_in_place(gradients);
  }

  // Validation runs after the trial projection, so it checks the gradients in the form the trees
  // would train on.
  validate_gradient_pairs(gradients, row_count);
  return FitContractResult{std::move(gradients), base_prediction};
}

}  // namespace quorlane
