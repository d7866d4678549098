/*
 * Derives a sibling node's histogram bundle by subtracting one child's bundle from its parent's,
 * feature by feature and bin by bin, so only one child needs building from its rows; a
 * feature-count mismatch throws.
 */
#include "engine/tree_build/node_steps.h"

#include <algorithm>
#include <string>

namespace quorlane {

HistogramBundle subtract_histogram_bundle(const HistogramBundle& parent, const HistogramBundle& child,
                                          std::uint32_t node_id) {
  const std::size_t features = parent.feature_histograms.size();
  if (features != child.feature_histograms.size()) {
    throw EngineError::contract_violation("parent histogram feature count " + std::to_string(features) +
                                          " does not match child histogram feature count " +
                                          std::to_string(child.feature_histograms.size()));
  }
  // Every sibling feature gets the bin count of the parent's first feature; with no features the
  // bundle is empty.
  const std::size_t bins = features == 0 ? 0 : parent.feature_histograms.front().bins.size();
  HistogramBundle sibling;
  sibling.node_id = node_id;
  sibling.feature_histograms.resize(features);
  for (std::size_t j = 0; j < features; ++j) {
    const FeatureHistogram& p = parent.feature_histograms[j];
    const FeatureHistogram& c = child.feature_histograms[j];
    FeatureHistogram& s = sibling.feature_histograms[j];
    s.feature_index = p.feature_index;
    s.bins.assign(bins, HistogramBin{});
    // Bins past the shortest of the three lengths stay zeroed.
    const std::size_t shared = std::min({bins, p.bins.size(), c.bins.size()});
    for (std::size_t b = 0; b < shared; ++b) {
      // For example, a parent bin gradient sum of 5.0 minus a child's 3.0 gives the sibling 2.0.
      s.bins[b].sum_gradient = p.bins[b].sum_gradient - c.bins[b].sum_gradient;
      s.bins[b].sum_hessian = p.bins[b].sum_hessian - c.bins[b].sum_hessian;
      s.bins[b].sum_gradient_sq = p.bins[b].sum_gradient_sq - c.bins[b].sum_gradient_sq;
      s.bins[b].count = p.bins[b].count - c.bins[b].count;  // wraps like u32 arithmetic
    }
  }
  return sibling;
}

}  // namespace quorlane
