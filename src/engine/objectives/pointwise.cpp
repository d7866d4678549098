#include "engine/objectives/pointwise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "core/numeric.h"
#include "core/parallel.h"
#include "core/thread_scratch.h"
#include "model/error.h"

namespace quorlane {

namespace {

using objective_checks::check_lengths;
using objective_checks::checked_pair;

constexpr float kHessianFloor = 1e-7f;
// The largest f32 below 1 (the f32 nearest to 0.9999999).
constexpr float kProbabilityCeiling = 0.99999988f;

[[noreturn]] void fail_weight_sum() {
  throw EngineError::contract_violation("sample weight sum must be greater than 0");
}

// The binary cross-entropy pair of one row, p = sigmoid(f): ((p - y) x w,
// max((1 - p) x p, 1e-7) x w). The floor applies before the weight; fmax
// turns a NaN (1 - p) x p into the floor.
inline GradientPair binary_crossentropy_row(float f, float y, float w) {
  const float p = sigmoid_f32(f);
  const float h0 = (1.0f - p) * p;
  return GradientPair{(p - y) * w, max_ignoring_nan(h0, kHessianFloor) * w};
}

}  // namespace

// ---- squared error ----

std::vector<GradientPair> SquaredErrorObjective::compute_gradients(std::span<const float> predictions,
                                                                   std::span<const float> targets,
                                                                   WeightsView weights) const {
  return weight_hessian_pairs(predictions, targets, weights, [](float f, float y) { return f - y; });
}

float SquaredErrorObjective::initial_prediction(std::span<const float> targets, WeightsView weights) const {
  objective_checks::check_targets_not_empty(targets);
  // Without weights the sum is the row count, above 0 for a non-empty input.
  const auto [weighted_sum, weight_sum] = weighted_target_sum(targets, weights);
  if (!(weight_sum > 0.0f)) fail_weight_sum();
  return weighted_sum / weight_sum;
}

void SquaredErrorObjective::compute_gradients_into(std::span<const float> predictions,
                                                   std::span<const float> targets, WeightsView weights,
                                                   std::vector<GradientPair>& out) const {
  weight_hessian_pairs_into(predictions, targets, weights, out, [](float f, float y) { return f - y; });
}

float SquaredErrorObjective::loss(std::span<const float> predictions, std::span<const float> targets,
                                  WeightsView weights) const {
  return squared_error_loss(predictions, targets, weights);
}

float squared_error_loss(std::span<const float> predictions, std::span<const float> targets, WeightsView weights) {
  check_lengths(predictions, targets, weights);
  const std::size_t n = targets.size();
  if (n == 0) return 0.0f;
  const float* f = predictions.data();
  const float* y = targets.data();
  float sum = 0.0f;
  if (weights) {
    const float* w = weights->data();
    for (std::size_t i = 0; i < n; ++i) {
      const float d = f[i] - y[i];
      sum += d * d * w[i];
    }
  } else {
    // Four independent lanes (row i into lane i mod 4) let the compiler keep
    // the additions in flight; the fixed lane combination fixes the result.
    float lane0 = 0.0f, lane1 = 0.0f, lane2 = 0.0f, lane3 = 0.0f;
    const std::size_t blocks = n / 4;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t i = 4 * b;
      const float d0 = f[i] - y[i];
      const float d1 = f[i + 1] - y[i + 1];
      const float d2 = f[i + 2] - y[i + 2];
      const float d3 = f[i + 3] - y[i + 3];
      lane0 += d0 * d0;
      lane1 += d1 * d1;
      lane2 += d2 * d2;
      lane3 += d3 * d3;
    }
    sum = ((lane0 + lane1) + lane2) + lane3;
    for (std::size_t i = 4 * blocks; i < n; ++i) {
      const float d = f[i] - y[i];
      sum += d * d;
    }
  }
  return sum / static_cast<float>(n);
}

// ---- binary cross-entropy ----

