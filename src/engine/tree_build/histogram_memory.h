// The most memory a fit's histograms can hold at once, and the check that
// refuses a fit whose histograms would not fit into the memory left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/binned_matrix.h"
#include "core/train_params.h"
#include "engine/tree_build/controls.h"

namespace quorlane {

struct HistogramMemoryProjection {
  std::uint64_t bundle_bytes = 0;  // one node's histograms over every feature
  std::uint64_t bundles = 0;       // node bundles alive at once in one tree, at most
  std::uint64_t bytes = 0;         // every tree's bundles and kept spares, and the per-thread scratch
};

// An upper bound of the histogram memory of one fit with `threads` pool
// threads, `factor_count` factor exposures (for the split penalty) and
// `concurrent_trees` trees growing side by side (the classes of a multiclass
// round, each on a thread of its own). The bundles a tree keeps (a level-wise tree's unprocessed nodes
// of one level and the children of the processed ones; a leaf-wise tree's
// pending leaves, with the children of the splits worked out ahead) belong
// to nodes whose rows do not overlap, each with at least min_rows_per_leaf
// rows (the root with all of them), no deeper than the depth limit minus
// one, and each a leaf of the tree so far. So they are at most
// min(2^(depth limit - 1), max(1, rows / min_rows_per_leaf), max_leaves),
// plus one filtered copy while a node under interaction constraints is
// searched. Each bundle holds every feature's slots (the compact layout's, or
// the full width) of 16 bytes each. Added to them, per tree: the bundles kept
// for reuse (at most HistogramSpares::kMaxBytes) and the linear leaves'
// per-bin statistics; per thread: the batched scan's buffers and the split
// penalty's per-bin exposures.
HistogramMemoryProjection project_histogram_memory(const BinnedMatrix& binned, const TrainParams& params,
                                                   const IterationControls& controls, std::size_t threads,
                                                   std::size_t factor_count, std::size_t concurrent_trees);

// Throws EngineError::invalid_config "projected histogram memory {} exceeds
// the {} available; lower continuous_binning_max_bins, max_depth or
// max_leaves" (sizes as format_memory_size writes them) when `projected`
// exceeds `available`; does nothing when the available memory is unknown.
void check_histogram_memory(std::uint64_t projected, std::optional<std::uint64_t> available);

}  // namespace quorlane
