/*
 * JointPartition::run splits several nodes' rows between their two children in two passes over
 * fixed pieces of each node's rows. The first pass looks up each row's split-feature bin in a
 * per-node 256-entry side table and records the row's node position in one of three scratch lists:
 * left, right or missing. place_sides then adds up each node's piece counts, picks the side that
 * takes the missing rows, and gives every piece its target offset on each side. The second pass
 * copies each piece's listed rows, ids and lanes, to those offsets, so the three steps must run in
 * this order.
 */
#include "engine/joint/partition.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/parallel.h"
#include "engine/joint/node_values.h"

namespace quorlane {

namespace {

// Below this many rows in all nodes together, the partition stays on the
// calling thread.
constexpr std::size_t kPoolRows = 32768;
// Rows ahead whose bin a piece prefetches: a deep node's rows are scattered
// over the split feature's column.
constexpr std::size_t kPrefetchRows = 32;

enum Side : std::uint8_t { kLeft = 0, kRight = 1, kMissing = 2 };

// Built once per node so the routing loop does a single load per row; bin 255 is always missing,
// whatever the split.
std::array<std::uint8_t, 256> side_table(const JointSplitChoice& choice) {
  std::array<std::uint8_t, 256> table;
  for (std::size_t b = 0; b < 256; ++b) {
    const auto bin = static_cast<std::uint8_t>(b);
    table[b] = bin == 255 ? kMissing
               : joint_bin_goes_left(bin, choice.is_categorical, choice.category_bitset, choice.threshold_bin)
                   ? kLeft
                   : kRight;
  }
  return table;
}

// Copies the listed rows of a node (indices and lanes) to consecutive target
// rows. Lanes is the lane count, or 0 for `lanes` read at run time.
template <std::size_t Lanes>
void copy_rows(const JointRowsView& from, const std::uint32_t* positions, std::size_t count, const JointRowsTarget& to,
               std::size_t at, std::size_t lanes) {
  const std::size_t width = Lanes == 0 ? lanes : Lanes;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t p = positions[j];
    to.ids[at + j] = from.ids[p];
    if constexpr (Lanes != 0) {
      __builtin_memcpy(to.lanes + (at + j) * Lanes, from.lanes + p * Lanes, Lanes * sizeof(float));
    } else {
      std::copy_n(from.lanes + p * width, width, to.lanes + (at + j) * width);
    }
  }
}

using CopyFn = void (*)(const JointRowsView&, const std::uint32_t*, std::size_t, const JointRowsTarget&, std::size_t,
                        std::size_t);

// Lane counts 2, 4, 8 and 16 get a fixed-size memcpy per row; any other count uses the width
// passed at run time.
CopyFn copy_for(std::size_t lanes) noexcept {
  switch (lanes) {
    case 2: return copy_rows<2>;
    case 4: return copy_rows<4>;
    case 8: return copy_rows<8>;
    case 16: return copy_rows<16>;
    default: return copy_rows<0>;
  }
}

}  // namespace

void JointPartition::place_sides(std::span<JointSplitCounts> out) {
  const std::size_t node_count = first_piece_.size() - 1;
  for (std::size_t n = 0; n < node_count; ++n) {
    std::size_t totals[3] = {0, 0, 0};
    for (std::size_t p = first_piece_[n]; p < first_piece_[n + 1]; ++p) {
      for (std::size_t side = 0; side < 3; ++side) totals[side] += pieces_[p].counts[side];
    }
    JointSplitCounts& split = out[n];
    // Ties go left. For example, 5 left, 5 right and 2 missing give left = 7 and right = 5.
    split.default_left = totals[kLeft] >= totals[kRight];
    split.left = totals[kLeft] + (split.default_left ? totals[kMissing] : 0);
    split.right = totals[kRight] + (split.default_left ? 0 : totals[kMissing]);
    // The left child's rows, then the right child's; the missing rows follow
    // the larger side's own rows.
    std::size_t at[3] = {0, split.left, split.default_left ? totals[kLeft] : split.left + totals[kRight]};
    // Pieces fill each side in piece order, so rows keep node order. With 3 left, 4 right, 2
    // missing and default right, missing rows start at 3 + 4 = 7.
    for (std::size_t p = first_piece_[n]; p < first_piece_[n + 1]; ++p) {
      for (std::size_t side = 0; side < 3; ++side) {
        pieces_[p].at[side] = at[side];
        at[side] += pieces_[p].counts[side];
      }
    }
  }
}

