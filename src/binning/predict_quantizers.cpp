/*
 * Bins a row-major f32 matrix at prediction time into f32 bin numbers, keeping NaN for missing
 * values. Each entry point validates sizes with checked_cells, copies the bounds into a
 * LinearScale, then fills its own rows inside for_each_row_chunk. The linear forms use linear_row
 * and the SSE2 kernel, while the mixed form chooses rank or linear per feature in scalar code. The
 * byte form reads the same layout from raw bytes.
 */
#include "binning/predict_quantizers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "binning/linear_kernel.h"
#include "core/loop_interrupt.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

using namespace binning_detail;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::size_t checked_cells(std::size_t available, std::size_t row_count, std::size_t feature_count,
                          std::size_t list_length) {
  // Each check throws a contract violation. They run in order: zero features first, then a product
  // that overflows or exceeds the values available, then per-feature lists shorter than
  // feature_count.
  if (feature_count == 0) throw EngineError::contract_violation("feature_count must be greater than 0");
  std::size_t cells = 0;
  if (__builtin_mul_overflow(row_count, feature_count, &cells) || available < cells) {
    throw EngineError::contract_violation("values length " + std::to_string(available) +
                                          " is shorter than row_count * feature_count");
  }
  if (list_length < feature_count) {
    throw EngineError::contract_violation("per-feature lists length " + std::to_string(list_length) +
                                          " is shorter than feature_count " + std::to_string(feature_count));
  }
  return cells;
}

// Row chunks of at least 4096 rows, several per thread, taken dynamically;
// each task writes only its own rows, so the result does not depend on the
// thread count. body(first, rows) runs on consecutive blocks of a chunk's
// rows, and the calling thread looks for an interrupt before each of its
// blocks.
template <typename Body>
void for_each_row_chunk(std::size_t row_count, std::size_t feature_count, Body&& body) {
  std::size_t threads = region_threads();
  if (threads == 0) threads = 1;
  // Example: 1,000,000 rows on 4 threads give max(4096, 1,000,000 / 32) = 31,250 rows per chunk,
  // making 32 chunks. Zero rows give zero chunks, so body never runs.
  const std::size_t rows_per_chunk = std::max<std::size_t>(4096, row_count / (threads * 8));
  const std::size_t chunk_count = (row_count + rows_per_chunk - 1) / rows_per_chunk;
  const std::size_t block_rows = rows_per_interrupt_check(feature_count);
  LoopInterrupt interrupt;
  parallel_for_dynamic(chunk_count, threads, [&](std::size_t chunk) {
    const std::size_t chunk_end = std::min(row_count, (chunk + 1) * rows_per_chunk);
    for (std::size_t first = chunk * rows_per_chunk; first < chunk_end; first += block_rows) {
      // A stop ends only this chunk's loop, and its unprocessed cells keep the 0.0f the output
      // vector was created with.
      if (interrupt.stopped()) return;
      body(first, std::min(block_rows, chunk_end - first));
    }
  });
}

struct LinearScale {
  std::vector<float> lo, hi, range;
  // Copies the first feature_count bounds. The spans must be at least that long, which
  // checked_cells ensures before any LinearScale is built.
  LinearScale(std::span<const float> mins, std::span<const float> maxs, std::size_t feature_count)
      : lo(mins.begin(), mins.begin() + feature_count), hi(maxs.begin(), maxs.begin() + feature_count),
        range(feature_count) {
    for (std::size_t f = 0; f < feature_count; ++f) range[f] = hi[f] - lo[f];
  }
};

// One row of linear bins as f32, NaN passed on. `load(f)` reads value f.
template <typename Load>
void linear_row(Load&& load, float* out, std::size_t feature_count, const LinearScale& scale, std::uint16_t top) {
  const float top_f = static_cast<float>(top);
  const __m128 top4 = _mm_set1_ps(top_f);
  const __m128i top_i = _mm_set1_epi32(top);
  // -1 marks a missing lane; it becomes NaN on the way out.
  const __m128i missing_i = _mm_set1_epi32(-1);
  std::size_t f = 0;
  for (; f + 4 <= feature_count; f += 4) {
    // Values are gathered one at a time through load, so the same code serves float rows and
    // unaligned bytes.
    const __m128 v = _mm_setr_ps(load(f), load(f + 1), load(f + 2), load(f + 3));
    const __m128i b = linear_bins4(v, _mm_loadu_ps(scale.lo.data() + f), _mm_loadu_ps(scale.hi.data() + f),
                                   _mm_loadu_ps(scale.range.data() + f), top4, top_i, missing_i);
    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), b);
    for (int k = 0; k < 4; ++k) out[f + k] = lanes[k] < 0 ? kNaN : static_cast<float>(lanes[k]);
  }
  for (; f < feature_count; ++f) {
    const float v = load(f);
    out[f] = std::isnan(v) ? kNaN
                           : static_cast<float>(fast_linear_bin(v, scale.lo[f], scale.hi[f], scale.range[f], top_f, top));
  }
}

}  // namespace

