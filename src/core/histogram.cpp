#include "core/histogram.h"

#include <algorithm>

namespace quorlane {

std::size_t FeatureHistogram::slots_below(std::size_t bin) const noexcept {
  if (!compact()) return std::min(bin, bins.size());
  return static_cast<std::size_t>(std::lower_bound(slot_bins.begin(), slot_bins.end(), bin) - slot_bins.begin());
}

std::optional<std::size_t> FeatureHistogram::slot_of(std::size_t bin) const noexcept {
  const std::size_t slot = slots_below(bin);
  const std::size_t slots = compact() ? std::min(bins.size(), slot_bins.size()) : bins.size();
  if (slot < slots && bin_of_slot(slot) == bin) return slot;
  return std::nullopt;
}

HistogramBundle HistogramBundle::new_zeroed(std::span<const std::uint32_t> feature_indices,
                                            std::size_t bins_per_feature) {
  HistogramBundle bundle;
  bundle.feature_histograms.reserve(feature_indices.size());
  for (std::uint32_t feature : feature_indices) {
    FeatureHistogram histogram;
    histogram.bins.assign(bins_per_feature, HistogramBin{});
    histogram.feature_index = feature;
    bundle.feature_histograms.push_back(std::move(histogram));
  }
  return bundle;
}

}  // namespace quorlane
