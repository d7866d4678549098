/*
 * Bins every cell of a row-major f32 matrix of training data, using binning metadata that is
 * resolved once into one FeatureRule per feature. quantize_dense checks the input and splits the
 * rows into chunks for parallel_for_dynamic. When every feature is linear, each block goes to the
 * SSE2 linear path. Otherwise it goes to the tiled path, which binary-searches rank and quantile
 * lists eight rows at a time and bins any linear features with scalar code. Each chunk records its
 * own largest bin, and these are reduced after all chunks finish.
 */
#include "binning/dense_quantizer.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "binning/linear_kernel.h"
#include "core/loop_interrupt.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

using namespace binning_detail;

// One feature's rule, resolved once so that the hot loop reads flat arrays.
struct FeatureRule {
  // Linear rules use lo and hi, while Sorted and Cuts use list and size. list points into the
  // metadata's vectors, so a rule is valid only while that metadata lives and is not resized.
  enum class Kind : std::uint8_t { Linear, Sorted, Cuts };
  Kind kind = Kind::Linear;
  float lo = 0.0f;
  float hi = 0.0f;
  const float* list = nullptr;  // sorted values (rank rule) or cuts
  std::size_t size = 0;
};

// True only when the list is present and has at least one entry per feature; extra entries beyond
// feature_count are ignored.
bool covers(const auto& list, std::size_t feature_count) { return list && list->size() >= feature_count; }

// Checks that the metadata holds what the strategy needs and resolves the
// per-feature rules. A list shorter than the matrix is as unusable as a
// missing one.
std::vector<FeatureRule> resolve_rules(ContinuousBinningStrategy strategy,
                                       const ContinuousBinningMetadataInternal& metadata, std::size_t feature_count) {
  std::vector<FeatureRule> rules(feature_count);
  switch (strategy) {
    case ContinuousBinningStrategy::Linear: {
      if (!covers(metadata.feature_mins, feature_count)) {
        throw EngineError::contract_violation("continuous linear minima are missing");
      }
      if (!covers(metadata.feature_maxs, feature_count)) {
        throw EngineError::contract_violation("continuous linear maxima are missing");
      }
      // The rank flags are optional: a missing or short flag list leaves every feature on the
      // linear rule. Sorted values are demanded only when some feature is actually flagged.
      const bool flagged = covers(metadata.feature_linear_rank_flags, feature_count);
      for (std::size_t f = 0; f < feature_count; ++f) {
        if (flagged && (*metadata.feature_linear_rank_flags)[f]) {
          if (!covers(metadata.feature_sorted_values, feature_count)) {
            throw EngineError::contract_violation("continuous rank sorted values are missing");
          }
          const auto& sorted = (*metadata.feature_sorted_values)[f];
          rules[f] = {FeatureRule::Kind::Sorted, 0.0f, 0.0f, sorted.data(), sorted.size()};
        } else {
          rules[f] = {FeatureRule::Kind::Linear, (*metadata.feature_mins)[f], (*metadata.feature_maxs)[f], nullptr, 0};
        }
      }
      break;
    }
    case ContinuousBinningStrategy::Rank:
      if (!covers(metadata.feature_sorted_values, feature_count)) {
        throw EngineError::contract_violation("continuous rank sorted values are missing");
      }
      for (std::size_t f = 0; f < feature_count; ++f) {
        const auto& sorted = (*metadata.feature_sorted_values)[f];
        rules[f] = {FeatureRule::Kind::Sorted, 0.0f, 0.0f, sorted.data(), sorted.size()};
      }
      break;
    case ContinuousBinningStrategy::Quantile:
      if (!covers(metadata.feature_quantile_cuts, feature_count)) {
        throw EngineError::contract_violation("continuous quantile cuts are missing");
      }
      for (std::size_t f = 0; f < feature_count; ++f) {
        const auto& cuts = (*metadata.feature_quantile_cuts)[f];
        rules[f] = {FeatureRule::Kind::Cuts, 0.0f, 0.0f, cuts.data(), cuts.size()};
      }
      break;
  }
  return rules;
}