void JointPartition::run(std::span<const JointRowsView> nodes, std::span<const JointRowsTarget> targets,
                         std::span<const JointSplitChoice* const> choices, const BinnedMatrix& binned,
                         std::size_t lanes, std::span<JointSplitCounts> out, std::size_t threads,
                         LoopInterrupt* interrupt) {
  const std::size_t row_count = binned.row_count;
  const std::uint8_t* column_major = binned.column_major_u8().data();
  const std::size_t node_count = nodes.size();
  pieces_.clear();
  first_piece_.assign(node_count + 1, 0);
  scratch_at_.assign(node_count, 0);
  tables_.resize(node_count);
  std::size_t total = 0;
  for (std::size_t n = 0; n < node_count; ++n) {
    first_piece_[n] = pieces_.size();
    // Each node reserves 3 * rows scratch slots, one list per side, starting at three times the
    // rows of the nodes before it.
    scratch_at_[n] = 3 * total;
    const std::size_t rows = nodes[n].count;
    // A node with no rows gets no piece, so its first_piece_ entry equals the next one.
    for (std::size_t begin = 0; begin < rows; begin += kJointPartitionPieceRows) {
      Piece piece;
      piece.node = n;
      piece.begin = begin;
      piece.end = std::min(rows, begin + kJointPartitionPieceRows);
      pieces_.push_back(piece);
    }
    total += rows;
    tables_[n] = side_table(*choices[n]);
  }
  first_piece_[node_count] = pieces_.size();
  // Scratch only grows, so its capacity carries over to later calls.
  if (scratch_.size() < 3 * total) scratch_.resize(3 * total);
  // Small totals stay on one thread; the pieces, and so the result, do not depend on the thread
  // count.
  const std::size_t workers = total >= kPoolRows ? threads : 1;

  // Each row's position is written to all three lists and only its side's
  // cursor advances, so the loop has no data-dependent branch.
  const auto route = [&](std::size_t p) {
    if (loop_stopped(interrupt)) return;
    Piece& piece = pieces_[p];
    const JointRowsView& node = nodes[piece.node];
    const std::size_t feature = choices[piece.node]->feature_index;
    const std::array<std::uint8_t, 256>& table = tables_[piece.node];
    std::uint32_t* lists[3];
    for (std::size_t side = 0; side < 3; ++side) {
      // A piece's slice of each list starts at piece.begin and holds at most its own row count, so
      // pieces never write into each other's slices.
      lists[side] = scratch_.data() + scratch_at_[piece.node] + side * node.count + piece.begin;
    }
    std::size_t counts[3] = {0, 0, 0};
    // The split feature's column, read by row.
    const std::uint8_t* column = column_major + feature * row_count;
    for (std::size_t i = piece.begin; i < piece.end; ++i) {
      if (i + kPrefetchRows < piece.end) __builtin_prefetch(column + node.ids[i + kPrefetchRows]);
      const std::uint8_t side = table[column[node.ids[i]]];
      // The position within the node, not the row id; the copy pass uses it to index both from.ids
      // and from.lanes.
      const auto position = static_cast<std::uint32_t>(i);
      lists[kLeft][counts[kLeft]] = position;
      lists[kRight][counts[kRight]] = position;
      // A slot whose cursor does not advance is overwritten by the next row, so only the first
      // counts[side] entries are meaningful.
      lists[kMissing][counts[kMissing]] = position;
      counts[kLeft] += side == kLeft;
      counts[kRight] += side == kRight;
      counts[kMissing] += side == kMissing;
    }
    std::copy(counts, counts + 3, piece.counts);
  };
  run_interruptible(interrupt, [&](LoopWait wait) { parallel_for_grained(pieces_.size(), workers, 1, route, wait); });

  // Reads the counts that every piece stored in the routing pass.
  place_sides(out);

  const CopyFn copy = copy_for(lanes);
  const auto copy_piece = [&](std::size_t p) {
    if (loop_stopped(interrupt)) return;
    const Piece& piece = pieces_[p];
    const JointRowsView& node = nodes[piece.node];
    for (std::size_t side = 0; side < 3; ++side) {
      const std::uint32_t* list = scratch_.data() + scratch_at_[piece.node] + side * node.count + piece.begin;
      // Each side's list goes to its own offset in the node's target; an empty side copies
      // nothing.
      copy(node, list, piece.counts[side], targets[piece.node], piece.at[side], lanes);
    }
  };
  run_interruptible(interrupt,
                    [&](LoopWait wait) { parallel_for_grained(pieces_.size(), workers, 1, copy_piece, wait); });
}

}  // namespace quorlane
