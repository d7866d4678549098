/*
 * Builds and validates owned and borrowed feature matrices, factor exposure matrices and training
 * datasets, and formats their length-mismatch messages. Constructors fill the fields and then run
 * the matching validator. Row accessors check the bounds and the shape again on every call because
 * the fields are public. validate_training_dataset checks the matrix first, then each per-row
 * vector against its row count, then the exposures. The file also maps Device to and from its
 * metadata label.
 */
#include "core/dataset.h"

#include <cmath>
#include <string>

#include "core/error.h"
#include "core/format.h"

namespace quorlane {
namespace {

void check_counts(std::size_t row_count, std::size_t feature_count) {
  // Row count is checked before feature count, so when both are 0 the row message is the one
  // thrown.
  if (row_count == 0) throw CoreError::validation("row_count must be greater than 0");
  if (feature_count == 0) throw CoreError::validation("feature_count must be greater than 0");
}

// Checks 2 to 4 of the factor exposure constructor: factor count, overflow,
// length. Returns the product.
std::size_t check_exposure_shape(std::size_t row_count, std::size_t factor_count, std::size_t length) {
  if (factor_count == 0) throw CoreError::validation("factor_exposures factor_count must be greater than 0");
  std::size_t product = 0;
  // Overflow is rejected before the length comparison, because a wrapped product could otherwise
  // equal a short values length.
  if (__builtin_mul_overflow(row_count, factor_count, &product)) {
    throw CoreError::validation("factor_exposures row_count * factor_count overflow");
  }
  if (length != product) {
    throw CoreError::validation("factor_exposures values length " + std::to_string(length) +
                                " does not match row_count * factor_count " + std::to_string(product));
  }
  return product;
}

void check_exposures_finite(const std::vector<float>& values) {
  for (float v : values) {
    // A single NaN or infinity anywhere rejects the whole matrix.
    if (!std::isfinite(v)) throw CoreError::validation("factor_exposures must contain only finite values");
  }
}

}  // namespace

std::string row_length_mismatch(std::string_view field, std::size_t length, std::size_t row_count) {
  return std::string(field) + " length " + std::to_string(length) + " does not match row_count " +
         std::to_string(row_count);
}

std::string matrix_length_mismatch(std::size_t length, std::size_t row_count, std::size_t feature_count) {
  return "matrix values length " + std::to_string(length) + " does not match row_count * feature_count " +
         format_product(row_count, feature_count);
}

void validate_dataset_matrix(const DatasetMatrix& matrix) {
  check_counts(matrix.row_count, matrix.feature_count);
  // Empty values mean a shape-only matrix, such as the one new_metadata_only builds. A 2 x 3
  // matrix with no values therefore passes.
  if (!matrix.values.empty()) {
    // A product that overflows cannot equal any vector length.
    std::size_t product = 0;
    if (__builtin_mul_overflow(matrix.row_count, matrix.feature_count, &product) || matrix.values.size() != product) {
      throw CoreError::validation(matrix_length_mismatch(matrix.values.size(), matrix.row_count, matrix.feature_count));
    }
  }
}

DatasetMatrix DatasetMatrix::create(std::size_t row_count, std::size_t feature_count, std::vector<float> values) {
  DatasetMatrix matrix;
  // The values are moved in before validation, so on a throw they are destroyed with the matrix.
  matrix.values = std::move(values);
  matrix.row_count = row_count;
  matrix.feature_count = feature_count;
  validate_dataset_matrix(matrix);
  return matrix;
}

DatasetMatrix DatasetMatrix::new_metadata_only(std::size_t row_count, std::size_t feature_count) {
  // Only the counts are checked here, since there are no values to match against the shape.
  check_counts(row_count, feature_count);
  DatasetMatrix matrix;
  matrix.row_count = row_count;
  matrix.feature_count = feature_count;
  return matrix;
}

void validate_dense_matrix_view(const DenseMatrixView& view) {
  check_counts(view.row_count, view.feature_count);
  std::size_t product = 0;
  // Unlike DatasetMatrix, a view may not be empty: a 2 x 3 view with no values fails because 0 !=
  // 6.
  if (__builtin_mul_overflow(view.row_count, view.feature_count, &product) || view.values.size() != product) {
    throw CoreError::validation(matrix_length_mismatch(view.values.size(), view.row_count, view.feature_count));
  }
}

DenseMatrixView DenseMatrixView::create(std::size_t row_count, std::size_t feature_count,
                                        std::span<const float> values) {
  DenseMatrixView view{values, row_count, feature_count};
  validate_dense_matrix_view(view);
  return view;
}

std::span<const float> DenseMatrixView::row(std::size_t row_index) const {
  if (row_index >= row_count) {
    throw CoreError::validation("row index " + std::to_string(row_index) + " is out of bounds for row_count " +
                                std::to_string(row_count));
  }
  // The fields are public: never hand out a row the values do not hold.
  const std::size_t start = row_index * feature_count;
  // start is compared to the size first so that the subtraction cannot underflow. With 5 values,
  // feature_count 3 and row 2, start is 6 and the call throws.
  if (start > values.size() || values.size() - start < feature_count) {
    throw CoreError::validation(matrix_length_mismatch(values.size(), row_count, feature_count));
  }
  return values.subspan(start, feature_count);
}

FactorExposureMatrix FactorExposureMatrix::create(std::size_t row_count, std::size_t factor_count,
                                                  std::vector<float> values) {
  // check_exposure_shape does not look at row_count, so the zero check has to come first here.
  if (row_count == 0) throw CoreError::validation("factor_exposures row_count must be greater than 0");
  check_exposure_shape(row_count, factor_count, values.size());
  check_exposures_finite(values);
  FactorExposureMatrix matrix;
  matrix.values = std::move(values);
  matrix.row_count = row_count;
  matrix.factor_count = factor_count;
  return matrix;
}

std::span<const float> FactorExposureMatrix::row(std::size_t row_index) const {
  if (row_index >= row_count) {
    throw CoreError::validation("factor_exposures row_index " + std::to_string(row_index) +
                                " is out of bounds for row_count " + std::to_string(row_count));
  }
  // Once the length equals row_count * factor_count and row_index < row_count, the product
  // row_index * factor_count cannot overflow and the subspan stays in range.
  check_exposure_shape(row_count, factor_count, values.size());
  return std::span<const float>(values).subspan(row_index * factor_count, factor_count);
}

void validate_training_dataset(const TrainingDataset& dataset) {
  validate_dataset_matrix(dataset.matrix);
  const std::size_t rows = dataset.matrix.row_count;
  // Targets are always required, while the optional vectors are checked only when present.
  validate_row_length("targets", dataset.targets.size(), rows);
  if (dataset.sample_weights) validate_row_length("sample_weights", dataset.sample_weights->size(), rows);
  if (dataset.time_index) validate_row_length("time_index", dataset.time_index->size(), rows);
  if (dataset.group_id) validate_row_length("group_id", dataset.group_id->size(), rows);
  if (dataset.factor_exposures) {
    const FactorExposureMatrix& exposures = *dataset.factor_exposures;
    // validate_dataset_matrix has already rejected 0 rows, so this match also rules out an
    // exposure matrix with 0 rows.
    if (exposures.row_count != rows) {
      throw CoreError::validation("factor_exposures row_count " + std::to_string(exposures.row_count) +
                                  " does not match row_count " + std::to_string(rows));
    }
    check_exposure_shape(exposures.row_count, exposures.factor_count, exposures.values.size());
    check_exposures_finite(exposures.values);
  }
}

void validate_row_length(std::string_view field, std::size_t length, std::size_t row_count) {
  if (length != row_count) throw CoreError::validation(row_length_mismatch(field, length, row_count));
}

Device parse_device_metadata_label(std::string_view label) {
  if (label == "cpu") return Device::Cpu;
  // The match is case-sensitive, so "CPU" throws.
  throw CoreError::validation("unsupported trained_device '" + std::string(label) + "'");
}

std::string_view device_metadata_label(Device device) noexcept {
  switch (device) {
    case Device::Cpu: return "cpu";
  }
  // A Device value outside the enumerators falls through the switch and is also labelled "cpu".
  return "cpu";
}

}  // namespace quorlane
