/*
 * Maps strategy names to and from the enum and computes the bin of one value from a training
 * binning's metadata. quantize_value sends NaN to the missing bin, then dispatches on the
 * strategy. Linear scales between the feature's minimum and maximum unless the feature carries a
 * rank flag, in which case it ranks like Rank against the sorted values. Quantile counts the cuts
 * at or below the value.
 */
#include "binning/binning_strategy.h"

#include <string>

#include "model/error.h"

namespace quorlane {

ContinuousBinningStrategy parse_continuous_binning_strategy(std::string_view text) {
  if (text == "linear") return ContinuousBinningStrategy::Linear;
  if (text == "rank") return ContinuousBinningStrategy::Rank;
  if (text == "quantile") return ContinuousBinningStrategy::Quantile;
  // Matching is exact and case-sensitive, so "Linear" or " linear" is refused with the received
  // text quoted.
  throw EngineError::invalid_config("continuous_binning_strategy must be one of: linear, quantile, rank; received '" +
                                    std::string(text) + "'");
}

std::string_view continuous_binning_strategy_name(ContinuousBinningStrategy strategy) noexcept {
  switch (strategy) {
    case ContinuousBinningStrategy::Linear: return "linear";
    case ContinuousBinningStrategy::Rank: return "rank";
    case ContinuousBinningStrategy::Quantile: return "quantile";
  }
  // Reached only for a value outside the three enumerators, which gets an empty name.
  return "";
}

std::uint16_t quantize_value(float value, std::size_t feature, ContinuousBinningStrategy strategy,
                             const ContinuousBinningMetadataInternal& metadata, std::uint16_t top,
                             std::uint16_t missing_bin) noexcept {
  using namespace binning_detail;
  // NaN is caught before any rule runs, because count_at_or_below requires a non-NaN value.
  if (std::isnan(value)) return missing_bin;
  switch (strategy) {
    case ContinuousBinningStrategy::Linear: {
      // The flag list is optional; when it is absent, every feature takes the min/max rule.
      if (metadata.feature_linear_rank_flags && (*metadata.feature_linear_rank_flags)[feature]) {
        const auto& sorted = (*metadata.feature_sorted_values)[feature];
        return rank_bin(value, sorted.data(), sorted.size(), top);
      }
      // Example: with min 0, max 10 and top 254, the value 5 gives 254 * 0.5 = 127.
      return linear_bin(value, (*metadata.feature_mins)[feature], (*metadata.feature_maxs)[feature], top);
    }
    case ContinuousBinningStrategy::Rank: {
      const auto& sorted = (*metadata.feature_sorted_values)[feature];
      // Example: with sorted [1, 2, 3] and the value 2.5, two entries are <= it, so r = 1 and u =
      // 1 * 254 / 2 = 127.
      return rank_bin(value, sorted.data(), sorted.size(), top);
    }
    case ContinuousBinningStrategy::Quantile: {
      const auto& cuts = (*metadata.feature_quantile_cuts)[feature];
      // Example: with cuts [1, 3] and the value 2, one cut is <= it, so the bin is 1, never above
      // top.
      return quantile_bin(value, cuts.data(), cuts.size(), top);
    }
  }
  // Like the empty name, reached only for a value outside the enumerators.
  return 0;
}

}  // namespace quorlane
