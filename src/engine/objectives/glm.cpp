/*
 * Implements the log-link objectives with three shared templates. glm_initial_prediction checks
 * every target and returns the log of the weighted target mean. glm_gradients turns each row's
 * clamped score into a mean and builds a checked gradient and hessian pair with an
 * objective-specific lambda. glm_mean_loss divides the sum of a per-row term by the weight sum.
 * Each objective supplies only its row formulas, and Tweedie also carries its variance power,
 * checked once in create.
 */
#include "engine/objectives/glm.h"

#include <cmath>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/numeric.h"
#include "model/error.h"

namespace quorlane {

namespace {

using objective_checks::check_lengths;
using objective_checks::check_weight;
using objective_checks::checked_pair;

// Lower bound that keeps the base-score mean, Gamma's divisor and ratio, and every hessian away
// from zero.
constexpr float kFloor = 1e-7f;

// exp of the score clamped to [-50, 50]; plain comparisons keep NaN.
inline float clamp_score(float f) {
  // Example: a score of 80 becomes 50, so exp stays finite in f32.
  float z = f < -50.0f ? -50.0f : f;
  return z > 50.0f ? 50.0f : z;
}

// Without a weight vector every row weighs 1.
inline float row_weight(WeightsView weights, std::size_t i) { return weights ? (*weights)[i] : 1.0f; }

// The shared base score: ln(max(s_wy / s_w, 1e-7)) after the objective's
// target rule has passed for every row.
template <typename TargetRule>
float glm_initial_prediction(std::span<const float> targets, WeightsView weights, TargetRule&& target_ok,
                             std::string_view target_message) {
  objective_checks::check_targets_not_empty(targets);
  // Every target is checked before any sum is taken; the first failing target throws with the
  // objective's message.
  for (const float target : targets) {
    if (!target_ok(target)) throw EngineError::contract_violation(std::string(target_message));
  }
  const auto [weighted_sum, weight_sum] = weighted_target_sum(targets, weights);
  // A weight sum that is zero, negative or NaN fails the test and throws.
  if (!(weight_sum > 0.0f)) throw EngineError::contract_violation("sample weight sum must be > 0");
  // Example: targets {0, 0} have mean 0, which is floored to 1e-7, so the base score is about
  // -16.1.
  return std::log(max_ignoring_nan(weighted_sum / weight_sum, kFloor));
}

// One validated pair per row from row_pair(mu, y, w), mu = exp of the
// clamped score; each weight is checked before its row is used. Gradients and
// losses read weights by row index, so a weight vector of any other length
// than the targets is refused before a row is read.
template <typename RowPair>
std::vector<GradientPair> glm_gradients(std::span<const float> predictions, std::span<const float> targets,
                                        WeightsView weights, RowPair&& row_pair) {
  check_lengths(predictions, targets, weights);
  const std::size_t n = targets.size();
  std::vector<GradientPair> pairs;
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float w = row_weight(weights, i);
    // A bad weight throws partway through, and no pairs are returned.
    check_weight(w);
    const float mu = std::exp(clamp_score(predictions[i]));
    pairs.push_back(row_pair(mu, targets[i], w));
  }
  return pairs;
}

// sum(row_term(z, y, w)) / sum(w) in f32 in row order, z the clamped score;
// 0 for no rows or a weight sum that is not above 0. Weights are not
// checked here.
template <typename RowTerm>
float glm_mean_loss(std::span<const float> predictions, std::span<const float> targets, WeightsView weights,
                    RowTerm&& row_term) {
  check_lengths(predictions, targets, weights);
  const std::size_t n = targets.size();
  if (n == 0) return 0.0f;
  float term_sum = 0.0f;
  float weight_sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float w = row_weight(weights, i);
    // The sums run in f32 in row order, so the result depends on that order.
    term_sum += row_term(clamp_score(predictions[i]), targets[i], w);
    weight_sum += w;
  }
  return weight_sum > 0.0f ? term_sum / weight_sum : 0.0f;
}

}  // namespace

// ---- Poisson ----

std::vector<GradientPair> PoissonObjective::compute_gradients(std::span<const float> predictions,
                                                              std::span<const float> targets,
                                                              WeightsView weights) const {
  return glm_gradients(predictions, targets, weights, [](float mu, float y, float w) {
    // Example: score 0 gives mu 1; with y 3 and w 1 the gradient is -2 and the hessian is 1.
    return checked_pair((mu - y) * w, w * max_ignoring_nan(mu, kFloor));
  });
}