// Linear rules only: row by row, four features at a time.
template <typename Bin>
void quantize_rows_linear(const float* values, Bin* bins, std::size_t rows, std::size_t feature_count,
                          const float* lo, const float* hi, const float* range, std::uint16_t top,
                          std::uint16_t missing_bin) {
  // Constants are built once per call and shared by every row. vector_end rounds feature_count
  // down to a multiple of 4; for example, 10 features give 8 SIMD features and a scalar tail of 2.
  const float top_f = static_cast<float>(top);
  const __m128 top4 = _mm_set1_ps(top_f);
  const __m128i top_i = _mm_set1_epi32(top);
  const __m128i missing_i = _mm_set1_epi32(missing_bin);
  const std::size_t vector_end = feature_count - feature_count % 4;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values + r * feature_count;
    Bin* out = bins + r * feature_count;
    std::size_t f = 0;
    for (; f < vector_end; f += 4) {
      // Unaligned loads are used because a row start at r * feature_count need not be 16-byte
      // aligned. The lanes pass through an aligned buffer to be narrowed from 32 bits to Bin.
      const __m128i b = linear_bins4(_mm_loadu_ps(row + f), _mm_loadu_ps(lo + f), _mm_loadu_ps(hi + f),
                                     _mm_loadu_ps(range + f), top4, top_i, missing_i);
      alignas(16) std::int32_t lanes[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), b);
      for (int k = 0; k < 4; ++k) out[f + k] = static_cast<Bin>(lanes[k]);
    }
    for (; f < feature_count; ++f) {
      const float v = row[f];
      // NaN is tested here because the scalar kernel has no missing case of its own.
      out[f] = static_cast<Bin>(std::isnan(v) ? missing_bin : fast_linear_bin(v, lo[f], hi[f], range[f], top_f, top));
    }
  }
}

// Rank and quantile rules need a binary search per value, a chain of
// dependent loads. The rows of a tile are searched feature by feature, eight
// at a time in lockstep: the eight chains are independent, so their loads
// overlap, and every search of one feature has the same trip count, so the
// loop branch is predictable. About 3x faster than one search per value.
constexpr std::size_t kTileRows = 64;
constexpr std::size_t kLanes = 8;

// Branch-free upper-bound search that counts, for each of eight values, the entries of the
// ascending list that are <= it. Each lane halves len in step, so all lanes run the same number of
// rounds. Example: list {1,2,3,4} and value 2.5: base goes to 2 (since 2 <= 2.5), stays 2 (since 3
// > 2.5), and the final test 3 <= 2.5 fails, giving 2.
inline void count_at_or_below_lanes(const float* sorted, std::size_t size, const float* v, std::size_t* out) noexcept {
  // An empty list would make sorted[base] read out of range, so every count is set to 0 instead.
  if (size == 0) {
    for (std::size_t k = 0; k < kLanes; ++k) out[k] = 0;
    return;
  }
  std::size_t base[kLanes] = {};
  std::size_t len = size;
  while (len > 1) {
    const std::size_t half = len / 2;
    // A mask instead of a select: compilers turn selects in this loop into
    // branches, which mispredict half of the time on real data.
    for (std::size_t k = 0; k < kLanes; ++k) {
      // 0 - 1 wraps to all ones and 0 - 0 is zero, so the mask either adds half or adds nothing.
      base[k] += half & (std::size_t{0} - static_cast<std::size_t>(sorted[base[k] + half - 1] <= v[k]));
    }
    len -= half;
  }
  for (std::size_t k = 0; k < kLanes; ++k) out[k] = base[k] + (sorted[base[k]] <= v[k] ? 1 : 0);
}

// The rank or quantile bin from the count of list entries <= value.
inline std::uint16_t bin_from_count(const FeatureRule& rule, std::size_t count, std::uint16_t top) noexcept {
  // Cuts: a value with count cuts at or below it lands in bin count, capped at top.
  if (rule.kind == FeatureRule::Kind::Cuts) return static_cast<std::uint16_t>(std::min<std::size_t>(count, top));
  const std::size_t n = rule.size;
  // With fewer than two entries there is no spread to scale, so every value goes to bin 0.
  if (n < 2) return 0;
  // r is the index of the last entry <= value, scaled by its position into [0, top]. Example: n =
  // 5, top = 254, count = 3 gives r = 2 and u = 2 * 254 / 4 = 127. A value below every entry gets
  // bin 0; a value above every entry gets u = top.
  std::size_t r = count == 0 ? 0 : count - 1;
  r = std::min(r, n - 1);
  const float u = (static_cast<float>(r) * static_cast<float>(top)) / static_cast<float>(n - 1);
  return round_scaled_bin(u, top);
}

