// Row partition: routes a node's rows to the two children of a split and
// recomputes each side's gradient sums from the rows' gradient pairs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "core/binned_matrix.h"
#include "backend_cpu/histogram.h"
#include "core/gradient.h"
#include "model/tree.h"

namespace quorlane {

// Nodes with at least this many rows are routed in chunks on the pool.
inline constexpr std::size_t kPartitionPoolRows = 50000;

// Nodes from this many rows up to kPartitionPoolRows are routed on the whole
// pool (their sums stay one chain per side, in node order); smaller nodes
// stay on the calling thread.
inline constexpr std::size_t kSharedRoutingRows = 2048;

// Rows per chunk of the pool path, whatever the pool size: the side sums of a
// pooled node are sums of per-chunk sums, so a chunk length that followed the
// pool size would make the model depend on the machine's core count.
inline constexpr std::size_t kPartitionChunkRows = 16384;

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

// The partition of a node routed in pieces, in two stages.
//
// The constructor checks the inputs as apply_split_with_stats does and routes
// the node's rows in consecutive pieces on the pool (one job): pieces of
// kPartitionChunkRows rows for a node of kPartitionPoolRows rows or more,
// else one piece per thread. Each piece routes its rows into side lists of
// its own; a piece of kPartitionChunkRows rows also sums its rows' gradient
// terms per side.
//
// The second stage puts the result together from the pieces, with tasks that
// the caller runs in a job of its own, possibly beside other work, after
// prepare(): one copy task per piece (its lists into the result lists) and,
// below kPartitionPoolRows rows, one sum task per side (the side's rows in
// list order, one chain from 0, the serial partition's adds). The lists and
// sums equal apply_split_with_stats'.
//
// The pieces live in buffers of the constructing thread, so a thread holds
// one routing at a time; the gradients must outlive the routing.
//
// A routing built on buffers of the caller's leaves the pieces to the caller,
// who can route those of many nodes in one job: route(p) for every piece,
// then count(), then the second stage as above.
class SplitRouting {
 public:
  struct Piece {
    std::size_t left = 0;                       // rows routed left
    std::size_t left_at = 0;                    // list positions of the piece's first rows
    std::size_t right_at = 0;
    HistogramBin left_sums{}, right_sums{};     // kPartitionChunkRows pieces only (count unused)
  };

  // Where the caller's routing keeps its pieces: `lists` holds 2 x the
  // node's rows entries, `pieces` piece_count_for(rows, threads) entries.
  struct Buffers {
    std::uint32_t* lists = nullptr;
    Piece* pieces = nullptr;
  };

  SplitRouting(const BinnedMatrix& matrix, std::span<const GradientPair> gradients, const NodeSlice& node,
               const SplitCandidate& split, std::size_t threads);

  // Checks the inputs as the other constructor does and routes nothing yet.
  // `threads` only sets the piece length (it need not be the pool's size).
  // The matrix, the node and the split must outlive the routing.
  SplitRouting(const BinnedMatrix& matrix, std::span<const GradientPair> gradients, const NodeSlice& node,
               const SplitCandidate& split, std::size_t threads, Buffers buffers);

  // Pieces of a node of `rows` rows routed for `threads` threads.
  static std::size_t piece_count_for(std::size_t rows, std::size_t threads) noexcept;

  // Routes one piece (throws the row error of its first bad row, when the
  // pieces check the rows); count() once every piece is routed.
  void route(std::size_t piece);
  void count() noexcept;

  // Sizes the result lists (the copy tasks write their entries), sets the
  // counts and, from kPartitionPoolRows rows, the sums.
  void prepare(PartitionResult& result) const;

  // The second stage as a job of its own: the copy tasks beside the two sum
  // chains (the longest tasks, handed out first).
  void assemble(PartitionResult& result, std::size_t threads) const;

  std::size_t copy_task_count() const noexcept { return piece_count_; }
  // Node rows in a piece (what its routing and copy tasks cost).
  std::size_t piece_length(std::size_t p) const noexcept { return std::min(piece_, rows_.size() - p * piece_); }
  void copy(std::size_t piece, PartitionResult& result) const;

  std::size_t sum_task_count() const noexcept { return pooled_ ? 0 : 2; }
  void sum(std::size_t side, PartitionResult& result) const;  // side 0: left

  // Gathers the gradient pairs of one piece's rows of one side into their
  // list positions in `out`: over every piece, that side's gathered pairs in
  // list order, as the histogram kernels read them.
  void pack(std::size_t piece, bool left, PackedGradient* out) const;

  // Copies the row-layout bins of one piece's rows of one side into
  // `columns` (of the row layout's bin type): one column of `stride` entries
  // per matrix feature, each row at its list position, so that over every
  // piece a side's rows read as consecutive rows (see
  // NodeHistogramBuild::read_node_columns).
  void pack_bins(std::size_t piece, bool left, void* columns, std::size_t stride) const;

  // sum() over a side whose pairs every piece has packed into `packed`: the
  // same chain over contiguous pairs instead of gathers by row index.
  void sum_packed(std::size_t side, const PackedGradient* packed, PartitionResult& result) const;

 private:
  // One piece's rows of one side: its list, their count and the list
  // position of the first.
  struct SideRows {
    const std::uint32_t* list;
    std::size_t count;
    std::size_t at;
  };
  SideRows side_rows(std::size_t p, bool left) const noexcept;

  const BinnedMatrix* matrix_ = nullptr;
  const SplitCandidate* split_ = nullptr;
  bool pieces_check_rows_ = false;
  std::span<const std::uint32_t> rows_;
  const GradientPair* pairs_ = nullptr;
  bool pooled_ = false;
  std::size_t piece_ = 1;
  std::size_t piece_count_ = 0;
  std::uint32_t* lists_ = nullptr;
  Piece* pieces_ = nullptr;
  std::size_t left_total_ = 0;
  std::size_t right_total_ = 0;
};

// Both lists keep the node's row order. Below 50000 rows the side sums take
// the rows in node order; from 50000 rows they are sums, in chunk order, of
// the sums over consecutive chunks of kPartitionChunkRows node rows (the
// same bits at every pool size).
// Throws EngineError for a node row out of range, a gradient count other than
// row_count, or a split feature at or past feature_count (in that order).
PartitionResult apply_split_with_stats(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                       const NodeSlice& node, const SplitCandidate& split);

}  // namespace quorlane