std::vector<float> quantize_dense_values_linear_inplace_wide(std::span<const float> values, std::size_t row_count,
                                                             std::size_t feature_count,
                                                             std::span<const float> feature_mins,
                                                             std::span<const float> feature_maxs,
                                                             std::uint16_t max_data_bin) {
  const std::size_t cells = checked_cells(values.size(), row_count, feature_count,
                                          std::min(feature_mins.size(), feature_maxs.size()));
  const LinearScale scale(feature_mins, feature_maxs, feature_count);
  std::vector<float> out(cells);
  for_each_row_chunk(row_count, feature_count, [&](std::size_t first, std::size_t rows) {
    for (std::size_t r = first; r < first + rows; ++r) {
      const float* row = values.data() + r * feature_count;
      linear_row([&](std::size_t f) { return row[f]; }, out.data() + r * feature_count, feature_count, scale,
                 max_data_bin);
    }
  });
  return out;
}

std::vector<float> quantize_dense_values_linear_rank_inplace_wide(
    std::span<const float> values, std::size_t row_count, std::size_t feature_count,
    std::span<const float> feature_mins, std::span<const float> feature_maxs, const std::vector<bool>& rank_flags,
    std::span<const std::vector<float>> sorted_values, std::uint16_t max_data_bin) {
  // The shortest of the four lists bounds the feature count, so none of them is indexed past its
  // end.
  const std::size_t lists = std::min({feature_mins.size(), feature_maxs.size(), rank_flags.size(), sorted_values.size()});
  const std::size_t cells = checked_cells(values.size(), row_count, feature_count, lists);
  const LinearScale scale(feature_mins, feature_maxs, feature_count);
  std::vector<float> out(cells);
  for_each_row_chunk(row_count, feature_count, [&](std::size_t first, std::size_t rows) {
    const float top_f = static_cast<float>(max_data_bin);
    for (std::size_t r = first; r < first + rows; ++r) {
      const float* row = values.data() + r * feature_count;
      float* out_row = out.data() + r * feature_count;
      // Scalar per value because the rule can differ per feature. rank_flags[f] selects a rank bin
      // over that feature's sorted values instead of the linear rule.
      for (std::size_t f = 0; f < feature_count; ++f) {
        const float v = row[f];
        std::uint16_t bin;
        // NaN is handled before either rule, so it stays NaN whatever the feature's flag.
        if (std::isnan(v)) {
          out_row[f] = kNaN;
          continue;
        }
        if (rank_flags[f]) {
          const auto& s = sorted_values[f];
          bin = rank_bin(v, s.data(), s.size(), max_data_bin);
        } else {
          bin = fast_linear_bin(v, scale.lo[f], scale.hi[f], scale.range[f], top_f, max_data_bin);
        }
        out_row[f] = static_cast<float>(bin);
      }
    }
  });
  return out;
}

std::vector<float> quantize_dense_bytes_linear(std::span<const std::uint8_t> bytes, std::size_t row_count,
                                               std::size_t feature_count, std::span<const float> feature_mins,
                                               std::span<const float> feature_maxs) {
  // Counts the whole f32 values held in the bytes; a trailing partial value is ignored.
  const std::size_t cells = checked_cells(bytes.size() / sizeof(float), row_count, feature_count,
                                          std::min(feature_mins.size(), feature_maxs.size()));
  const LinearScale scale(feature_mins, feature_maxs, feature_count);
  std::vector<float> out(cells);
  for_each_row_chunk(row_count, feature_count, [&](std::size_t first, std::size_t rows) {
    for (std::size_t r = first; r < first + rows; ++r) {
      const std::uint8_t* row = bytes.data() + r * feature_count * sizeof(float);
      // Little-endian f32 read in place (the platform is little-endian).
      const auto load = [row](std::size_t f) {
        float v;
        // memcpy reads a possibly unaligned f32 without breaking aliasing rules.
        std::memcpy(&v, row + f * sizeof(float), sizeof(float));
        return v;
      };
      // This form always scales to the 8-bit top bin.
      linear_row(load, out.data() + r * feature_count, feature_count, scale, kMaxDataBinU8);
    }
  });
  return out;
}

}  // namespace quorlane