template <typename Bin>
std::uint16_t quantize_rows_tiled(const float* values, Bin* bins, std::size_t rows, std::size_t feature_count,
                                  const FeatureRule* rules, const float* lo, const float* hi, const float* range,
                                  std::uint16_t top, std::uint16_t missing_bin) {
  const float top_f = static_cast<float>(top);
  std::uint16_t max_bin = 0;
  // Tiles hold up to 64 rows, with the last tile taking the rest; 150 rows give tiles of 64, 64
  // and 22.
  for (std::size_t r0 = 0; r0 < rows; r0 += kTileRows) {
    const std::size_t tile = std::min(kTileRows, rows - r0);
    const float* tile_values = values + r0 * feature_count;
    // The tile is read column by column; asking for the next tile now lets
    // its lines arrive while this one is searched.
    if (r0 + tile < rows) {
      const char* next = reinterpret_cast<const char*>(tile_values + tile * feature_count);
      // Prefetches only rows that exist, at most one tile ahead, touching one address per 64
      // bytes.
      const std::size_t next_bytes = std::min(kTileRows, rows - r0 - tile) * feature_count * sizeof(float);
      for (std::size_t b = 0; b < next_bytes; b += 64) __builtin_prefetch(next + b);
    }
    Bin* tile_bins = bins + r0 * feature_count;
    // Within a tile, one feature's list is searched for all of the tile's rows before moving to
    // the next feature. Cells are still written at their row-major positions, so the output layout
    // matches the linear path.
    for (std::size_t f = 0; f < feature_count; ++f) {
      const FeatureRule& rule = rules[f];
      std::size_t r = 0;
      if (rule.kind == FeatureRule::Kind::Linear) {
        for (; r < tile; ++r) {
          const float v = tile_values[r * feature_count + f];
          tile_bins[r * feature_count + f] = static_cast<Bin>(
              std::isnan(v) ? missing_bin : fast_linear_bin(v, lo[f], hi[f], range[f], top_f, top));
        }
        continue;
      }
      // Full groups of eight rows use the lockstep search, and the remaining rows use the scalar
      // search. For example, a 22-row tile gives two groups and 6 scalar rows.
      for (; r + kLanes <= tile; r += kLanes) {
        float v[kLanes];
        std::size_t counts[kLanes];
        for (std::size_t k = 0; k < kLanes; ++k) v[k] = tile_values[(r + k) * feature_count + f];
        // NaN compares false everywhere; its lane is overwritten below.
        count_at_or_below_lanes(rule.list, rule.size, v, counts);
        for (std::size_t k = 0; k < kLanes; ++k) {
          const std::uint16_t bin = std::isnan(v[k]) ? missing_bin : bin_from_count(rule, counts[k], top);
          tile_bins[(r + k) * feature_count + f] = static_cast<Bin>(bin);
        }
      }
      for (; r < tile; ++r) {
        const float v = tile_values[r * feature_count + f];
        const std::uint16_t bin =
            std::isnan(v) ? missing_bin : bin_from_count(rule, count_at_or_below(rule.list, rule.size, v), top);
        tile_bins[r * feature_count + f] = static_cast<Bin>(bin);
      }
    }
    const std::size_t cells = tile * feature_count;
    for (std::size_t i = 0; i < cells; ++i) max_bin = std::max<std::uint16_t>(max_bin, tile_bins[i]);
  }
  return max_bin;
}

