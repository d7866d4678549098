// Rewriting stored bin thresholds into feature values.
#include <limits>
#include <string>

#include "core/linear_bin_threshold.h"
#include "core/numeric.h"
#include "predictor/predictor.h"

namespace quorlane {

template <typename Rule>
void Predictor::rewrite_thresholds(Rule&& rule) {
  // Every node of every tree; the terminal node at position 0 is not a split.
  for (std::size_t p = 1; p < forest_.nodes.size(); ++p) {
    CompactNode& node = forest_.nodes[p];
    node.threshold = rule(node.threshold, static_cast<std::size_t>(node.feature));
  }
  strict_thresholds_ = true;
}

void Predictor::convert_bin_thresholds_to_float(std::span<const float> feature_mins,
                                                 std::span<const float> feature_maxs, std::uint16_t n_bins) {
  const std::size_t features = feature_count();
  if (feature_mins.size() != features || feature_maxs.size() != features) {
    throw PredictorError::invalid_input("feature_mins/maxs length (" + std::to_string(feature_mins.size()) + "/" +
                                        std::to_string(feature_maxs.size()) + ") must match feature_count " +
                                        std::to_string(features));
  }
  const float n = static_cast<float>(n_bins);
  rewrite_thresholds([&](float t, std::size_t f) {
    // A node on a feature the lists do not cover keeps its threshold; scoring
    // rejects such a model anyway.
    if (f >= features) return t;
    return linear_bin_threshold(feature_mins[f], feature_maxs[f], t, n);
  });
}

void Predictor::convert_bin_thresholds_to_float_quantile(std::span<const std::vector<float>> feature_cuts) {
  const std::size_t features = feature_count();
  if (feature_cuts.size() != features) {
    throw PredictorError::invalid_input("feature_cuts length " + std::to_string(feature_cuts.size()) +
                                        " must match feature_count " + std::to_string(features));
  }
  rewrite_thresholds([&](float t, std::size_t f) {
    if (f >= features) return t;
    const std::vector<float>& cuts = feature_cuts[f];
    const auto bin = saturating_cast<std::uint64_t>(t);
    return bin < cuts.size() ? cuts[bin] : std::numeric_limits<float>::max();
  });
}

void Predictor::convert_bin_thresholds_to_float_prebinned() {
  rewrite_thresholds([](float t, std::size_t) { return t + 0.5f; });
}

}  // namespace quorlane
