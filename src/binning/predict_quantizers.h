// Predict-time quantizers: raw values to the bin numbers a model was trained
// on, as f32 (NaN stays NaN), so that a model with bin thresholds can score
// raw rows. They apply the linear rule (optionally with per-feature rank
// binning) exactly as training did and fill a fresh buffer; the input is not
// modified despite the names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlane {

// All throw EngineError::contract_violation when feature_count is 0, when the
// input holds fewer than row_count * feature_count values, or when a
// per-feature list holds fewer than feature_count entries; extra values are
// ignored.
std::vector<float> quantize_dense_values_linear_inplace_wide(std::span<const float> values, std::size_t row_count,
                                                             std::size_t feature_count,
                                                             std::span<const float> feature_mins,
                                                             std::span<const float> feature_maxs,
                                                             std::uint16_t max_data_bin);

// Features whose flag is true are binned by rank over their sorted values.
std::vector<float> quantize_dense_values_linear_rank_inplace_wide(
    std::span<const float> values, std::size_t row_count, std::size_t feature_count,
    std::span<const float> feature_mins, std::span<const float> feature_maxs, const std::vector<bool>& rank_flags,
    std::span<const std::vector<float>> sorted_values, std::uint16_t max_data_bin);

// Little-endian f32 bytes, always on the 8-bit scale (top 254).
std::vector<float> quantize_dense_bytes_linear(std::span<const std::uint8_t> bytes, std::size_t row_count,
                                               std::size_t feature_count, std::span<const float> feature_mins,
                                               std::span<const float> feature_maxs);

}  // namespace quorlane