float PoissonObjective::initial_prediction(std::span<const float> targets, WeightsView weights) const {
  return glm_initial_prediction(targets, weights, PoissonObjective::accepts_target, kTargetRule);
}

float PoissonObjective::loss(std::span<const float> predictions, std::span<const float> targets,
                             WeightsView weights) const {
  // The per-row term exp(z) - z * y is the Poisson negative log-likelihood without its terms that
  // depend only on y.
  return glm_mean_loss(predictions, targets, weights,
                       [](float z, float y, float w) { return (std::exp(z) - z * y) * w; });
}

// ---- Gamma ----

std::vector<GradientPair> GammaObjective::compute_gradients(std::span<const float> predictions,
                                                            std::span<const float> targets,
                                                            WeightsView weights) const {
  return glm_gradients(predictions, targets, weights, [](float mu, float y, float w) {
    // Example: mu 2 and y 4 give r 2, a gradient of -1 and a hessian of 2 (with w 1).
    const float r = y / max_ignoring_nan(mu, kFloor);
    return checked_pair((1.0f - r) * w, max_ignoring_nan(r, kFloor) * w);
  });
}

float GammaObjective::initial_prediction(std::span<const float> targets, WeightsView weights) const {
  return glm_initial_prediction(targets, weights, GammaObjective::accepts_target, kTargetRule);
}

float GammaObjective::loss(std::span<const float> predictions, std::span<const float> targets,
                           WeightsView weights) const {
  return glm_mean_loss(predictions, targets, weights, [](float z, float y, float w) {
    // r - ln r - 1 is 0 when the target equals the mean and positive otherwise; flooring r keeps
    // the log finite.
    const float r = max_ignoring_nan(y / max_ignoring_nan(std::exp(z), kFloor), kFloor);
    return (r - std::log(r) - 1.0f) * w;
  });
}

// ---- Tweedie ----

TweedieObjective TweedieObjective::create(float variance_power) {
  // NaN fails isfinite, and both endpoints are refused, so only the open interval passes.
  if (!(std::isfinite(variance_power) && variance_power > 1.0f && variance_power < 2.0f)) {
    throw EngineError::invalid_config("Tweedie variance_power must satisfy 1 < p < 2 (got " +
                                      format_f32(variance_power) +
                                      "); use the poisson objective for p=1 and the gamma objective for p=2");
  }
  return TweedieObjective(variance_power);
}

std::vector<GradientPair> TweedieObjective::compute_gradients(std::span<const float> predictions,
                                                              std::span<const float> targets,
                                                              WeightsView weights) const {
  // The exponents are computed once per call and captured by value into the row lambda.
  const float one_minus_p = 1.0f - variance_power_;
  const float two_minus_p = 2.0f - variance_power_;
  return glm_gradients(predictions, targets, weights, [=](float mu, float y, float w) {
    // Example: p 1.5, mu 4 and y 2 give mu^0.5 = 2 and mu^-0.5 = 0.5, so the gradient is 1 and the
    // hessian is 2 (with w 1).
    const float mu_two = std::pow(mu, two_minus_p);
    const float mu_one = std::pow(mu, one_minus_p);
    return checked_pair((mu_two - y * mu_one) * w, w * max_ignoring_nan(mu_two, kFloor));
  });
}

float TweedieObjective::initial_prediction(std::span<const float> targets, WeightsView weights) const {
  return glm_initial_prediction(targets, weights, TweedieObjective::accepts_target, kTargetRule);
}

float TweedieObjective::loss(std::span<const float> predictions, std::span<const float> targets,
                             WeightsView weights) const {
  const float one_minus_p = 1.0f - variance_power_;
  const float two_minus_p = 2.0f - variance_power_;
  const float h_divisor = one_minus_p * two_minus_p;
  return glm_mean_loss(predictions, targets, weights, [=](float z, float y, float w) {
    const float mu = std::exp(z);
    // Depends only on y; a target of 0 sets it to 0 directly.
    const float h = y > 0.0f ? std::pow(y, two_minus_p) / h_divisor : 0.0f;
    // Multiplied by 2w, this is the row's weighted Tweedie unit deviance. With mu equal to y the
    // three terms cancel to 0.
    const float bracket = (h - y * std::pow(mu, one_minus_p) / one_minus_p) + std::pow(mu, two_minus_p) / two_minus_p;
    return bracket * (2.0f * w);
  });
}

}  // namespace quorlane
