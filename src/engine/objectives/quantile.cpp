/*
 * Implements the pinball-loss objective and the sample quantile it starts from. Gradients go
 * through the shared weight_hessian_pairs helpers with a two-valued coefficient picked by
 * comparing each prediction with its target. The base score is weighted_quantile of the targets at
 * alpha, and the loss averages the pinball terms in f64. weighted_quantile checks values and
 * weights first, then picks a rank with nth_element on a copy, or walks stably sorted (value,
 * weight) pairs until the cumulative weight reaches alpha times the total. The objective never
 * checks alpha itself; validate_quantile_alpha does that separately.
 */
#include "engine/objectives/quantile.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/numeric.h"
#include "model/error.h"

namespace quorlane {

namespace {

using objective_checks::check_lengths;
using objective_checks::check_weight;

// The two gradient values of the pinball loss: -alpha below the target,
// 1 - alpha at or above it (and when either side is NaN).
struct PinballCoefficients {
  float below;
  float at_or_above;
  // For alpha 0.9 the coefficients are -0.9 below the target and 0.1 at or above it.
  explicit PinballCoefficients(float alpha) : below(-alpha), at_or_above(1.0f - alpha) {}
  float operator()(float prediction, float target) const { return prediction < target ? below : at_or_above; }
};

[[noreturn]] void fail_non_finite_value() { throw EngineError::contract_violation("values must be finite"); }

struct WeightedValue {
  float value;
  float weight;
};

}  // namespace

std::vector<GradientPair> QuantileObjective::compute_gradients(std::span<const float> predictions,
                                                               std::span<const float> targets,
                                                               WeightsView weights) const {
  // The coefficient functor is built from the current alpha on every call, so a later change to
  // the public alpha field takes effect on the next call.
  return weight_hessian_pairs(predictions, targets, weights, PinballCoefficients(alpha));
}

float QuantileObjective::initial_prediction(std::span<const float> targets, WeightsView weights) const {
  return weighted_quantile(targets, weights, alpha);
}

void QuantileObjective::compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                                               WeightsView weights, std::vector<GradientPair>& out) const {
  weight_hessian_pairs_into(predictions, targets, weights, out, PinballCoefficients(alpha));
}

float QuantileObjective::loss(std::span<const float> predictions, std::span<const float> targets,
                              WeightsView weights) const {
  check_lengths(predictions, targets, weights);
  const std::size_t n = targets.size();
  if (n == 0) return 0.0f;
  // For d <= 0 the term is (alpha - 1) x d, which is also >= 0: with alpha 0.9, target 1 and
  // prediction 3, d = -2 gives 0.2; with target 3 and prediction 1, d = 2 gives 0.9 x 2 = 1.8.
  const float alpha_below = alpha - 1.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = targets[i] - predictions[i];
    const float term = d > 0.0f ? alpha * d : alpha_below * d;
    if (weights) {
      const float w = (*weights)[i];
      check_weight(w);
      sum += static_cast<double>(w) * static_cast<double>(term);
    } else {
      sum += static_cast<double>(term);
    }
  }
  // Divides by n, not by the total weight, so weights scale the result.
  return static_cast<float>(sum / static_cast<double>(n));
}

void validate_quantile_alpha(float alpha) {
  if (!(alpha > 0.0f && alpha < 1.0f)) {
    throw EngineError::invalid_config("quantile_alpha must be finite and in (0.0, 1.0)");
  }
}

float weighted_quantile(std::span<const float> values, WeightsView weights, float alpha) {
  if (values.empty()) throw EngineError::contract_violation("values cannot be empty");
  const std::size_t n = values.size();
  if (!weights) {
    for (const float value : values) {
      if (!std::isfinite(value)) fail_non_finite_value();
    }
    std::vector<float> copy(values.begin(), values.end());
    // Worked in f64: n = 10 and alpha 0.5 give ceil(4) = rank 4, the fifth smallest; alpha 0.05
    // gives -0.5, clamped to rank 0.
    const double rank = std::ceil(std::fmax(static_cast<double>(n) * static_cast<double>(alpha) - 1.0, 0.0));
    const std::size_t k = std::min(saturating_cast<std::size_t>(rank), n - 1);
    // Works on the copy, so the caller's values keep their order.
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k), copy.end());
    return copy[k];
  }
  if (weights->size() != n) {
    throw EngineError::contract_violation("weights length " + std::to_string(weights->size()) +
                                          " does not match values length " + std::to_string(n));
  }
  std::vector<WeightedValue> pairs;
  pairs.reserve(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float w = (*weights)[i];
    check_weight(w);
    if (!std::isfinite(values[i])) fail_non_finite_value();
    pairs.push_back({values[i], w});
    total += static_cast<double>(w);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const WeightedValue& a, const WeightedValue& b) { return a.value < b.value; });
  // With values 1, 2, 3, weights 1, 1, 2 and alpha 0.5, the total is 4 and the threshold 2; the
  // cumulative weight reaches 2 at value 2, which is returned.
  const double threshold = total * static_cast<double>(alpha);
  double cumulative = 0.0;
  for (const WeightedValue& pair : pairs) {
    cumulative += static_cast<double>(pair.weight);
    if (cumulative >= threshold) return pair.value;
  }
  // Reached only when the cumulative weight never meets the threshold, for example with an alpha
  // above 1, since alpha is not checked here.
  return pairs.back().value;
}

}  // namespace quorlane
