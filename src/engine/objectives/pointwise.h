// Squared error and binary cross-entropy, with the two loss functions they use.
#pragma once

#include <cmath>

#include "engine/objectives/objective.h"

namespace quorlane {

// "squared_error": gradient (f - y) x w, hessian w; base score the (weighted)
// mean of the targets; loss squared_error_loss.
class SquaredErrorObjective final : public ObjectiveOps {
 public:
  static constexpr std::string_view kName = "squared_error";

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  float initial_prediction(std::span<const float> targets, WeightsView weights) const override;
  // Writes the pairs straight into `out` without per-row validation.
  void compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                              WeightsView weights, std::vector<GradientPair>& out) const override;
  float loss(std::span<const float> predictions, std::span<const float> targets,
             WeightsView weights) const override;
  std::string_view name() const override { return kName; }
};

// "binary_crossentropy": predictions are logits, targets 0 or 1 (unchecked).
class BinaryCrossEntropyObjective final : public ObjectiveOps {
 public:
  static constexpr std::string_view kName = "binary_crossentropy";

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  float initial_prediction(std::span<const float> targets, WeightsView weights) const override;
  void compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                              WeightsView weights, std::vector<GradientPair>& out) const override;
  float loss(std::span<const float> predictions, std::span<const float> targets,
             WeightsView weights) const override;
  std::string_view name() const override { return kName; }
};

// Mean of (f - y)^2 (x w with weights), divided by the row count also when
// weights are present. 0 for no rows.
float squared_error_loss(std::span<const float> predictions, std::span<const float> targets, WeightsView weights);

// Mean of the logistic loss of logits against 0/1 targets (x w with weights),
// divided by the row count. 0 for no rows.
float binary_crossentropy_loss(std::span<const float> predictions, std::span<const float> targets,
                               WeightsView weights);

// The sigmoid of a logit in f32 without overflow for large |z|:
// 1 / (1 + exp(-z)) for z >= 0 and exp(z) / (1 + exp(z)) otherwise. Both
// forms use exp(-|z|) and differ only in the numerator, so the sign selects
// instead of branching (random signs would mispredict); NaN gives NaN.
inline float sigmoid_f32(float z) {
  const float e = std::exp(-std::fabs(z));
  return (z >= 0.0f ? 1.0f : e) / (1.0f + e);
}

}  // namespace quorlane
