// Target encoding of categorical columns inside prepared matrices.
//
// The encoded column replaces the feature's raw values, and its bins are the
// ranks of its distinct encoded values (in IEEE total order). Validation
// columns are binned on the training column's scale so that a bin means the
// same encoded value range in both matrices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binning/categorical_specs.h"
#include "binning/training_matrices.h"
#include "core/artifact/categorical_payloads.h"

namespace quorlane {

struct EncodedColumnBins {
  std::vector<std::uint8_t> bins;  // rank of each row's value among the distinct values
  std::uint16_t max_bin = 0;       // number of distinct values - 1
};

// The most distinct encoded values one column may hold in a matrix with this
// missing bin: its ranks must stay below the missing bin and fit in 8 bits.
std::size_t max_encoded_cardinality(std::uint16_t missing_bin) noexcept;

// The refusal of a categorical column of another length than the rows:
// "categorical values length {} does not match row_count {}".
std::string categorical_values_length_mismatch(std::size_t length, std::size_t row_count);

// Bins of one encoded column. Throws EngineError::contract_violation for an
// empty column, a non-finite value or more than max_cardinality distinct values.
EncodedColumnBins encode_bins_from_encoded_values(std::span<const float> encoded, std::size_t max_cardinality);

// Fits and applies one encoder per spec on the training rows (the specs are
// the target-encoded ones, ascending by feature). Returns the rebuilt matrices
// (same storage width and missing bin) and the CategoricalState payload.
std::pair<PreparedTrainingMatrices, CategoricalStatePayloadV1> apply_categorical_encoding_to_training_matrices_multi(
    PreparedTrainingMatrices prepared, std::span<const CategoricalTargetEncodingSpec> specs);

// Refits each training spec's encoder on the training column and applies it
// to the i-th validation spec's strings; bins use the training column's
// scale: the index of the largest training encoded value <= v, 0 below all.
PreparedTrainingMatrices apply_categorical_encoding_to_validation_matrices_multi(
    PreparedTrainingMatrices validation, std::span<const CategoricalTargetEncodingSpec> training_specs,
    std::span<const CategoricalTargetEncodingSpec> validation_specs, std::span<const float> training_targets,
    std::optional<std::span<const std::int64_t>> training_time_index);

}  // namespace quorlane
