#include "binning/binning_metadata.h"

#include <algorithm>
#include <limits>

#include "binning/linear_tail_rank.h"
#include "binning/sorted_columns.h"
#include "core/loop_interrupt.h"
#include "core/parallel.h"

namespace quorlane {

std::pair<std::vector<float>, std::vector<float>> derive_dense_feature_bounds(std::span<const float> values,
                                                                              std::size_t row_count,
                                                                              std::size_t feature_count) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> mins(feature_count, kInf), maxs(feature_count, -kInf);
  if (row_count == 0 || feature_count == 0) return {std::move(mins), std::move(maxs)};
  // Row chunks keep the reads contiguous. Each chunk keeps the first value
  // (in row order) that is strictly smaller/larger, and merging the chunks in
  // order with the same strict test gives what one sequential walk gives.
  const std::size_t threads = region_threads();
  const std::size_t chunk_rows = std::max<std::size_t>(256, (row_count + threads * 8 - 1) / (threads * 8));
  const std::size_t chunk_count = (row_count + chunk_rows - 1) / chunk_rows;
  std::vector<float> chunk_mins(chunk_count * feature_count, kInf);
  std::vector<float> chunk_maxs(chunk_count * feature_count, -kInf);
  LoopInterrupt interrupt;  // checked by the calling thread before each chunk
  parallel_for(chunk_count, threads, [&](std::size_t chunk) {
    if (interrupt.stopped()) return;
    // Restrict lets the strict min/max select compile to MINPS/MAXPS, which
    // keep the accumulator on ties and on NaN exactly like the scalar test.
    float* __restrict lo = chunk_mins.data() + chunk * feature_count;
    float* __restrict hi = chunk_maxs.data() + chunk * feature_count;
    const std::size_t end = std::min(row_count, (chunk + 1) * chunk_rows);
    for (std::size_t r = chunk * chunk_rows; r < end; ++r) {
      const float* __restrict row = values.data() + r * feature_count;
      for (std::size_t f = 0; f < feature_count; ++f) {
        const float v = row[f];
        lo[f] = v < lo[f] ? v : lo[f];
        hi[f] = v > hi[f] ? v : hi[f];
      }
    }
  });
  for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
    for (std::size_t f = 0; f < feature_count; ++f) {
      const float lo = chunk_mins[chunk * feature_count + f];
      const float hi = chunk_maxs[chunk * feature_count + f];
      if (lo < mins[f]) mins[f] = lo;
      if (hi > maxs[f]) maxs[f] = hi;
    }
  }
  return {std::move(mins), std::move(maxs)};
}

std::vector<std::vector<float>> derive_dense_sorted_feature_values(std::span<const float> values,
                                                                   std::size_t row_count, std::size_t feature_count) {
  std::vector<std::vector<float>> sorted(feature_count);
  for_each_sorted_column(values, row_count, feature_count, [&](std::size_t f, std::span<const float> column) {
    sorted[f].assign(column.begin(), column.end());
  });
  return sorted;
}

namespace {

// Ranks of the quantile candidates of a column of n values: floor(k n / m)
// for k = 1 .. m - 1, m = min(n, max_bins); none for n <= 1.
std::vector<std::size_t> quantile_candidate_ranks(std::uint64_t n, std::uint64_t max_bins) {
  std::vector<std::size_t> ranks;
  if (n <= 1) return ranks;
  const std::uint64_t m = std::min<std::uint64_t>(n, max_bins);
  ranks.reserve(m - 1);
  for (std::uint64_t k = 1; k < m; ++k) ranks.push_back(static_cast<std::size_t>(std::min(k * n / m, n - 1)));
  return ranks;
}

// Candidates are kept when strictly greater than the last kept cut, so
// repeated values (and -0.0 after +0.0 or the reverse) collapse.
std::vector<float> collapse_candidates(std::span<const float> candidates) {
  std::vector<float> cuts;
  for (const float candidate : candidates) {
    if (cuts.empty() || candidate > cuts.back()) cuts.push_back(candidate);
  }
  return cuts;
}

}  // namespace

std::vector<float> quantile_cuts_from_sorted(std::span<const float> sorted, std::uint64_t max_bins) {
  const std::vector<std::size_t> ranks = quantile_candidate_ranks(sorted.size(), max_bins);
  std::vector<float> candidates;
  candidates.reserve(ranks.size());
  for (const std::size_t rank : ranks) candidates.push_back(sorted[rank]);
  return collapse_candidates(candidates);
}

std::vector<std::vector<float>> derive_dense_feature_quantile_cuts(std::span<const float> values,
                                                                   std::size_t row_count, std::size_t feature_count,
                                                                   std::uint64_t max_bins) {
  std::vector<std::vector<float>> cuts(feature_count);
  // Only the candidates' order statistics are needed, not whole sorted columns.
  for_each_column_order_statistics(
      values, row_count, feature_count, [&](std::size_t n) { return quantile_candidate_ranks(n, max_bins); },
      [&](std::size_t f, std::span<const float> candidates) { cuts[f] = collapse_candidates(candidates); });
  return cuts;
}

ContinuousBinningMetadataInternal derive_continuous_binning_metadata(std::span<const float> values,
                                                                     std::size_t row_count,
                                                                     std::size_t feature_count,
                                                                     ContinuousBinningStrategy strategy,
                                                                     std::uint64_t max_bins) {
  ContinuousBinningMetadataInternal metadata;
  metadata.uses_continuous_binning = true;
  switch (strategy) {
    case ContinuousBinningStrategy::Rank:
      metadata.feature_sorted_values = derive_dense_sorted_feature_values(values, row_count, feature_count);
      break;
    case ContinuousBinningStrategy::Quantile:
      metadata.feature_quantile_cuts = derive_dense_feature_quantile_cuts(values, row_count, feature_count, max_bins);
      break;
    case ContinuousBinningStrategy::Linear: {
      auto [mins, maxs] = derive_dense_feature_bounds(values, row_count, feature_count);
      metadata.feature_mins = std::move(mins);
      metadata.feature_maxs = std::move(maxs);
      if (linear_tail_rank_enabled_from_env()) {
        auto sorted = derive_dense_sorted_feature_values(values, row_count, feature_count);
        const float threshold = linear_tail_core_span_ratio_threshold_from_env();
        std::vector<bool> flags = derive_linear_tail_rank_plan(sorted, threshold);
        if (std::find(flags.begin(), flags.end(), true) != flags.end()) {
          metadata.feature_sorted_values = std::move(sorted);
        }
        metadata.feature_linear_rank_flags = std::move(flags);
      }
      break;
    }
  }
  return metadata;
}

}  // namespace quorlane
