// Everything one training call hands the training driver, and the caller's
// own code that the call runs: its objective, its per-round metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binning/binning_strategy.h"
#include "binning/categorical_specs.h"
#include "core/dataset.h"
#include "core/train_params.h"
#include "engine/objectives/objective.h"
#include "engine/trainer/metric_callback.h"
#include "engine/trainer/policy.h"

namespace quorlane {

// Makes the caller's per-round metric when the fit is about to start; making
// it may run the caller's code (a probe call), which may fail.
using MetricFactory = std::function<std::unique_ptr<PerRoundMetricCallback>()>;

// Spans are borrowed for the call; the rest is moved in.
struct TrainingDriverInputs {
  std::span<const float> values;  // row-major, row_count x feature_count
  std::size_t row_count = 0;
  std::size_t feature_count = 0;
  std::span<const float> targets;
  std::optional<std::vector<float>> sample_weights;
  std::optional<std::vector<std::uint32_t>> group_id;
  std::optional<FactorExposureMatrix> factor_exposures;
  std::optional<std::span<const float>> validation_values;
  std::optional<std::size_t> validation_row_count;
  std::optional<std::span<const float>> validation_targets;
  std::optional<std::vector<float>> validation_sample_weights;
  std::optional<std::vector<std::uint32_t>> validation_group_id;
  TrainParams params;
  std::size_t rounds = 0;  // checked >= 1 and capped by the caller
  std::optional<std::vector<std::int64_t>> time_index;
  std::optional<std::vector<std::int64_t>> validation_time_index;
  std::vector<CategoricalTargetEncodingSpec> categorical_specs;  // ascending feature index
  // One list of validation strings per categorical column, in their order; empty without
  // validation categories.
  std::vector<std::vector<std::string>> validation_categorical_values;
  TrainingPolicy training_policy = TrainingPolicy::Auto;
  bool store_node_stats = false;
  ContinuousBinningStrategy continuous_binning_strategy = ContinuousBinningStrategy::Linear;
  std::size_t continuous_binning_max_bins = 255;
  std::string_view objective;
  std::optional<std::span<const std::uint8_t>> init_artifact_bytes;
  std::optional<std::size_t> num_classes;
  // The objective "custom" (the caller's gradients and loss); absent when the
  // caller gave no objective function.
  std::shared_ptr<const ObjectiveOps> custom_objective;
  MetricFactory custom_metric;  // empty without a metric
  std::size_t max_cat_threshold = 0;  // largest category count split natively; 0 = never
};

}  // namespace quorlane
