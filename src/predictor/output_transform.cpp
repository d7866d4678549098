/*
 * Picks the transform for a raw single-output score by objective name, applies it in f32, and
 * turns multi-class scores into soft-max probabilities; any unrecognised name gets the identity.
 */
#include <cmath>
#include <limits>

#include "predictor/predictor.h"

namespace quorlane {

OutputTransform output_transform_for(std::string_view objective) noexcept {
  if (objective == "binary_crossentropy") return OutputTransform::Sigmoid;
  if (objective == "poisson" || objective == "tweedie" || objective == "gamma") return OutputTransform::ClampedExp;
  return OutputTransform::Identity;
}

float apply_output_transform(OutputTransform transform, float score) noexcept {
  switch (transform) {
    case OutputTransform::Identity:
      return score;
    case OutputTransform::Sigmoid:
      // Two forms so that exp never overflows; NaN takes the second and stays NaN.
      if (score >= 0.0f) return 1.0f / (1.0f + std::exp(-score));
      return std::exp(score) / (1.0f + std::exp(score));
    case OutputTransform::ClampedExp:
      if (std::isnan(score)) return score;
      // Log-link objectives clamp the score to [-50, 50] before exp, so a score of 80 gives
      // exp(50).
      return std::exp(score < -50.0f ? -50.0f : (score > 50.0f ? 50.0f : score));
  }
  return score;
}

void softmax_in_place(std::span<float> scores) noexcept {
  float largest = -std::numeric_limits<float>::infinity();
  for (float s : scores) {
    if (s > largest) largest = s;  // NaN compares false and is skipped
  }
  float sum = 0.0f;
  for (float& s : scores) {
    // Subtracting the largest keeps every exponent at most 0; scores {1, 3} give terms exp(-2) and
    // 1.
    s = std::exp(s - largest);
    sum += s;
  }
  if (sum > 0.0f) {
    for (float& s : scores) s /= sum;
  }
}

}  // namespace quorlane