template <typename Bin>
QuantizedBins<Bin> quantize_dense(std::span<const float> values, std::size_t row_count, std::size_t feature_count,
                                  ContinuousBinningStrategy strategy, const ContinuousBinningMetadataInternal& metadata,
                                  bool keep_raw_values, std::uint16_t top, std::uint16_t missing_bin) {
  const std::vector<FeatureRule> rules = resolve_rules(strategy, metadata, feature_count);
  // Dividing instead of multiplying row_count by feature_count avoids an overflowing product.
  if (values.size() / std::max<std::size_t>(feature_count, 1) < row_count) {
    throw EngineError::contract_violation("values length " + std::to_string(values.size()) +
                                          " does not cover row_count * feature_count");
  }
  // Non-linear features keep 0 in these arrays; no path reads lo, hi or range for them.
  std::vector<float> lo(feature_count), hi(feature_count), range(feature_count);
  // A single rank or quantile feature is enough to send every block through the tiled path.
  bool all_linear = true;
  for (std::size_t f = 0; f < feature_count; ++f) {
    lo[f] = rules[f].lo;
    hi[f] = rules[f].hi;
    range[f] = rules[f].hi - rules[f].lo;
    all_linear = all_linear && rules[f].kind == FeatureRule::Kind::Linear;
  }

  QuantizedBins<Bin> result;
  const std::size_t cells = row_count * feature_count;
  // Zero-filled up front so that each chunk writes its own disjoint rows through raw pointers with
  // no synchronisation.
  result.bins.assign(cells, 0);
  if (keep_raw_values) result.raw.assign(cells, 0.0f);

  std::size_t threads = region_threads();
  if (threads == 0) threads = 1;
  // Several chunks per thread, taken dynamically, so that a thread that is
  // slowed down does not hold up the rest. Where the borders fall changes no bin.
  const std::size_t rows_per_chunk = std::max<std::size_t>(256, row_count / (threads * 8));
  const std::size_t chunk_count = (row_count + rows_per_chunk - 1) / rows_per_chunk;
  // One slot per chunk, written only by the task that runs that chunk, so no lock is needed.
  std::vector<std::uint16_t> chunk_max(chunk_count, 0);
  // A chunk can be an eighth of a large matrix: the calling thread looks for
  // an interrupt before each block of its rows.
  const std::size_t block_rows = rows_per_interrupt_check(feature_count);
  LoopInterrupt interrupt;
  parallel_for_dynamic(chunk_count, threads, [&](std::size_t chunk) {
    const std::size_t chunk_first = chunk * rows_per_chunk;
    const std::size_t chunk_end = std::min(row_count, chunk_first + rows_per_chunk);
    for (std::size_t first = chunk_first; first < chunk_end; first += block_rows) {
      // Stopping leaves this chunk's remaining rows at bin 0, and its maximum covers only the
      // blocks already done.
      if (interrupt.stopped()) return;
      const std::size_t rows = std::min(block_rows, chunk_end - first);
      const std::size_t offset = first * feature_count;
      Bin* bins = result.bins.data() + offset;
      if (all_linear) {
        quantize_rows_linear(values.data() + offset, bins, rows, feature_count, lo.data(), hi.data(), range.data(),
                             top, missing_bin);
        Bin largest = 0;
        for (std::size_t i = 0; i < rows * feature_count; ++i) largest = std::max(largest, bins[i]);
        chunk_max[chunk] = std::max<std::uint16_t>(chunk_max[chunk], largest);
      } else {
        chunk_max[chunk] =
            std::max(chunk_max[chunk], quantize_rows_tiled(values.data() + offset, bins, rows, feature_count,
                                                           rules.data(), lo.data(), hi.data(), range.data(), top,
                                                           missing_bin));
      }
      if (keep_raw_values) {
        float* raw = result.raw.data() + offset;
        // raw holds the bin numbers as f32, not the input values: bin 17 is stored as 17.0f.
        for (std::size_t i = 0; i < rows * feature_count; ++i) raw[i] = static_cast<float>(bins[i]);
      }
    }
  });
  for (const std::uint16_t m : chunk_max) result.max_bin = std::max(result.max_bin, m);
  return result;
}

}  // namespace

QuantizedBins<std::uint8_t> quantize_dense_values_with_metadata(std::span<const float> values, std::size_t row_count,
                                                                std::size_t feature_count,
                                                                ContinuousBinningStrategy strategy,
                                                                const ContinuousBinningMetadataInternal& metadata,
                                                                bool keep_raw_values) {
  return quantize_dense<std::uint8_t>(values, row_count, feature_count, strategy, metadata, keep_raw_values,
                                      kMaxDataBinU8, kMissingBinU8);
}

QuantizedBins<std::uint16_t> quantize_dense_values_with_metadata_wide(
    std::span<const float> values, std::size_t row_count, std::size_t feature_count,
    ContinuousBinningStrategy strategy, const ContinuousBinningMetadataInternal& metadata, bool keep_raw_values,
    std::uint16_t max_data_bin) {
  // The missing bin sits just above the top data bin, so max_data_bin 1022 gives missing bin 1023.
  // At 65535 there is no room above, so missing values share 65535 with the top data bin.
  const std::uint16_t missing_bin = max_data_bin == std::numeric_limits<std::uint16_t>::max()
                                        ? max_data_bin
                                        : static_cast<std::uint16_t>(max_data_bin + 1);
  return quantize_dense<std::uint16_t>(values, row_count, feature_count, strategy, metadata, keep_raw_values,
                                       max_data_bin, missing_bin);
}

}  // namespace quorlane
