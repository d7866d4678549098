/*
 * Turns raw feature values into the bin numbers a training binning would give them, so that a
 * predictor can score them at predict time. All three quantizers work the same way: allocate a
 * zero-filled row-major output, then hand row ranges to for_each_chunk. for_each_chunk splits the
 * rows into contiguous chunks and runs them on the worker pool. Each task writes only its own
 * rows, so tasks share no writable state and the output does not depend on scheduling. One
 * quantizer applies the linear rule to every feature, one picks the rank or linear rule per
 * feature by a flag, and one decodes little-endian f32 bytes with the top bin fixed.
 */
#include "python/module/predict_quantizers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/artifact/byte_io.h"
#include "core/parallel.h"
#include "python/prep/binning_strategy.h"

namespace quorlane::module {
namespace {

// Written for every NaN input; any comparison with NaN is false, so it can never collide with a
// real bin number.
constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

// Runs bin_rows(first_row, row_end) over chunks of rows on the pool.
template <typename BinRows>
void for_each_chunk(std::size_t row_count, BinRows&& bin_rows) {
  // Clamped to at least one so that row_count / threads below can never divide by zero.
  const std::size_t threads = std::max<std::size_t>(region_threads(), 1);
  // Example: row_count 10000 and 4 threads give max(4096, 2500) = 4096 rows per chunk, so small
  // inputs do not pay the cost of many tiny tasks.
  const std::size_t chunk = std::max(kQuantizerMinChunkRows, row_count / threads);
  // Ceiling division, here (10000 + 4095) / 4096 = 3 chunks; row_count 0 gives 0 chunks and no
  // tasks.
  const std::size_t chunks = (row_count + chunk - 1) / chunk;
  parallel_for(chunks, threads, [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    // The last chunk is trimmed to row_count, so the chunks cover [0,4096), [4096,8192) and
    // [8192,10000).
    bin_rows(begin, std::min(row_count, begin + chunk));
  });
}

}  // namespace

std::vector<float> quantize_dense_values_linear_inplace_wide(std::span<const float> values, std::size_t row_count,
                                                             std::size_t feature_count,
                                                             std::span<const float> feature_mins,
                                                             std::span<const float> feature_maxs,
                                                             std::uint16_t max_data_bin) {
  // Every cell is overwritten below; the zero fill only sizes the buffer.
  std::vector<float> out(row_count * feature_count, 0.0f);
  for_each_chunk(row_count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const float* row = values.data() + r * feature_count;
      float* bins = out.data() + r * feature_count;
      for (std::size_t f = 0; f < feature_count; ++f) {
        const float v = row[f];
        bins[f] = std::isnan(v) ? kMissing
                                : static_cast<float>(binning_detail::linear_bin(v, feature_mins[f], feature_maxs[f],
                                                                                max_data_bin));
      }
    }
  });
  return out;
}

// rank_flags[f] picks, per feature, rank_bin over that feature's sorted values or linear_bin over
// its min and max; NaN is checked before either rule.
std::vector<float> quantize_dense_values_linear_rank_inplace_wide(
    std::span<const float> values, std::size_t row_count, std::size_t feature_count,
    std::span<const float> feature_mins, std::span<const float> feature_maxs, const std::vector<bool>& rank_flags,
    std::span<const std::vector<float>> feature_sorted_values, std::uint16_t max_data_bin) {
  std::vector<float> out(row_count * feature_count, 0.0f);
  for_each_chunk(row_count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      for (std::size_t f = 0; f < feature_count; ++f) {
        const std::size_t i = r * feature_count + f;
        const float v = values[i];
        if (std::isnan(v)) {
          out[i] = kMissing;
        } else if (rank_flags[f]) {
          const auto& sorted = feature_sorted_values[f];
          out[i] = static_cast<float>(binning_detail::rank_bin(v, sorted.data(), sorted.size(), max_data_bin));
        } else {
          out[i] = static_cast<float>(binning_detail::linear_bin(v, feature_mins[f], feature_maxs[f], max_data_bin));
        }
      }
    }
  });
  return out;
}

std::vector<float> quantize_dense_bytes_linear(std::span<const std::uint8_t> bytes, std::size_t row_count,
                                               std::size_t feature_count, std::span<const float> feature_mins,
                                               std::span<const float> feature_maxs) {
  std::vector<float> out(row_count * feature_count, 0.0f);
  for_each_chunk(row_count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      // Four bytes per value. For example, row 2 of 3 features starts 24 bytes in, and feature f
      // sits 4 * f bytes later.
      const std::uint8_t* row = bytes.data() + 4 * r * feature_count;
      float* bins = out.data() + r * feature_count;
      for (std::size_t f = 0; f < feature_count; ++f) {
        const float v = load_f32_le(row + 4 * f);
        // The linear rule's top * fraction equals fraction * 254: f32
        // multiplication commutes exactly.
        bins[f] = std::isnan(v) ? kMissing
                                : static_cast<float>(binning_detail::linear_bin(v, feature_mins[f], feature_maxs[f],
                                                                                kDefaultMaxDataBin));
      }
    }
  });
  return out;
}

}  // namespace quorlane::module
