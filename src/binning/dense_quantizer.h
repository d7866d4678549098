// Whole-matrix quantizers: bin every value of a row-major f32 matrix with a
// training binning's metadata, on the worker pool in row chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binning/binning_strategy.h"

namespace quorlane {

template <typename Bin>
struct QuantizedBins {
  std::vector<float> raw;   // the bins as f32 when raw values are kept, else empty
  std::vector<Bin> bins;    // row-major, row_count * feature_count
  std::uint16_t max_bin = 0;  // largest bin stored, the missing bin included
};

// 8-bit: top bin 254, missing bin 255.
QuantizedBins<std::uint8_t> quantize_dense_values_with_metadata(std::span<const float> values, std::size_t row_count,
                                                                std::size_t feature_count,
                                                                ContinuousBinningStrategy strategy,
                                                                const ContinuousBinningMetadataInternal& metadata,
                                                                bool keep_raw_values);

// 16-bit: top bin max_data_bin, missing bin max_data_bin + 1 (callers pass
// max_bins - 2).
QuantizedBins<std::uint16_t> quantize_dense_values_with_metadata_wide(
    std::span<const float> values, std::size_t row_count, std::size_t feature_count,
    ContinuousBinningStrategy strategy, const ContinuousBinningMetadataInternal& metadata, bool keep_raw_values,
    std::uint16_t max_data_bin);

}  // namespace quorlane
