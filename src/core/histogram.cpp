/*
 * Looks up slots of compact feature histograms by binary search over their ascending slot_bins,
 * and builds zeroed bundles of full-width histograms.
 */
#include "core/histogram.h"

#include <algorithm>

namespace quorlane {

std::size_t FeatureHistogram::compact_slots_below(std::size_t bin) const noexcept {
  // The position lower_bound finds is the count of listed bins below `bin`: with slot_bins {0, 3,
  // 7}, bin 5 gives 2.
  return static_cast<std::size_t>(std::lower_bound(slot_bins.begin(), slot_bins.end(), bin) - slot_bins.begin());
}

std::optional<std::size_t> FeatureHistogram::compact_slot_of(std::size_t bin) const noexcept {
  const std::size_t slot = compact_slots_below(bin);
  // With slot_bins {0, 3, 7}, bin 7 gives slot 2, while bin 5 lands on slot 2 whose bin is 7, so
  // it has no slot.
  if (slot < std::min(bins.size(), slot_bins.size()) && slot_bins[slot] == bin) return slot;
  return std::nullopt;
}

HistogramBundle HistogramBundle::new_zeroed(std::span<const std::uint32_t> feature_indices,
                                            std::size_t bins_per_feature) {
  HistogramBundle bundle;
  bundle.feature_histograms.reserve(feature_indices.size());
  for (std::uint32_t feature : feature_indices) {
    FeatureHistogram histogram;
    // slot_bins stays empty, so every histogram made here is full width.
    histogram.bins.assign(bins_per_feature, HistogramBin{});
    histogram.feature_index = feature;
    bundle.feature_histograms.push_back(std::move(histogram));
  }
  return bundle;
}

}  // namespace quorlane
