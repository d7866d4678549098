// The four read-only result classes of a training call and the small steps
// that fill them.
//
// Instances are made only by native code, which moves a finished record into
// a new object; Python cannot construct them. Every getter builds a new
// Python value from the stored record (a new bytes, list, dict or instance),
// so changing a returned value changes nothing stored.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binning/binning_strategy.h"
#include "binning/categorical_specs.h"
#include "engine/trainer/diagnostics.h"
#include "model/tree.h"
#include "python/binding/native_class.h"

namespace quorlane::module {

// One completed boosting round, field for field the engine's IterationDiagnostics.
struct NativeIterationDiagnostics {
  float gradient_l2_norm = 0.0f;
  float gradient_variance = 0.0f;
  float hessian_l2_norm = 0.0f;
  std::optional<float> original_gradient_l2_norm;
  std::optional<float> projected_gradient_l2_norm;
  std::optional<float> neutralization_effectiveness;
  std::size_t n_active_rows = 0;
  std::size_t n_active_features = 0;
};

struct NativeTrainingSummary {
  std::size_t rounds_requested = 0;
  std::size_t rounds_completed = 0;
  std::optional<std::size_t> best_validation_round;  // 0-based
  std::optional<float> best_validation_loss;
  std::vector<float> train_rmse;
  std::vector<float> validation_rmse;
  std::vector<float> train_loss;
  std::vector<float> validation_loss;
  std::string objective;
  std::string stop_reason;
  double bridge_prepare_seconds = 0.0;
  double native_train_seconds = 0.0;
  std::vector<float> custom_metric_values;
  std::optional<std::string> custom_metric_name;
  std::vector<NativeIterationDiagnostics> diagnostics_per_round;
};

// The continuous-binning metadata of the training rows.
struct NativeContinuousBinningMetadata {
  bool uses_continuous_binning = false;
  std::optional<std::vector<float>> feature_mins;
  std::optional<std::vector<float>> feature_maxs;
  std::optional<std::vector<std::vector<float>>> feature_sorted_values;
  std::optional<std::vector<std::vector<float>>> feature_quantile_cuts;
  std::optional<std::vector<bool>> feature_linear_rank_flags;
};

// feature index -> (category string -> id) of natively split features.
using NativeCategoryMappings = std::map<std::size_t, std::map<std::string, std::uint32_t>>;

struct NativeTrainingResult {
  std::vector<std::uint8_t> artifact_bytes;
  NativeTrainingSummary summary;
  NativeContinuousBinningMetadata continuous_binning_metadata;
  NativeCategoryMappings native_cat_mappings;
};

py::ClassDef<NativeIterationDiagnostics>& iteration_diagnostics_class();
py::ClassDef<NativeTrainingSummary>& training_summary_class();
py::ClassDef<NativeContinuousBinningMetadata>& continuous_binning_metadata_class();
py::ClassDef<NativeTrainingResult>& training_result_class();

PyTypeObject* iteration_diagnostics_type();
PyTypeObject* training_summary_type();
PyTypeObject* continuous_binning_metadata_type();
PyTypeObject* training_result_type();

// A field-for-field copy of the internal metadata.
NativeContinuousBinningMetadata native_binning_metadata(const ContinuousBinningMetadataInternal& metadata);

// The validation target-encoding specs: for each routed spec, the
// validation strings of the first spec of `all_specs` with its feature index,
// with the routed spec's settings. `validation_values[k]` belongs to
// `all_specs[k]` (the caller has checked the counts agree).
std::vector<CategoricalTargetEncodingSpec> validation_target_encoding_specs(
    std::span<const CategoricalTargetEncodingSpec> routed_specs, std::span<const CategoricalTargetEncodingSpec> all_specs,
    std::span<const std::vector<std::string>> validation_values);

// Every stump's weight, in stump order, when some weight differs from 1 by
// more than the f32 epsilon (a NaN weight does not count); else absent.
std::optional<std::vector<float>> warm_start_tree_weights(std::span<const TrainedStump> stumps);

std::vector<NativeIterationDiagnostics> native_diagnostics(std::span<const IterationDiagnostics> rounds);

}  // namespace quorlane::module
