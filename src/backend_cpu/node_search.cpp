#include "backend_cpu/node_search.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "backend_cpu/histogram_subtraction.h"
#include "core/parallel.h"

namespace quorlane {

namespace {

// Work below which a node stays on the calling thread, in histogram cells
// (one row of one feature). A scan costs about three cells per bin, so the
// two 28-feature searches of a split (256 bins each) weigh some 43,000 cells
// and go to the pool on their own: waking spinning workers costs a few
// microseconds, the scans tens.
constexpr std::size_t kPoolWorkCells = 32768;
constexpr std::size_t kScanCellsPerBin = 3;

bool same_shape(const HistogramBundle& a, const HistogramBundle& b) noexcept {
  if (a.feature_histograms.size() != b.feature_histograms.size()) return false;
  for (std::size_t j = 0; j < a.feature_histograms.size(); ++j) {
    if (a.feature_histograms[j].bins.size() != b.feature_histograms[j].bins.size()) return false;
  }
  return true;
}

std::size_t region_threads_for(std::size_t rows, std::size_t features, std::size_t bins, std::size_t searches) {
  if (features < 2 || pool_size() < 2) return 1;
  const std::size_t work = rows * features + searches * features * bins * kScanCellsPerBin;
  return work >= kPoolWorkCells ? region_threads() : 1;
}

bool searchable(const NodeSearchSettings& settings, std::size_t position) noexcept {
  return settings.searchable.empty() || (position < settings.searchable.size() && settings.searchable[position] != 0);
}

std::optional<SplitCandidate> search(const NodeSearchSettings& settings, const FeatureHistogram& histogram,
                                     std::uint32_t node_id, const FactorSplitContext* factor) {
  return best_split_for_histogram(histogram, node_id, *settings.options, settings.categorical_features,
                                  settings.morph, factor);
}

// The bundle search's combine: per-feature winners in bundle order, strictly
// greater weighted gain replacing the best so far.
std::optional<SplitCandidate> combine(std::vector<std::optional<SplitCandidate>>& candidates,
                                      const NodeSearchSettings& settings) {
  std::optional<SplitCandidate> best;
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    std::optional<SplitCandidate>& candidate = candidates[j];
    if (!candidate || !searchable(settings, j)) continue;
    if (!best || split_candidate_beats(*candidate, *best, settings.feature_weights)) best = std::move(candidate);
  }
  return best;
}

}  // namespace

NodeSearchResult build_and_search_nodes(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                        std::span<const FeatureTile> tiles, const NodeSearchSettings& settings,
                                        const NodeSearchTarget& built, HistogramBundle* derived_histograms,
                                        const NodeSearchTarget& derived, HistogramBundle spare) {
  std::size_t features = 0;
  for (const FeatureTile& tile : tiles) {
    if (tile.end_feature > tile.start_feature) features += tile.end_feature - tile.start_feature;
  }
  const std::size_t bins = histogram_bin_count(matrix);
  const std::size_t searches = derived_histograms != nullptr ? 2 : 1;
  const std::size_t threads = region_threads_for(built.slice->row_indices.size(), features, bins, searches);
  NodeHistogramBuild build(matrix, gradients, *built.slice, tiles, threads, std::move(spare));
  try {
    if (built.factor != nullptr) validate_factor_split_context(*built.factor);
    if (derived_histograms != nullptr && derived.factor != nullptr) validate_factor_split_context(*derived.factor);
  } catch (...) {
    build.check_rows();  // a bad node row comes first
    throw;
  }

  HistogramBundle& built_bundle = build.bundle();
  const std::uint32_t built_id = built.slice->node_id;
  const std::uint32_t derived_id = derived_histograms != nullptr ? derived.slice->node_id : 0;
  // A parent bundle of another shape cannot be paired with the new one bin by
  // bin; the step-by-step subtraction decides what that means.
  const bool fused_subtraction = derived_histograms != nullptr && same_shape(*derived_histograms, built_bundle);
  if (fused_subtraction) derived_histograms->node_id = derived_id;

  std::vector<std::optional<SplitCandidate>> built_candidates(built_bundle.feature_histograms.size());
  std::vector<std::optional<SplitCandidate>> derived_candidates(fused_subtraction ? built_candidates.size() : 0);
  parallel_two_loops(
      threads, build.pack_chunk_count(), [&](std::size_t c) { build.pack(c); }, build.unit_count(),
      [&](std::size_t u) {
        build.build_unit(u);
        const auto [first, last] = build.unit_range(u);
        for (std::size_t j = first; j < last; ++j) {
          const bool open = searchable(settings, j);
          if (open) built_candidates[j] = search(settings, built_bundle.feature_histograms[j], built_id, built.factor);
          if (!fused_subtraction) continue;
          FeatureHistogram& sibling = derived_histograms->feature_histograms[j];
          subtract_histogram_bins(sibling.bins.data(), built_bundle.feature_histograms[j].bins.data(),
                                  sibling.bins.data(), sibling.bins.size());
          if (open) derived_candidates[j] = search(settings, sibling, derived_id, derived.factor);
        }
      });

  NodeSearchResult result;
  result.built_split = combine(built_candidates, settings);
  if (derived_histograms != nullptr && !fused_subtraction) {
    subtract_histogram_bundle_in_place(*derived_histograms, built_bundle, derived_id);
    derived_candidates.resize(derived_histograms->feature_histograms.size());
    for (std::size_t j = 0; j < derived_candidates.size(); ++j) {
      if (searchable(settings, j)) {
        derived_candidates[j] = search(settings, derived_histograms->feature_histograms[j], derived_id, derived.factor);
      }
    }
  }
  if (derived_histograms != nullptr) result.derived_split = combine(derived_candidates, settings);
  result.built = std::move(built_bundle);
  return result;
}

}  // namespace quorlane
