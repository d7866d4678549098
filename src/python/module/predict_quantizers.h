// Predict-time quantizers: raw feature values to bin numbers with a training
// binning's linear (and optional per-feature rank) rule, as f32 in a new
// row-major buffer. NaN stays NaN so that the predictor sends it to the
// default side.
//
// Callers guarantee per-feature lists of at least feature_count entries, an
// input of at least row_count * feature_count values (4x as many bytes) and
// feature_count >= 1; values beyond row_count * feature_count are ignored.
// Rows are binned in chunks of max(4096, row_count / threads) on the worker
// pool; the result does not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlane::module {

// Rows per quantizer task: at least this many.
inline constexpr std::size_t kQuantizerMinChunkRows = 4096;
// The top bin of the byte form and the default of the handle.
inline constexpr std::uint16_t kDefaultMaxDataBin = 254;

std::vector<float> quantize_dense_values_linear_inplace_wide(std::span<const float> values, std::size_t row_count,
                                                             std::size_t feature_count,
                                                             std::span<const float> feature_mins,
                                                             std::span<const float> feature_maxs,
                                                             std::uint16_t max_data_bin);

std::vector<float> quantize_dense_values_linear_rank_inplace_wide(
    std::span<const float> values, std::size_t row_count, std::size_t feature_count,
    std::span<const float> feature_mins, std::span<const float> feature_maxs, const std::vector<bool>& rank_flags,
    std::span<const std::vector<float>> feature_sorted_values, std::uint16_t max_data_bin);

// Little-endian f32 bytes; decodes and bins in one pass with top 254.
std::vector<float> quantize_dense_bytes_linear(std::span<const std::uint8_t> bytes, std::size_t row_count,
                                               std::size_t feature_count, std::span<const float> feature_mins,
                                               std::span<const float> feature_maxs);

}  // namespace quorlane::module
