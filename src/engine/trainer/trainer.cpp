/*
 * Builds a trainer only after validate_train_params accepts the parameters, rewrapping a CoreError
 * as EngineError; with_categorical_features moves the trainer out with the new list.
 */
#include "engine/trainer/trainer.h"

#include "core/error.h"
#include "model/error.h"

namespace quorlane {

Trainer Trainer::create(TrainParams params) {
  try {
    validate_train_params(params);
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
  return Trainer(std::move(params));
}

Trainer Trainer::with_categorical_features(std::vector<CategoricalFeature> features) && {
  categorical_features_ = std::move(features);
  return std::move(*this);
}

}  // namespace quorlane
