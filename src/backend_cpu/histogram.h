// Histogram construction: per node, the gradient sums of every bin of every
// feature in the round's feature tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "core/gradient.h"
#include "core/histogram.h"

namespace quorlane {

// Slots per feature histogram: max(max_bin, missing_bin) + 1, so that every
// bin the matrix validator accepts (a data bin or the missing bin) has one.
std::size_t histogram_bin_count(const BinnedMatrix& matrix) noexcept;

// Whether a build of `rows` node rows over `total_width` features runs on the
// worker pool: pool of two or more, at least two features to share out, and
// rows * width >= 131072 (an overflowing product counts as large).
bool histogram_build_uses_pool(std::size_t rows, std::size_t total_width, std::size_t pool) noexcept;

// The node's histograms over every feature of every tile, in tile order and
// ascending feature order within a tile; a feature listed in two tiles gets
// two histograms. Each bin sums its rows in node row order, so the result does
// not depend on the pool size. Throws EngineError for an empty tile list, a
// gradient count other than row_count, a node row out of range, or a tile
// ending past feature_count (checked in that order, before any work).
HistogramBundle build_histograms(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                 const NodeSlice& node, std::span<const FeatureTile> tiles);

// The histograms of one tile (serial), with at least `bin_count` slots each.
// Throws for a tile ending past feature_count, then for the checks of
// build_histograms.
std::vector<FeatureHistogram> build_feature_histograms_for_tile(const BinnedMatrix& matrix,
                                                                std::span<const GradientPair> gradients,
                                                                const NodeSlice& node, const FeatureTile& tile,
                                                                std::size_t bin_count);

}  // namespace quorlane
