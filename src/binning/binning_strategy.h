// Continuous-binning strategies, bin layouts and the per-feature description
// of one training binning.
//
// Bin layout: with max_bins <= 255 bins are 8-bit, bin 255 is missing, and the
// linear and rank rules always scale to 254 (only quantile cuts depend on
// max_bins); above 255 bins are 16-bit, data bins run 0..max_bins-2 and bin
// max_bins-1 is missing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/numeric.h"

namespace quorlane {

enum class ContinuousBinningStrategy : std::uint8_t { Linear = 0, Rank = 1, Quantile = 2 };

// "linear", "rank" or "quantile" exactly; anything else throws
// EngineError::invalid_config.
ContinuousBinningStrategy parse_continuous_binning_strategy(std::string_view text);
std::string_view continuous_binning_strategy_name(ContinuousBinningStrategy strategy) noexcept;

inline constexpr std::uint64_t kMinContinuousBins = 2;
inline constexpr std::uint64_t kMaxContinuousBins = 65535;
// Top data bin of the 8-bit layout and its missing bin.
inline constexpr std::uint16_t kMaxDataBinU8 = 254;
inline constexpr std::uint16_t kMissingBinU8 = 255;

inline bool uses_wide_bins(std::uint64_t max_bins) noexcept { return max_bins > 255; }
// Top bin of the linear and rank rules (also the cap of quantile bins).
inline std::uint16_t max_data_bin_for(std::uint64_t max_bins) noexcept {
  return uses_wide_bins(max_bins) ? static_cast<std::uint16_t>(max_bins - 2) : kMaxDataBinU8;
}
inline std::uint16_t missing_bin_for(std::uint64_t max_bins) noexcept {
  return uses_wide_bins(max_bins) ? static_cast<std::uint16_t>(max_bins - 1) : kMissingBinU8;
}

// Which lists are present tells the strategy. Every present list has one
// entry per feature; sorted lists ascend in IEEE total order; cut lists are
// strictly increasing with at most max_bins - 1 entries. A feature without a
// non-missing value has minimum +inf and maximum -inf.
struct ContinuousBinningMetadataInternal {
  std::optional<std::vector<float>> feature_mins;                      // Linear
  std::optional<std::vector<float>> feature_maxs;                      // Linear
  std::optional<std::vector<std::vector<float>>> feature_sorted_values;  // Rank; Linear with flagged features
  std::optional<std::vector<std::vector<float>>> feature_quantile_cuts;  // Quantile
  std::optional<std::vector<bool>> feature_linear_rank_flags;          // Linear with the tail switch on
  bool uses_continuous_binning = false;                                // false for pre-binned input

  bool operator==(const ContinuousBinningMetadataInternal&) const = default;
};

namespace binning_detail {

// floor(u + 0.5) for u >= 0, ceil(u - 0.5) below, in f32; NaN gives 0, the
// integer conversion saturates, and the result is clamped to [0, top].
inline std::uint16_t round_scaled_bin(float u, std::uint16_t top) noexcept {
  const float rounded = u >= 0.0f ? std::floor(u + 0.5f) : std::ceil(u - 0.5f);
  const std::int64_t b = saturating_cast<std::int64_t>(rounded);
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(b, 0, top));
}

// Number of entries of the ascending list that are <= value (numeric
// comparison, so -0.0 equals +0.0; value is never NaN here). Branch-free: the
// window halves each step and moves by a mask rather than a select, since
// compilers turn the select into a branch that mispredicts on real data.
inline std::size_t count_at_or_below(const float* sorted, std::size_t size, float value) noexcept {
  if (size == 0) return 0;
  std::size_t base = 0;
  std::size_t len = size;
  while (len > 1) {
    const std::size_t half = len / 2;
    base += half & (std::size_t{0} - static_cast<std::size_t>(sorted[base + half - 1] <= value));
    len -= half;
  }
  return base + (sorted[base] <= value ? 1 : 0);
}

inline std::uint16_t linear_bin(float value, float lo, float hi, std::uint16_t top) noexcept {
  if (value <= lo) return 0;
  if (value >= hi) return top;
  if (hi - lo <= 1e-6f) return 0;
  // The quotient first, then the product, in f32.
  const float u = static_cast<float>(top) * ((value - lo) / (hi - lo));
  return round_scaled_bin(u, top);
}

inline std::uint16_t rank_bin(float value, const float* sorted, std::size_t size, std::uint16_t top) noexcept {
  if (size < 2) return 0;
  const std::size_t c = count_at_or_below(sorted, size, value);
  std::size_t r = c == 0 ? 0 : c - 1;
  r = std::min(r, size - 1);
  const float u = (static_cast<float>(r) * static_cast<float>(top)) / static_cast<float>(size - 1);
  return round_scaled_bin(u, top);
}

inline std::uint16_t quantile_bin(float value, const float* cuts, std::size_t size, std::uint16_t top) noexcept {
  const std::size_t c = count_at_or_below(cuts, size, value);
  return static_cast<std::uint16_t>(std::min<std::size_t>(c, top));
}

}  // namespace binning_detail

// The bin of one value. Assumes the lists the strategy needs are present and
// hold an entry for `feature` (the whole-matrix quantizers check that).
std::uint16_t quantize_value(float value, std::size_t feature, ContinuousBinningStrategy strategy,
                             const ContinuousBinningMetadataInternal& metadata, std::uint16_t top,
                             std::uint16_t missing_bin) noexcept;

}  // namespace quorlane
