// The per-round metric that a single-output fit with a validation set
// evaluates on the validation predictions.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quorlane {

class PerRoundMetricCallback {
 public:
  virtual ~PerRoundMetricCallback() = default;

  // The metric of the validation predictions; throws EngineError to end the
  // fit.
  virtual float evaluate(std::span<const float> predictions, std::span<const float> targets,
                         std::optional<std::span<const float>> weights) const = 0;
  virtual bool higher_is_better() const = 0;
  virtual std::string_view metric_name() const = 0;
};

}  // namespace quorlane
