// Derivations of the continuous-binning metadata from training values.
//
// All take a row-major f32 matrix (row r, feature f at r * feature_count + f)
// and run on the worker pool; results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "binning/binning_strategy.h"

namespace quorlane {

// Per-feature (mins, maxs) over the non-NaN values; a feature without any
// has +inf and -inf. Ties keep the value seen first in row order.
std::pair<std::vector<float>, std::vector<float>> derive_dense_feature_bounds(std::span<const float> values,
                                                                              std::size_t row_count,
                                                                              std::size_t feature_count);

// Per feature, the non-NaN values ascending in IEEE total order, duplicates kept.
std::vector<std::vector<float>> derive_dense_sorted_feature_values(std::span<const float> values,
                                                                   std::size_t row_count, std::size_t feature_count);

// The strictly increasing quantile cuts of one ascending list (at most
// min(n, max_bins) - 1 of them).
std::vector<float> quantile_cuts_from_sorted(std::span<const float> sorted, std::uint64_t max_bins);

// Per feature, quantile_cuts_from_sorted of its sorted values.
std::vector<std::vector<float>> derive_dense_feature_quantile_cuts(std::span<const float> values,
                                                                   std::size_t row_count, std::size_t feature_count,
                                                                   std::uint64_t max_bins);

// The metadata of one training binning for a strategy. Under Linear it reads
// the linear-tail switches from the environment.
ContinuousBinningMetadataInternal derive_continuous_binning_metadata(std::span<const float> values,
                                                                     std::size_t row_count,
                                                                     std::size_t feature_count,
                                                                     ContinuousBinningStrategy strategy,
                                                                     std::uint64_t max_bins);

}  // namespace quorlane
