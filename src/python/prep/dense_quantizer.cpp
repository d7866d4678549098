/*
 * Turns a row-major float matrix into a bin index per cell (8- or 16-bit), using per-feature rules
 * taken from continuous binning metadata: linear scaling between a minimum and maximum, rank among
 * sorted values, or quantile cuts. resolve_rules checks the metadata and flattens it into
 * FeatureRule entries. quantize_dense then splits the rows into chunks that run in parallel, picks
 * one of three kernels by how uniform the rules are, and keeps the largest bin written. NaN cells
 * take the missing bin, and a float copy of the bins can be kept alongside.
 */
#include "python/prep/dense_quantizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "engine/error.h"

namespace quorlane {
namespace {

using namespace binning_detail;

// One feature's rule, resolved once so that the hot loop reads flat arrays.
struct FeatureRule {
  // Linear rules read lo and hi; Sorted and Cuts read list and size, which point into the
  // metadata's vectors, so the metadata must outlive the rules.
  enum class Kind : std::uint8_t { Linear, Sorted, Cuts };
  Kind kind = Kind::Linear;
  float lo = 0.0f;
  float hi = 0.0f;
  const float* list = nullptr;  // sorted values (rank rule) or cuts
  std::size_t size = 0;
};

// True when the list is present and has at least one entry per feature; any extra entries are
// ignored.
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
      // The rank flags are optional: when they are absent or too short, every feature stays
      // linear. Sorted values are demanded only once a flagged feature turns up.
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
    // Every feature uses the rank rule here, so the kernel choice below falls to Mixed.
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

// The linear rule with its rounding. For u in [0, top], u + 0.5 is
// non-negative and truncation is floor, which spares a libm call per value;
// anything else (an overflowing difference) takes the general rounding.
inline std::uint16_t fast_linear_bin(float value, float lo, float hi, float range, float top_f,
                                     std::uint16_t top) noexcept {
  // The bounds are tested before the range, so a value at or below lo gives 0 even when the range
  // is zero. Example: lo 0, hi 10, top 255, value 5 gives u = 127.5, which rounds to bin 128.
  if (value <= lo) return 0;
  if (value >= hi) return top;
  // A value strictly between lo and hi with a near-zero range lands in bin 0.
  if (range <= 1e-6f) return 0;
  const float u = top_f * ((value - lo) / range);
  if (u >= 0.0f && u <= top_f) return static_cast<std::uint16_t>(static_cast<std::uint32_t>(u + 0.5f));
  return round_scaled_bin(u, top);
}

// The kernel is chosen once per call; the constexpr branches in quantize_rows then drop the
// per-cell switch when every feature shares the linear or the cuts rule.
enum class Kernel { AllLinear, AllCuts, Mixed };

template <Kernel kKernel, typename Bin>
std::uint16_t quantize_rows(const float* values, Bin* bins, float* raw, std::size_t rows, std::size_t feature_count,
                            const FeatureRule* rules, const float* lo, const float* hi, const float* range,
                            std::uint16_t top, std::uint16_t missing_bin) {
  const float top_f = static_cast<float>(top);
  std::uint16_t max_bin = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values + r * feature_count;
    Bin* out = bins + r * feature_count;
    for (std::size_t f = 0; f < feature_count; ++f) {
      const float v = row[f];
      std::uint16_t bin;
      // NaN is tested before any rule, so the missing bin also counts toward max_bin.
      if (std::isnan(v)) {
        bin = missing_bin;
      } else if constexpr (kKernel == Kernel::AllLinear) {
        bin = fast_linear_bin(v, lo[f], hi[f], range[f], top_f, top);
      } else if constexpr (kKernel == Kernel::AllCuts) {
        bin = quantile_bin(v, rules[f].list, rules[f].size, top);
      } else {
        const FeatureRule& rule = rules[f];
        switch (rule.kind) {
          case FeatureRule::Kind::Linear: bin = fast_linear_bin(v, lo[f], hi[f], range[f], top_f, top); break;
          case FeatureRule::Kind::Sorted: bin = rank_bin(v, rule.list, rule.size, top); break;
          default: bin = quantile_bin(v, rule.list, rule.size, top); break;
        }
      }
      out[f] = static_cast<Bin>(bin);
      max_bin = std::max(max_bin, bin);
    }
    // The raw copy is read back from the stored bins, so it holds exactly what the narrowed Bin
    // type kept.
    if (raw != nullptr) {
      float* raw_row = raw + r * feature_count;
      for (std::size_t f = 0; f < feature_count; ++f) raw_row[f] = static_cast<float>(out[f]);
    }
  }
  return max_bin;
}

template <typename Bin>
QuantizedBins<Bin> quantize_dense(std::span<const float> values, std::size_t row_count, std::size_t feature_count,
                                  ContinuousBinningStrategy strategy, const ContinuousBinningMetadataInternal& metadata,
                                  bool keep_raw_values, std::uint16_t top, std::uint16_t missing_bin) {
  const std::vector<FeatureRule> rules = resolve_rules(strategy, metadata, feature_count);
  // Dividing counts only whole rows and cannot overflow. Example: 10 values with 3 features cover
  // 3 rows, so row_count 4 is refused.
  if (values.size() / std::max<std::size_t>(feature_count, 1) < row_count) {
    throw EngineError::contract_violation("values length " + std::to_string(values.size()) +
                                          " does not cover row_count * feature_count");
  }
  // Flat arrays for the linear kernel. Sorted and Cuts features leave zeros here, which their
  // rules never read.
  std::vector<float> lo(feature_count), hi(feature_count), range(feature_count);
  bool all_linear = true, all_cuts = true;
  for (std::size_t f = 0; f < feature_count; ++f) {
    lo[f] = rules[f].lo;
    hi[f] = rules[f].hi;
    range[f] = rules[f].hi - rules[f].lo;
    all_linear = all_linear && rules[f].kind == FeatureRule::Kind::Linear;
    all_cuts = all_cuts && rules[f].kind == FeatureRule::Kind::Cuts;
  }

  QuantizedBins<Bin> result;
  const std::size_t cells = row_count * feature_count;
  result.bins.assign(cells, 0);
  if (keep_raw_values) result.raw.assign(cells, 0.0f);

  std::size_t threads = region_threads();
  if (threads == 0) threads = 1;
  // Each chunk has at least 256 rows. Example: 1000 rows on 8 threads gives 125, raised to 256,
  // which makes 4 chunks, the last of them 232 rows. With 0 rows there are no chunks and max_bin
  // stays 0.
  const std::size_t rows_per_chunk = std::max<std::size_t>(256, row_count / threads);
  const std::size_t chunk_count = (row_count + rows_per_chunk - 1) / rows_per_chunk;
  // Each chunk writes only its own slot and its own rows of bins and raw, so the workers share no
  // mutable state. The slots are merged after parallel_for returns.
  std::vector<std::uint16_t> chunk_max(chunk_count, 0);
  parallel_for(chunk_count, threads, [&](std::size_t chunk) {
    const std::size_t first = chunk * rows_per_chunk;
    const std::size_t rows = std::min(rows_per_chunk, row_count - first);
    const std::size_t offset = first * feature_count;
    float* raw = keep_raw_values ? result.raw.data() + offset : nullptr;
    const auto run = [&]<Kernel kKernel>() {
      return quantize_rows<kKernel>(values.data() + offset, result.bins.data() + offset, raw, rows, feature_count,
                                    rules.data(), lo.data(), hi.data(), range.data(), top, missing_bin);
    };
    if (all_linear) {
      chunk_max[chunk] = run.template operator()<Kernel::AllLinear>();
    } else if (all_cuts) {
      chunk_max[chunk] = run.template operator()<Kernel::AllCuts>();
    } else {
      chunk_max[chunk] = run.template operator()<Kernel::Mixed>();
    }
  });
  for (const std::uint16_t m : chunk_max) result.max_bin = std::max(result.max_bin, m);
  return result;
}

}  // namespace

// The 8-bit form uses the fixed top data bin and missing bin of the u8 encoding.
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
  // The missing bin sits one past the top data bin, for example 4095 gives 4096. At 65535 there is
  // no room, so missing values share the top bin's index.
  const std::uint16_t missing_bin = max_data_bin == std::numeric_limits<std::uint16_t>::max()
                                        ? max_data_bin
                                        : static_cast<std::uint16_t>(max_data_bin + 1);
  return quantize_dense<std::uint16_t>(values, row_count, feature_count, strategy, metadata, keep_raw_values,
                                       max_data_bin, missing_bin);
}

}  // namespace quorlane
