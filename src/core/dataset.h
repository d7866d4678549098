// Raw feature matrices, per-row factor exposures and the training dataset.
//
// Constructors and validators throw CoreError::validation with the message of
// the first failed check; checks run in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane {

// An owned row-major matrix: row r, feature f at r * feature_count + f.
// `values` may be empty, in which case the matrix carries only its shape.
struct DatasetMatrix {
  std::vector<float> values;
  std::size_t row_count = 0;
  std::size_t feature_count = 0;

  // Takes the values; throws the first failed check of validate_dataset_matrix.
  static DatasetMatrix create(std::size_t row_count, std::size_t feature_count, std::vector<float> values);
  // A matrix with empty values (shape only).
  static DatasetMatrix new_metadata_only(std::size_t row_count, std::size_t feature_count);

  bool has_values() const noexcept { return !values.empty(); }
};

void validate_dataset_matrix(const DatasetMatrix& matrix);

// The message of a values length that does not match the shape: "matrix
// values length {} does not match row_count * feature_count {}", with the
// exact product also when it overflows size_t.
std::string matrix_length_mismatch(std::size_t length, std::size_t row_count, std::size_t feature_count);

// A borrowed row-major matrix; its values always hold exactly
// row_count * feature_count elements.
struct DenseMatrixView {
  std::span<const float> values;
  std::size_t row_count = 0;
  std::size_t feature_count = 0;

  static DenseMatrixView create(std::size_t row_count, std::size_t feature_count, std::span<const float> values);

  // The feature_count values of one row; throws for row >= row_count.
  std::span<const float> row(std::size_t row_index) const;
};

void validate_dense_matrix_view(const DenseMatrixView& view);

// Per-row exposures to risk factors: row r, factor j at r * factor_count + j.
// Every value is finite.
struct FactorExposureMatrix {
  std::vector<float> values;
  std::size_t row_count = 0;
  std::size_t factor_count = 0;

  static FactorExposureMatrix create(std::size_t row_count, std::size_t factor_count, std::vector<float> values);

  // The factor_count exposures of one row; re-checks the shape first since the
  // fields are public.
  std::span<const float> row(std::size_t row_index) const;
};

// The training (or validation) input of one fit. Filled field by field; the
// trainer runs validate_training_dataset on it.
struct TrainingDataset {
  DatasetMatrix matrix;
  std::vector<float> targets;
  std::optional<std::vector<float>> sample_weights;
  std::optional<std::vector<std::int64_t>> time_index;
  std::optional<std::vector<std::uint32_t>> group_id;
  std::optional<FactorExposureMatrix> factor_exposures;

  std::size_t row_count() const noexcept { return matrix.row_count; }
};

void validate_training_dataset(const TrainingDataset& dataset);

// The check validate_training_dataset runs on each per-row vector (targets,
// sample_weights, time_index, group_id): CoreError::validation "{field}
// length {length} does not match row_count {row_count}" when they differ.
void validate_row_length(std::string_view field, std::size_t length, std::size_t row_count);

// The text of that check.
std::string row_length_mismatch(std::string_view field, std::size_t length, std::size_t row_count);

// The device a model was trained on; written in metadata as "cpu".
enum class Device : std::uint8_t { Cpu = 0 };

// "cpu" (case-sensitive) -> Device::Cpu; anything else throws
// CoreError::validation "unsupported trained_device '{}'".
Device parse_device_metadata_label(std::string_view label);
std::string_view device_metadata_label(Device device) noexcept;

}  // namespace quorlane
