// Soft-max cross-entropy over K classes ("multiclass_softmax"). Not an
// ObjectiveOps: the multiclass loop keeps one raw-score vector per class and
// asks for the gradients of one class at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/gradient.h"
#include "engine/objectives/objective.h"

namespace quorlane {

class MultiClassSoftmaxObjective {
 public:
  static constexpr std::string_view kName = "multiclass_softmax";

  // Fewer than 2 classes: EngineError::InvalidConfig.
  static MultiClassSoftmaxObjective create(std::size_t num_classes);

  std::size_t num_classes() const { return num_classes_; }

  // K zeros: the base score of every class.
  std::vector<float> initial_predictions() const { return std::vector<float>(num_classes_, 0.0f); }

  // Replaces `out` with one pair per row for class `class_index`:
  // ((p - [y == k]) x w, max((1 - p) x p x w, 1e-7)). The targets hold class
  // indices (truncated toward zero, saturating). On a length error `out` is
  // left as it was.
  void compute_gradients_for_class(std::span<const std::vector<float>> class_predictions,
                                   std::span<const float> targets, WeightsView weights, std::size_t class_index,
                                   std::vector<GradientPair>& out) const;

  // Fills out[k] for every class k exactly as compute_gradients_for_class(...,
  // k, out[k]) would, bit for bit, from one soft-max per row: K exponentials
  // per row instead of K x K over K calls. `out` must hold K buffers. On a
  // length error no buffer is changed. Large inputs run in fixed row chunks
  // on the worker pool; the result does not depend on the thread count.
  void compute_gradients_for_all_classes(std::span<const std::vector<float>> class_predictions,
                                         std::span<const float> targets, WeightsView weights,
                                         std::span<std::vector<GradientPair>> out) const;

  // Weighted mean soft-max cross-entropy, in f64; 0 when the weight sum is
  // not above 0. Row terms may be computed on several threads; they are summed
  // in row order.
  float loss(std::span<const std::vector<float>> class_predictions, std::span<const float> targets,
             WeightsView weights) const;

 private:
  explicit MultiClassSoftmaxObjective(std::size_t num_classes) : num_classes_(num_classes) {}
  // Shared checks: the number of class vectors, each at least as long as the
  // first, targets and weights of the first vector's length. Returns n.
  std::size_t check_inputs(std::span<const std::vector<float>> class_predictions, std::span<const float> targets,
                           WeightsView weights) const;

  std::size_t num_classes_;
};

}  // namespace quorlane
