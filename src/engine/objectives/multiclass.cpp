#include "engine/objectives/multiclass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {

namespace {

// The largest of row i's class scores scores[0][i] .. scores[classes - 1][i];
// a NaN score never compares greater.
template <typename ClassScores>
inline float row_maximum(const ClassScores& scores, std::size_t classes, std::size_t i) {
  float maximum = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < classes; ++k) {
    const float s = scores[k][i];
    maximum = s > maximum ? s : maximum;
  }
  return maximum;
}

// Rows per parallel task of the all-class gradients and of the loss: small
// enough that a few tens of thousands of rows still occupy the whole pool,
// since these passes run between the rounds' tree growths, with no other work
// beside them.
constexpr std::size_t kRowChunk = 4096;

}  // namespace

MultiClassSoftmaxObjective MultiClassSoftmaxObjective::create(std::size_t num_classes) {
  if (num_classes < 2) {
    throw EngineError::invalid_config("multiclass_softmax requires at least 2 classes, got " +
                                      std::to_string(num_classes));
  }
  return MultiClassSoftmaxObjective(num_classes);
}

std::size_t MultiClassSoftmaxObjective::check_inputs(std::span<const std::vector<float>> class_predictions,
                                                     std::span<const float> targets, WeightsView weights) const {
  if (class_predictions.size() != num_classes_) {
    throw EngineError::contract_violation("expected " + std::to_string(num_classes_) +
                                          " class prediction arrays, got " + std::to_string(class_predictions.size()));
  }
  const std::size_t n = class_predictions.front().size();
  if (targets.size() != n) {
    throw EngineError::contract_violation("targets length " + std::to_string(targets.size()) +
                                          " does not match predictions length " + std::to_string(n));
  }
  if (weights && weights->size() != n) {
    throw EngineError::contract_violation("sample_weights length " + std::to_string(weights->size()) +
                                          " does not match predictions length " + std::to_string(n));
  }
  // Every row reads all K scores.
  for (std::size_t k = 1; k < num_classes_; ++k) {
    if (class_predictions[k].size() < n) {
      throw EngineError::contract_violation("class " + std::to_string(k) + " predictions length " +
                                            std::to_string(class_predictions[k].size()) +
                                            " does not match predictions length " + std::to_string(n));
    }
  }
  return n;
}

void MultiClassSoftmaxObjective::compute_gradients_for_class(std::span<const std::vector<float>> class_predictions,
                                                             std::span<const float> targets, WeightsView weights,
                                                             std::size_t class_index,
                                                             std::vector<GradientPair>& out) const {
  const std::size_t n = check_inputs(class_predictions, targets, weights);
  if (class_index >= num_classes_) {
    throw EngineError::contract_violation("class index " + std::to_string(class_index) + " is out of range for " +
                                          std::to_string(num_classes_) + " classes");
  }
  out.resize(n);
  if (n == 0) return;
  const std::size_t classes = num_classes_;
  // Row-major gather of the K class pointers keeps the inner loops short.
  std::vector<const float*> scores(classes);
  for (std::size_t k = 0; k < classes; ++k) scores[k] = class_predictions[k].data();
  std::vector<float> exponentials(classes);
  GradientPair* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float maximum = row_maximum(scores, classes, i);
    float denominator = 0.0f;
    for (std::size_t k = 0; k < classes; ++k) {
      exponentials[k] = std::exp(scores[k][i] - maximum);
      denominator += exponentials[k];
    }
    // exp(own score - maximum) is one of the summed terms; reuse it.
    const float p = exponentials[class_index] / denominator;
    const float indicator = saturating_cast<std::size_t>(targets[i]) == class_index ? 1.0f : 0.0f;
    const float w = weights ? (*weights)[i] : 1.0f;
    dst[i] = GradientPair{(p - indicator) * w, max_ignoring_nan((1.0f - p) * p * w, 1e-7f)};
  }
}

