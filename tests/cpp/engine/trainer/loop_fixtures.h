// Data and objectives for the boosting-loop tests: a small regression
// problem with raw values equal to the bins, a squared-error objective that
// records the predictions it scores and can replace its losses by scripted
// values, and a scripted per-round metric.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend_cpu/cpu_backend.h"
#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "engine/objectives/pointwise.h"
#include "engine/trainer/metric_callback.h"
#include "engine/trainer/trainer.h"
#include "engine/tree_apply.h"

namespace quorlane::testing {

inline std::uint64_t fixture_hash(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A dataset, its binned matrix (8-bit, max_bin 15) and a target that is a
// sum of step functions of the first features plus hashed noise.
struct LoopData {
  TrainingDataset dataset;
  BinnedMatrix binned;
};

// A single-output fit of `data`, judged on `validation` when given, from
// `warm_start` when given, with `metric` when given.
inline SingleOutputFitRequest fit_request(const LoopData& data, const CpuBackend& backend,
                                          const ObjectiveOps& objective, const IterationControls& controls,
                                          const LoopData* validation = nullptr,
                                          std::optional<WarmStartState> warm_start = std::nullopt,
                                          const PerRoundMetricCallback* metric = nullptr) {
  return SingleOutputFitRequest{.dataset = data.dataset,
                                .binned = data.binned,
                                .backend = backend,
                                .objective = objective,
                                .controls = controls,
                                .validation = validation ? &validation->dataset : nullptr,
                                .validation_binned = validation ? &validation->binned : nullptr,
                                .warm_start = std::move(warm_start),
                                .metric = metric};
}

inline LoopData regression_data(std::size_t rows, std::size_t features, std::uint64_t salt = 1) {
  std::vector<std::uint8_t> bins(rows * features);
  std::vector<float> raw(rows * features);
  std::vector<float> targets(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    float target = 0.0f;
    for (std::size_t f = 0; f < features; ++f) {
      const auto bin = static_cast<std::uint8_t>(fixture_hash(salt * 1000003 + r * 131 + f) % 16);
      bins[r * features + f] = bin;
      raw[r * features + f] = static_cast<float>(bin);
      if (f < 3) target += (bin > 7 ? 1.0f : -1.0f) * static_cast<float>(f + 1);
    }
    const float noise = static_cast<float>(fixture_hash(salt * 7 + r) % 1000) / 1000.0f - 0.5f;
    targets[r] = target + 0.3f * noise;
  }
  LoopData data;
  data.dataset.matrix = DatasetMatrix::create(rows, features, std::move(raw));
  data.dataset.targets = std::move(targets);
  data.binned = BinnedMatrix::create(rows, features, 15, std::move(bins));
  return data;
}

// Class labels 0 .. K-1 driven by the first two features.
inline LoopData multiclass_data(std::size_t rows, std::size_t features, std::size_t classes, std::uint64_t salt = 3) {
  LoopData data = regression_data(rows, features, salt);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint16_t a = data.binned.bin(r, 0);
    const std::uint16_t b = data.binned.bin(r, 1);
    const bool flip = fixture_hash(salt + r) % 10 == 0;
    data.dataset.targets[r] = static_cast<float>(((a / 6) + (b > 9 ? 1 : 0) + (flip ? 1 : 0)) % classes);
  }
  return data;
}

inline TrainParams loop_params() {
  TrainParams p;
  p.learning_rate = 0.3f;
  p.max_depth = 3;
  p.min_data_in_leaf = 5;
  p.seed = 7;
  return p;
}

inline IterationControls loop_controls(std::size_t rounds) {
  IterationControls c = IterationControls::create(rounds, 5, 0, 0.0f, 0.0f, 1000000.0f, 0.0f);
  return c;
}

// Squared error that records every training-length prediction vector it
// scores, and optionally replaces its training and validation losses by
// scripted values (taken in call order; the real loss once a script is used
// up). Reports itself as a custom objective.
class RecordingObjective final : public ObjectiveOps {
 public:
  std::size_t training_rows = 0;
  mutable std::vector<float> last_training_predictions;
  mutable std::deque<float> scripted_training;
  mutable std::deque<float> scripted_validation;
  // Gradient calls (1-based, the fit contract's call included) that return a
  // NaN gradient for row 0.
  std::optional<std::size_t> nan_gradient_call;
  mutable std::size_t gradient_calls = 0;
  // The name the model records; "squared_error" also gives the loop that
  // objective's rules (leaf refinement after training).
  std::string reported_name = "custom";

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override {
    ++gradient_calls;
    std::vector<GradientPair> pairs = inner_.compute_gradients(predictions, targets, weights);
    if (nan_gradient_call && gradient_calls == *nan_gradient_call && !pairs.empty()) {
      pairs[0].gradient = std::numeric_limits<float>::quiet_NaN();
    }
    return pairs;
  }
  float loss(std::span<const float> predictions, std::span<const float> targets, WeightsView weights) const override {
    if (predictions.size() == training_rows) {
      last_training_predictions.assign(predictions.begin(), predictions.end());
    }
    const float real = inner_.loss(predictions, targets, weights);
    if (scripted_training.empty()) return real;
    const float value = scripted_training.front();
    scripted_training.pop_front();
    return value;
  }
  float validation_loss(std::span<const float> predictions, std::span<const float> targets,
                        WeightsView weights) const override {
    const float real = inner_.loss(predictions, targets, weights);
    if (scripted_validation.empty()) return real;
    const float value = scripted_validation.front();
    scripted_validation.pop_front();
    return value;
  }
  float initial_prediction(std::span<const float> targets, WeightsView weights) const override {
    return inner_.initial_prediction(targets, weights);
  }
  std::string_view name() const override { return reported_name; }

 private:
  SquaredErrorObjective inner_;
};

// Returns scripted values in call order (then repeats the last one).
class ScriptedMetric final : public PerRoundMetricCallback {
 public:
  ScriptedMetric(std::vector<float> values, bool higher_is_better)
      : values_(std::move(values)), higher_(higher_is_better) {}

  float evaluate(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>) const override {
    const std::size_t i = std::min(calls_, values_.size() - 1);
    ++calls_;
    return values_[i];
  }
  bool higher_is_better() const override { return higher_; }
  std::string_view metric_name() const override { return "scripted"; }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<float> values_;
  bool higher_;
  mutable std::size_t calls_ = 0;
};

// base + every tree of the model walked over the binned rows.
inline std::vector<float> model_predictions(const TrainedModel& model, const BinnedMatrix& binned,
                                            const TrainingDataset& dataset) {
  std::vector<float> out(binned.row_count, model.base_score);
  apply_tree_to_binned_predictions(out, binned, model.stumps,
                                   RawFeatureView{dataset.matrix.values, dataset.matrix.feature_count});
  return out;
}

}  // namespace quorlane::testing
