/*
 * Supplies the default base score and gradient-buffer fill for ObjectiveOps, plus shared checks
 * that turn bad input into EngineError contract violations. initial_prediction returns the plain
 * or weighted mean target. compute_gradients_into wraps compute_gradients for callers that reuse a
 * buffer. weighted_target_sum returns f32 sums of the targets and weights, which a caller can
 * divide for a mean.
 */
#include "engine/objectives/objective.h"

#include <algorithm>
#include <string>

#include "model/error.h"

namespace quorlane {

float ObjectiveOps::initial_prediction(std::span<const float> targets, WeightsView weights) const {
  // With no targets the base score is 0, even when weights are given.
  if (targets.empty()) return 0.0f;
  if (!weights) {
    double sum = 0.0;
    for (const float target : targets) sum += static_cast<double>(target);
    return static_cast<float>(sum / static_cast<double>(targets.size()));
  }
  double weight_sum = 0.0;
  for (const float weight : *weights) weight_sum += static_cast<double>(weight);
  // The negated comparison makes a NaN total return 0, as a zero or negative one does, instead of
  // dividing by it.
  if (!(weight_sum > 0.0)) return 0.0f;
  // Only the rows both sequences have contribute.
  const std::size_t rows = std::min(targets.size(), weights->size());
  double weighted_sum = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    weighted_sum += static_cast<double>((*weights)[i]) * static_cast<double>(targets[i]);
  }
  return static_cast<float>(weighted_sum / weight_sum);
}

void ObjectiveOps::compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                                          WeightsView weights, std::vector<GradientPair>& out) const {
  // The result is built in a fresh vector first, and then `out` is cleared and refilled, so its
  // earlier contents are always replaced.
  std::vector<GradientPair> pairs = compute_gradients(predictions, targets, weights);
  out.clear();
  out.reserve(pairs.size());
  out.insert(out.end(), pairs.begin(), pairs.end());
}

namespace objective_checks {

void check_lengths(std::span<const float> predictions, std::span<const float> targets, WeightsView weights) {
  if (predictions.size() != targets.size()) {
    throw EngineError::contract_violation("predictions length " + std::to_string(predictions.size()) +
                                          " does not match targets length " + std::to_string(targets.size()));
  }
  // The prediction/target mismatch is tested first, so it is the one reported when both lengths
  // are wrong.
  check_weights_length(targets, weights);
}

void check_weights_length(std::span<const float> targets, WeightsView weights) {
  if (weights && weights->size() != targets.size()) {
    throw EngineError::contract_violation(weights_length_mismatch(weights->size(), targets.size()));
  }
}

std::string weights_length_mismatch(std::size_t weights_length, std::size_t targets_length) {
  return "weights length " + std::to_string(weights_length) + " does not match targets length " +
         std::to_string(targets_length);
}

void fail_invalid_weight() { throw EngineError::contract_violation("sample weights must be finite and > 0"); }

void check_targets_not_empty(std::span<const float> targets) {
  if (targets.empty()) throw EngineError::contract_violation("targets cannot be empty");
}

GradientPair checked_pair(float gradient, float hessian) {
  try {
    return GradientPair::create(gradient, hessian);
  } catch (const CoreError& error) {
    // A CoreError from GradientPair::create is rethrown as an EngineError built from it.
    throw EngineError(error);
  }
}

}  // namespace objective_checks

std::pair<float, float> weighted_target_sum(std::span<const float> targets, WeightsView weights) {
  if (!weights) {
    // Starting at -0.0f keeps the sum of an empty or all-(-0.0) list at -0.0; a +0.0 start would
    // turn it into +0.0.
    float sum = -0.0f;
    for (const float target : targets) sum += target;
    // Unweighted, the weight total is the row count, e.g. {2, 4, 6} gives {12, 3}.
    return {sum, static_cast<float>(targets.size())};
  }
  objective_checks::check_weights_length(targets, weights);
  float weighted_sum = 0.0f;
  float weight_sum = 0.0f;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const float w = (*weights)[i];
    objective_checks::check_weight(w);
    weighted_sum += w * targets[i];
    weight_sum += w;
  }
  return {weighted_sum, weight_sum};
}

}  // namespace quorlane