std::vector<GradientPair> BinaryCrossEntropyObjective::compute_gradients(std::span<const float> predictions,
                                                                         std::span<const float> targets,
                                                                         WeightsView weights) const {
  check_lengths(predictions, targets, weights);
  const std::size_t n = targets.size();
  std::vector<GradientPair> pairs;
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const GradientPair row = binary_crossentropy_row(predictions[i], targets[i], weights ? (*weights)[i] : 1.0f);
    pairs.push_back(checked_pair(row.gradient, row.hessian));
  }
  return pairs;
}

float BinaryCrossEntropyObjective::initial_prediction(std::span<const float> targets, WeightsView weights) const {
  objective_checks::check_targets_not_empty(targets);
  const auto [positive, count] = weighted_target_sum(targets, weights);
  if (!(count > 0.0f)) fail_weight_sum();
  float mean = positive / count;
  // Plain comparisons keep a NaN mean NaN.
  if (mean < kHessianFloor) mean = kHessianFloor;
  if (mean > kProbabilityCeiling) mean = kProbabilityCeiling;
  return std::log(mean / (1.0f - mean));
}

void BinaryCrossEntropyObjective::compute_gradients_into(std::span<const float> predictions,
                                                         std::span<const float> targets, WeightsView weights,
                                                         std::vector<GradientPair>& out) const {
  check_lengths(predictions, targets, weights);
  const std::size_t n = targets.size();
  out.resize(n);
  GradientPair* dst = out.data();
  const float* f = predictions.data();
  const float* y = targets.data();
  const float* w = weights ? weights->data() : nullptr;
  // Each row's pair depends on that row alone (an exp and a log per row), so
  // large inputs go to the pool in fixed chunks with the same values.
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  parallel_for(chunks, chunks >= 4 ? region_threads() : 1, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) dst[i] = binary_crossentropy_row(f[i], y[i], w ? w[i] : 1.0f);
  });
}

float BinaryCrossEntropyObjective::loss(std::span<const float> predictions, std::span<const float> targets,
                                        WeightsView weights) const {
  return binary_crossentropy_loss(predictions, targets, weights);
}

float binary_crossentropy_loss(std::span<const float> predictions, std::span<const float> targets,
                               WeightsView weights) {
  check_lengths(predictions, targets, weights);
  const std::size_t n = targets.size();
  if (n == 0) return 0.0f;
  const auto term = [&](std::size_t i) {
    const float z = predictions[i];
    const float y = targets[i];
    const float a = max_ignoring_nan(z, 0.0f) - y * z;
    const float b = std::log(1.0f + std::exp(-std::fabs(z)));
    float t = a + b;
    if (weights) t *= (*weights)[i];
    return t;
  };
  // The terms (an exp and a log each) of large inputs are computed on the
  // pool in fixed chunks into a reused buffer, while one task adds the
  // finished chunks one term at a time in row order: the sum runs beside the
  // terms instead of after them. That task computes a chunk nobody has taken
  // yet rather than wait for it, so it never waits for a chunk that no thread
  // runs (when the pool is busy the tasks run one after the other).
  constexpr std::size_t kChunk = 16384;
  const std::size_t threads = region_threads();
  float sum = 0.0f;
  if (n >= 4 * kChunk && threads >= 2) {
    struct LossTerms {
      std::vector<float> values;  // the calling thread's
    };
    std::vector<float>& scratch = thread_scratch<LossTerms>().values;
    scratch.resize(n);
    float* const terms = scratch.data();
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::atomic<bool>> ready(chunks);
    std::atomic<std::size_t> next{0};
    auto compute = [&](std::size_t c) {
      const std::size_t end = std::min(n, (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) terms[i] = term(i);
      ready[c].store(true, std::memory_order_release);
    };
    parallel_for_dynamic(threads, threads, [&](std::size_t task) {
      if (task != 0) {
        for (std::size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) compute(c);
        return;
      }
      for (std::size_t c = 0; c < chunks; ++c) {
        while (!ready[c].load(std::memory_order_acquire)) {
          const std::size_t mine = next.fetch_add(1);
          if (mine < chunks) {
            compute(mine);
          } else {
            std::this_thread::yield();  // chunk c is on another thread
          }
        }
        const std::size_t end = std::min(n, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i) sum += terms[i];
      }
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) sum += term(i);
  }
  return sum / static_cast<float>(n);
}

}  // namespace quorlane
