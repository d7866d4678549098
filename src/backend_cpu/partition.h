// Row partition: routes a node's rows to the two children of a split and
// recomputes each side's gradient sums from the rows' gradient pairs.
#pragma once

#include <cstddef>
#include <span>

#include "core/binned_matrix.h"
#include "core/gradient.h"
#include "model/tree.h"

namespace quorlane {

// Nodes with at least this many rows are routed in chunks on the pool.
inline constexpr std::size_t kPartitionPoolRows = 50000;

// Nodes from this many rows up to kPartitionPoolRows are routed on the whole
// pool (their sums stay one chain per side, in node order); smaller nodes
// stay on the calling thread.
inline constexpr std::size_t kSharedRoutingRows = 2048;

// Rows per chunk of the pool path: max(rows / pool, 4096), a pool of 0
// counting as 1.
std::size_t partition_chunk_length(std::size_t rows, std::size_t pool) noexcept;

// Whether this CPU runs the sixteen-rows-at-a-time routing of numeric splits
// (AVX-512); without it every split takes the scalar loop.
bool partition_wide_routing_available() noexcept;

// Tests and benchmarks: whether numeric splits may take the wide routing when
// the CPU has it (default true). Returns the previous setting. Both routings
// give the same lists.
bool set_partition_wide_routing(bool allowed) noexcept;

// Missing bin -> default_left; numeric -> bin <= threshold_bin; categorical
// without a bitset -> default_left; with one -> its bit (a category past the
// bitset goes right).
bool split_sends_left(const SplitCandidate& split, std::uint32_t bin, std::uint32_t missing_bin) noexcept;

// Both lists keep the node's row order. Below 50000 rows the side sums take
// the rows in node order; from 50000 rows they are sums of per-chunk sums in
// chunk order (so they may differ in the last bits between pool sizes).
// Throws EngineError for a node row out of range, a gradient count other than
// row_count, or a split feature at or past feature_count (in that order).
PartitionResult apply_split_with_stats(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                       const NodeSlice& node, const SplitCandidate& split);

}  // namespace quorlane
