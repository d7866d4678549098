// Dense training data into the native data model: checks, pre-binned
// detection, continuous-binning metadata and the binned matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binning/binning_strategy.h"
#include "core/binned_matrix.h"
#include "core/dataset.h"

namespace quorlane {

// The bins, the dataset and the metadata of one binned training or
// validation set.
struct PreparedTrainingMatrices {
  BinnedMatrix binned;
  // matrix: the bin numbers as f32 when raw values were kept, else shape only;
  // factor_exposures absent (the training driver attaches them).
  TrainingDataset dataset;
  ContinuousBinningMetadataInternal continuous_binning_metadata;
};

// The message of a targets list whose length is not the row count: "rows
// length {} does not match targets length {}" (both preparations check it).
std::string targets_length_mismatch(std::uint64_t row_count, std::size_t targets_length);

// Input whose every value is >= 0 and within 1e-6 of an integer below the
// layout's missing bin is taken as already binned (no metadata); a NaN or any
// other value makes the whole matrix continuous: the strategy's metadata is
// derived and every value binned on the worker pool. max_bins <= 255 gives
// 8-bit bins (missing 255), above that 16-bit bins (missing max_bins - 1).
// The optional vectors are moved into the dataset unchecked. Throws
// EngineError.
PreparedTrainingMatrices prepare_training_matrices_from_dense_values(
    std::span<const float> values, std::uint64_t row_count, std::uint64_t feature_count,
    std::span<const float> targets, std::optional<std::vector<std::int64_t>> time_index,
    std::optional<std::vector<float>> sample_weights, std::optional<std::vector<std::uint32_t>> group_id,
    ContinuousBinningStrategy strategy, std::uint64_t max_bins, bool keep_raw_values);

// Validation rows binned with the training strategy, metadata and layout (no
// pre-binned detection of their own). Throws EngineError.
PreparedTrainingMatrices prepare_validation_matrices_from_dense_values(
    std::span<const float> values, std::uint64_t row_count, std::uint64_t feature_count,
    std::span<const float> targets, std::optional<std::vector<std::int64_t>> time_index,
    std::optional<std::vector<float>> sample_weights, std::optional<std::vector<std::uint32_t>> group_id,
    ContinuousBinningStrategy strategy, const ContinuousBinningMetadataInternal& training_metadata,
    bool keep_raw_values, std::uint64_t max_bins);

}  // namespace quorlane
