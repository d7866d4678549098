// Poisson, Gamma and Tweedie objectives: log link, raw scores on the log
// scale, mean mu = exp(f) with f clamped to [-50, 50]. All arithmetic is f32.
#pragma once

#include <cmath>
#include <string_view>

#include "engine/objectives/objective.h"

namespace quorlane {

// "poisson": counts (targets finite and >= 0).
class PoissonObjective final : public ObjectiveOps {
 public:
  static constexpr std::string_view kName = "poisson";
  // The targets initial_prediction accepts; it refuses any other with
  // kTargetRule (a contract violation).
  static constexpr std::string_view kTargetRule = "Poisson targets must be finite and non-negative";
  static bool accepts_target(float target) noexcept { return std::isfinite(target) && target >= 0.0f; }

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  float initial_prediction(std::span<const float> targets, WeightsView weights) const override;
  float loss(std::span<const float> predictions, std::span<const float> targets,
             WeightsView weights) const override;
  std::string_view name() const override { return kName; }
};

// "gamma": positive amounts (targets finite and > 0).
class GammaObjective final : public ObjectiveOps {
 public:
  static constexpr std::string_view kName = "gamma";
  // The targets initial_prediction accepts; it refuses any other with
  // kTargetRule (a contract violation).
  static constexpr std::string_view kTargetRule = "Gamma targets must be finite and strictly positive (> 0)";
  static bool accepts_target(float target) noexcept { return std::isfinite(target) && target > 0.0f; }

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  float initial_prediction(std::span<const float> targets, WeightsView weights) const override;
  float loss(std::span<const float> predictions, std::span<const float> targets,
             WeightsView weights) const override;
  std::string_view name() const override { return kName; }
};

// "tweedie": compound Poisson-Gamma with variance power 1 < p < 2.
class TweedieObjective final : public ObjectiveOps {
 public:
  static constexpr std::string_view kName = "tweedie";
  // The targets initial_prediction accepts; it refuses any other with
  // kTargetRule (a contract violation).
  static constexpr std::string_view kTargetRule = "Tweedie targets must be finite and non-negative";
  static bool accepts_target(float target) noexcept { return std::isfinite(target) && target >= 0.0f; }

  // Refuses a power that is not finite or not strictly between 1 and 2 with
  // EngineError::InvalidConfig.
  static TweedieObjective create(float variance_power);

  float variance_power() const { return variance_power_; }

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  float initial_prediction(std::span<const float> targets, WeightsView weights) const override;
  float loss(std::span<const float> predictions, std::span<const float> targets,
             WeightsView weights) const override;
  std::string_view name() const override { return kName; }

 private:
  explicit TweedieObjective(float variance_power) : variance_power_(variance_power) {}
  float variance_power_;
};

}  // namespace quorlane
