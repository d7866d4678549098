// The quantile (pinball) objective and the weighted quantile of a sample.
#pragma once

#include "core/training_parameters.h"
#include "engine/objectives/objective.h"

namespace quorlane {

// "quantile": fits the alpha-quantile of the targets. alpha is not checked
// here; the quantile fits refuse values outside (0, 1) before training with
// validate_quantile_alpha.
class QuantileObjective final : public ObjectiveOps {
 public:
  static constexpr std::string_view kName = "quantile";

  float alpha = parameter_defaults::quantile_alpha;

  QuantileObjective() = default;
  explicit QuantileObjective(float alpha_value) : alpha(alpha_value) {}

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  // weighted_quantile of the targets at alpha.
  float initial_prediction(std::span<const float> targets, WeightsView weights) const override;
  void compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                              WeightsView weights, std::vector<GradientPair>& out) const override;
  // Mean pinball loss, divided by the row count also with weights.
  float loss(std::span<const float> predictions, std::span<const float> targets,
             WeightsView weights) const override;
  std::string_view name() const override { return kName; }
};

// The alpha-quantile of `values`, always one of them.
// Without weights: the value of 0-based rank ceil(max(n x alpha - 1, 0))
// (at most n - 1) in ascending order. With weights: the first value, in
// ascending order (ties in row order), whose cumulative weight reaches
// alpha x the total weight; the largest value when none does.
// Fails with "values cannot be empty", "values must be finite", "weights
// length {} does not match values length {}" or "sample weights must be
// finite and > 0".
float weighted_quantile(std::span<const float> values, WeightsView weights, float alpha);

// Throws EngineError::InvalidConfig "quantile_alpha must be finite and in
// (0.0, 1.0)" unless 0 < alpha < 1 (NaN fails).
void validate_quantile_alpha(float alpha);

}  // namespace quorlane
