// The interface every single-output objective implements, and the input
// checks, target sums and pair builders the built-in objectives share.
//
// An objective turns raw predictions (margins before any link), targets and
// optional per-row sample weights into one GradientPair per row, gives the
// constant base score that starts a fit, and scores a prediction vector with
// a scalar loss (lower is better). Objectives keep no state between calls and
// run on the calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gradient.h"
#include "core/parallel.h"

namespace quorlane {

// Optional per-row sample weights, borrowed. A std::vector<float> converts
// implicitly; pass std::nullopt for "no weights".
using WeightsView = std::optional<std::span<const float>>;

// The borrowed view of a dataset's optional weight vector.
inline WeightsView weights_view(const std::optional<std::vector<float>>& weights) {
  if (!weights) return std::nullopt;
  return std::span<const float>(*weights);
}

class ObjectiveOps {
 public:
  virtual ~ObjectiveOps() = default;

  // One pair per row in row order. The built-in objectives validate every
  // pair (finite gradient and hessian, hessian > 0) and fail on the first bad
  // row.
  virtual std::vector<GradientPair> compute_gradients(std::span<const float> predictions,
                                                      std::span<const float> targets,
                                                      WeightsView weights) const = 0;

  // The constant base score every row's prediction starts from. The default
  // is the (weighted) mean of the targets summed in f64; it never fails.
  virtual float initial_prediction(std::span<const float> targets, WeightsView weights) const;

  // The same pairs written into a buffer the caller reuses across rounds.
  // The default runs compute_gradients; on failure `out` is left untouched.
  virtual void compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                                      WeightsView weights, std::vector<GradientPair>& out) const;

  // The scalar loss of a prediction vector; lower is better. The loop calls it
  // on the training set.
  virtual float loss(std::span<const float> predictions, std::span<const float> targets,
                     WeightsView weights) const = 0;

  // The loss of the validation set. Objectives whose loss depends on a row
  // layout (the ranking objectives' query groups) score the validation rows
  // with the validation layout; every other objective uses loss().
  virtual float validation_loss(std::span<const float> predictions, std::span<const float> targets,
                                WeightsView weights) const {
    return loss(predictions, targets, weights);
  }

  // The configuration name the trainer records in the model. Every built-in
  // objective overrides it; a custom objective keeps "custom".
  virtual std::string_view name() const { return "custom"; }
};

// Shared input checks, all failing with EngineError::ContractViolation.
namespace objective_checks {

// "predictions length {} does not match targets length {}", then
// "weights length {} does not match targets length {}".
void check_lengths(std::span<const float> predictions, std::span<const float> targets, WeightsView weights);

// "weights length {} does not match targets length {}".
void check_weights_length(std::span<const float> targets, WeightsView weights);

// The text of that check, for the callers that name the argument at fault.
std::string weights_length_mismatch(std::size_t weights_length, std::size_t targets_length);

// A sample weight must be finite and > 0 (positive subnormals pass).
inline bool weight_is_valid(float weight) { return weight > 0.0f && weight <= 3.40282347e38f; }

// Throws "sample weights must be finite and > 0".
[[noreturn]] void fail_invalid_weight();

inline void check_weight(float weight) {
  if (!weight_is_valid(weight)) fail_invalid_weight();
}

// "targets cannot be empty".
void check_targets_not_empty(std::span<const float> targets);

// A pair through the validated constructor, its CoreError wrapped as
// EngineError::Core.
GradientPair checked_pair(float gradient, float hessian);

}  // namespace objective_checks

// (sum of w x y, sum of w) in f32 in row order; without weights the target
// sum from -0.0 (an all negative-zero input keeps its sign) and the row
// count. Weights are checked (length, each finite and > 0).
std::pair<float, float> weighted_target_sum(std::span<const float> targets, WeightsView weights);

// The pairs of an objective whose hessian is the sample weight:
// (r(f, y) x w, w) per row, (r(f, y), 1) without weights. The lengths are
// checked first; then each weight and each pair is validated.
template <typename Residual>
std::vector<GradientPair> weight_hessian_pairs(std::span<const float> predictions, std::span<const float> targets,
                                               WeightsView weights, Residual residual) {
  objective_checks::check_lengths(predictions, targets, weights);
  const std::size_t n = targets.size();
  std::vector<GradientPair> pairs;
  pairs.reserve(n);
  if (weights) {
    const float* w = weights->data();
    for (std::size_t i = 0; i < n; ++i) {
      objective_checks::check_weight(w[i]);
      pairs.push_back(objective_checks::checked_pair(residual(predictions[i], targets[i]) * w[i], w[i]));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      pairs.push_back(objective_checks::checked_pair(residual(predictions[i], targets[i]), 1.0f));
    }
  }
  return pairs;
}

// The same pairs written into `out` without per-row validation, after the
// length check.
template <typename Residual>
void weight_hessian_pairs_into(std::span<const float> predictions, std::span<const float> targets,
                               WeightsView weights, std::vector<GradientPair>& out, Residual residual) {
  objective_checks::check_lengths(predictions, targets, weights);
  const std::size_t n = targets.size();
  // Every element is overwritten below; resizing a buffer that already holds
  // n pairs touches nothing.
  out.resize(n);
  GradientPair* dst = out.data();
  const float* f = predictions.data();
  const float* y = targets.data();
  const float* w = weights ? weights->data() : nullptr;
  // Each row's pair depends on that row alone: large inputs are written on
  // the pool in fixed chunks, with the same values.
  constexpr std::size_t kChunk = 32768;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  parallel_for(chunks, chunks >= 4 ? region_threads() : 1, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    if (w != nullptr) {
      for (std::size_t i = c * kChunk; i < end; ++i) dst[i] = GradientPair{residual(f[i], y[i]) * w[i], w[i]};
    } else {
      for (std::size_t i = c * kChunk; i < end; ++i) dst[i] = GradientPair{residual(f[i], y[i]), 1.0f};
    }
  });
}

}  // namespace quorlane
