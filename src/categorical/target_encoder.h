// Target encoding of one categorical feature.
//
// Each category (an exact byte string) is replaced by the smoothed mean of the
// training targets of its rows. Statistics are kept in f64; only the stored
// means, encoded values and the prior are narrowed to f32. In time-aware mode
// the training column is encoded so that a row sees only the targets of rows
// with strictly earlier time stamps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "categorical/error.h"
#include "core/training_parameters.h"

namespace quorlane {

struct TargetEncoderConfig {
  // The defaults of the training functions' categorical_* parameters.
  double smoothing = parameter_defaults::categorical_smoothing;  // finite and >= 0 (-0.0 counts as 0)
  std::uint32_t min_samples_leaf = parameter_defaults::categorical_min_samples_leaf;  // > 0
  bool time_aware = parameter_defaults::categorical_time_aware;
};

struct CategoryTargetStats {
  std::string category;
  std::uint32_t count = 0;  // rows of the category
  float mean = 0.0f;        // the category's target mean
  float encoded = 0.0f;     // the value rows of this category receive
};

struct TargetEncoderState {
  // Ascending by category in byte order (a prefix sorts first).
  std::vector<CategoryTargetStats> stats;
  TargetEncoderConfig config;
  float prior = 0.0f;  // mean of all training targets
};

// The encoded value of a category with target sum `sum` over `count` rows
// against `prior`, in f64, narrowed to f32.
float target_encoded_value(const TargetEncoderConfig& config, double sum, std::uint32_t count, double prior);

// Fits the per-category statistics. Throws CategoricalError::InvalidInput.
TargetEncoderState fit_target_encoder(const TargetEncoderConfig& config, std::span<const std::string> categories,
                                      std::span<const float> targets,
                                      std::optional<std::span<const std::int64_t>> time_index);

// One value per row: the category's encoded value, or the prior for a
// category the state has never seen.
std::vector<float> transform_target_encoder(const TargetEncoderState& state, std::span<const std::string> categories);

// Fits the state and encodes the training column (time-ordered when the
// config is time-aware; the returned state is the full-data one either way).
std::pair<TargetEncoderState, std::vector<float>> fit_transform_target_encoder(
    const TargetEncoderConfig& config, std::span<const std::string> categories, std::span<const float> targets,
    std::optional<std::span<const std::int64_t>> time_index);

}  // namespace quorlane
