// What a training call returns: the artifact bytes, the summary of the fit,
// the continuous-binning metadata of the training rows and the ids of the
// natively split categorical features. Plain records; the Python module
// shows each one as a read-only class of the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorlane {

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

}  // namespace quorlane
