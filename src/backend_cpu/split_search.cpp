/*
 * Picks the best split of one node from its bundle of feature histograms. best_split_for_histogram
 * routes each histogram to the categorical, general numeric or batched numeric scan. search_bundle
 * then folds the per-feature winners with split_candidate_beats, which compares gains scaled by
 * feature weight. Large bundles compute the per-feature winners on the thread pool and small ones
 * serially, but both paths fold in bundle order, so they return the same winner. The two public
 * entry points differ only in whether a morph context is passed down.
 */
#include "backend_cpu/split_search.h"

#include <vector>

#include "backend_cpu/split_categorical.h"
#include "backend_cpu/split_numeric.h"
#include "core/parallel.h"

namespace quorlane {

namespace {

// A feature at or past the end of feature_weights keeps its raw gain. For example, with weights
// {2.0, 0.5}, feature 1 with gain 4 scores 2, while feature 5 with gain 4 scores 4.
float weighted_gain(const SplitCandidate& candidate, std::span<const float> feature_weights) noexcept {
  if (candidate.feature_index < feature_weights.size()) {
    return feature_weights[candidate.feature_index] * candidate.gain;
  }
  return candidate.gain;
}

// A linear scan that returns the first pair whose index matches, so a feature listed twice uses
// its first category count. A null result means the feature is numeric.
const std::pair<std::size_t, std::size_t>* find_categorical(CategoricalFeatureSpan categorical_features,
                                                            std::uint32_t feature) noexcept {
  for (const auto& pair : categorical_features) {
    if (pair.first == feature) return &pair;
  }
  return nullptr;
}

// Per-feature winners (on the pool for bundles above 15 histograms and
// kSplitSearchPoolBins bins, each worker writing its own slot), then one fold
// in bundle order. The comparison is a total
// order on the finite weighted gains that reach it, keeping the first of
// equals, so this fold gives the same winner as any split-and-merge order.
std::optional<SplitCandidate> search_bundle(const HistogramBundle& bundle, const SplitSearchOptions& options,
                                            std::span<const float> feature_weights,
                                            CategoricalFeatureSpan categorical_features, const MorphContext* morph,
                                            const FactorSplitContext* factor) {
  const std::vector<FeatureHistogram>& histograms = bundle.feature_histograms;
  const std::size_t count = histograms.size();
  std::optional<SplitCandidate> best;
  std::size_t total_bins = 0;
  for (const FeatureHistogram& histogram : histograms) total_bins += histogram.bins.size();
  // The bundle goes to the pool only when both limits are passed. For example, 28 features of 256
  // bins (7168 bins) stay serial, while 20 features of 4096 bins (81920 bins, more than 15
  // features) go to the pool.
  if (count <= kSplitSearchSerialFeatures || total_bins < kSplitSearchPoolBins) {
    for (const FeatureHistogram& histogram : histograms) {
      auto candidate =
          best_split_for_histogram(histogram, bundle.node_id, options, categorical_features, morph, factor);
      // The first non-empty candidate is taken as is. Later ones replace it only with a strictly
      // greater weighted gain.
      if (candidate && (!best || split_candidate_beats(*candidate, *best, feature_weights))) {
        best = std::move(candidate);
      }
    }
    return best;
  }
  // There is one slot per histogram, so each task writes only its own index and needs no locking.
  std::vector<std::optional<SplitCandidate>> candidates(count);
  parallel_for_dynamic(count, region_threads(), [&](std::size_t i) {
    candidates[i] =
        best_split_for_histogram(histograms[i], bundle.node_id, options, categorical_features, morph, factor);
  });
  // Folding in index order rather than completion order keeps the earlier histogram on ties,
  // matching the serial path.
  for (auto& candidate : candidates) {
    if (candidate && (!best || split_candidate_beats(*candidate, *best, feature_weights))) best = std::move(candidate);
  }
  return best;
}

}  // namespace

std::optional<SplitCandidate> best_split_for_histogram(const FeatureHistogram& histogram, std::uint32_t node_id,
                                                       const SplitSearchOptions& options,
                                                       CategoricalFeatureSpan categorical_features,
                                                       const MorphContext* morph, const FactorSplitContext* factor) {
  // The categorical check comes first, so a declared categorical feature never reaches a numeric
  // scan, even under a morph context.
  if (const auto* categorical = find_categorical(categorical_features, histogram.feature_index)) {
    return best_split_for_categorical_feature(histogram, node_id, options, categorical->second, morph, factor);
  }
  // Any of these three extras needs the general scan, because the batched scan computes only the
  // plain gain.
  if (morph != nullptr || factor != nullptr || options.uncertainty_coefficient.has_value()) {
    return best_split_for_feature_general(histogram, node_id, options, morph, factor);
  }
  return best_split_for_feature_batched(histogram, node_id, options);
}

bool split_candidate_beats(const SplitCandidate& challenger, const SplitCandidate& best,
                           std::span<const float> feature_weights) noexcept {
  return weighted_gain(challenger, feature_weights) > weighted_gain(best, feature_weights);
}

std::optional<SplitCandidate> best_split_with_options_internal(const HistogramBundle& bundle,
                                                               const SplitSearchOptions& options,
                                                               std::span<const float> feature_weights,
                                                               CategoricalFeatureSpan categorical_features,
                                                               const FactorSplitContext* factor) {
  // With no morph context, the general scan runs only for a factor context or an uncertainty
  // coefficient.
  return search_bundle(bundle, options, feature_weights, categorical_features, nullptr, factor);
}

std::optional<SplitCandidate> best_split_morph_internal(const HistogramBundle& bundle,
                                                        const SplitSearchOptions& options,
                                                        std::span<const float> feature_weights,
                                                        CategoricalFeatureSpan categorical_features,
                                                        const MorphContext& morph,
                                                        const FactorSplitContext* factor) {
  // The morph context is passed by reference here, so it is never null, and every numeric feature
  // therefore takes the general scan.
  return search_bundle(bundle, options, feature_weights, categorical_features, &morph, factor);
}

}  // namespace quorlane
