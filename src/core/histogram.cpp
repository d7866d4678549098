#include "core/histogram.h"

namespace quorlane {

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