void MultiClassSoftmaxObjective::compute_gradients_for_all_classes(
    std::span<const std::vector<float>> class_predictions, std::span<const float> targets, WeightsView weights,
    std::span<std::vector<GradientPair>> out) const {
  const std::size_t n = check_inputs(class_predictions, targets, weights);
  if (out.size() != num_classes_) {
    throw EngineError::contract_violation("expected " + std::to_string(num_classes_) + " gradient buffers, got " +
                                          std::to_string(out.size()));
  }
  for (auto& buffer : out) buffer.resize(n);
  if (n == 0) return;
  const std::size_t classes = num_classes_;
  // Rows are independent, so fixed chunks may run on any threads. Within a
  // chunk rows go in blocks, each pass over a block running class by class
  // over contiguous scores, so every loop but the exponential's vectorises.
  // Per row the arithmetic is the per-class operation's, in the same order:
  // maximum in class order, denominator summed in class order from 0, then p
  // and the pair.
  constexpr std::size_t kBlock = 512;
  const std::size_t chunks = (n + kRowChunk - 1) / kRowChunk;
  parallel_for(chunks, region_threads(), [&](std::size_t chunk) {
    std::vector<float> exponentials(classes * kBlock);
    std::vector<float> maxima(kBlock);
    std::vector<float> denominators(kBlock);
    std::vector<float> row_weights(kBlock);
    std::vector<std::size_t> row_classes(kBlock);
    const std::size_t end = std::min(n, (chunk + 1) * kRowChunk);
    for (std::size_t start = chunk * kRowChunk; start < end; start += kBlock) {
      const std::size_t count = std::min(kBlock, end - start);
      std::fill_n(maxima.begin(), count, -std::numeric_limits<float>::infinity());
      for (std::size_t k = 0; k < classes; ++k) {
        const float* scores = class_predictions[k].data() + start;
        for (std::size_t j = 0; j < count; ++j) maxima[j] = scores[j] > maxima[j] ? scores[j] : maxima[j];
      }
      std::fill_n(denominators.begin(), count, 0.0f);
      for (std::size_t k = 0; k < classes; ++k) {
        const float* scores = class_predictions[k].data() + start;
        float* e = exponentials.data() + k * kBlock;
        for (std::size_t j = 0; j < count; ++j) {
          e[j] = std::exp(scores[j] - maxima[j]);
          denominators[j] += e[j];
        }
      }
      for (std::size_t j = 0; j < count; ++j) {
        row_classes[j] = saturating_cast<std::size_t>(targets[start + j]);
        row_weights[j] = weights ? (*weights)[start + j] : 1.0f;
      }
      for (std::size_t k = 0; k < classes; ++k) {
        const float* e = exponentials.data() + k * kBlock;
        GradientPair* dst = out[k].data() + start;
        for (std::size_t j = 0; j < count; ++j) {
          const float p = e[j] / denominators[j];
          const float indicator = row_classes[j] == k ? 1.0f : 0.0f;
          const float w = row_weights[j];
          dst[j] = GradientPair{(p - indicator) * w, max_ignoring_nan((1.0f - p) * p * w, 1e-7f)};
        }
      }
    }
  });
}

float MultiClassSoftmaxObjective::loss(std::span<const std::vector<float>> class_predictions,
                                       std::span<const float> targets, WeightsView weights) const {
  const std::size_t n = check_inputs(class_predictions, targets, weights);
  if (n == 0) return 0.0f;
  const std::size_t classes = num_classes_;
  // Each row's weighted term is computed on any thread into its own slot; the
  // sums then run over the rows in order, so the result does not depend on
  // the thread count. The first row with a bad class index (lowest chunk,
  // then row order) is the one reported.
  std::vector<double> terms(n);
  const std::size_t chunks = (n + kRowChunk - 1) / kRowChunk;
  parallel_for(chunks, region_threads(), [&](std::size_t chunk) {
    const std::size_t end = std::min(n, (chunk + 1) * kRowChunk);
    for (std::size_t i = chunk * kRowChunk; i < end; ++i) {
      const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
      const float maximum = row_maximum(class_predictions, classes, i);
      double exp_sum = 0.0;
      for (std::size_t k = 0; k < classes; ++k) {
        exp_sum += std::exp(static_cast<double>(class_predictions[k][i] - maximum));
      }
      const double log_sum_exp = std::log(exp_sum);
      const std::size_t target_class = saturating_cast<std::size_t>(targets[i]);
      if (target_class >= classes) {
        throw EngineError::contract_violation("target class index " + std::to_string(target_class) +
                                              " is out of range for " + std::to_string(classes) + " classes");
      }
      const double target_margin = static_cast<double>(class_predictions[target_class][i] - maximum);
      terms[i] = (log_sum_exp - target_margin) * w;
    }
  });
  double loss_sum = 0.0;
  double weight_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    loss_sum += terms[i];
    weight_sum += weights ? static_cast<double>((*weights)[i]) : 1.0;
  }
  return weight_sum > 0.0 ? static_cast<float>(loss_sum / weight_sum) : 0.0f;
}

}  // namespace quorlane
