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

using SideTable = std::array<std::uint8_t, 256>;

SideTable side_table(const JointSplitChoice& choice) {
  SideTable table;
  for (std::size_t b = 0; b < 256; ++b) {
    const auto bin = static_cast<std::uint8_t>(b);
    table[b] = bin == 255 ? kMissing
               : joint_bin_goes_left(bin, choice.is_categorical, choice.category_bitset, choice.threshold_bin)
                   ? kLeft
                   : kRight;
  }
  return table;
}

}  // namespace

void JointPartition::run(const BinnedMatrix& binned, std::span<const std::span<const std::uint32_t>> nodes,
                         std::span<const JointSplitChoice* const> choices, std::span<JointSplitRows> out,
                         std::size_t threads) {
  const std::size_t node_count = nodes.size();
  pieces_.clear();
  first_piece_.assign(node_count + 1, 0);
  scratch_at_.assign(node_count, 0);
  std::size_t total = 0;
  for (std::size_t n = 0; n < node_count; ++n) {
    first_piece_[n] = pieces_.size();
    scratch_at_[n] = 3 * total;
    const std::size_t rows = nodes[n].size();
    for (std::size_t begin = 0; begin < rows; begin += kJointPartitionPieceRows) {
      Piece piece;
      piece.node = n;
      piece.begin = begin;
      piece.end = std::min(rows, begin + kJointPartitionPieceRows);
      pieces_.push_back(piece);
    }
    total += rows;
  }
  first_piece_[node_count] = pieces_.size();
  if (scratch_.size() < 3 * total) scratch_.resize(3 * total);
  std::vector<SideTable> tables(node_count);
  for (std::size_t n = 0; n < node_count; ++n) tables[n] = side_table(*choices[n]);
  const std::size_t workers = total >= kPoolRows ? threads : 1;

  // Each row index is written to all three lists and only its side's cursor
  // advances, so the loop has no data-dependent branch.
  const std::uint8_t* columns = binned.column_major_u8().data();
  parallel_for_dynamic(pieces_.size(), workers, [&](std::size_t p) {
    Piece& piece = pieces_[p];
    const std::span<const std::uint32_t> rows = nodes[piece.node];
    const std::uint8_t* column =
        columns + static_cast<std::size_t>(choices[piece.node]->feature_index) * binned.row_count;
    const SideTable& table = tables[piece.node];
    const std::size_t rows_in_node = rows.size();
    std::uint32_t* lists[3];
    for (std::size_t side = 0; side < 3; ++side) {
      lists[side] = scratch_.data() + scratch_at_[piece.node] + side * rows_in_node + piece.begin;
    }
    std::size_t counts[3] = {0, 0, 0};
    for (std::size_t i = piece.begin; i < piece.end; ++i) {
      if (i + kPrefetchRows < piece.end) __builtin_prefetch(column + rows[i + kPrefetchRows]);
      const std::uint32_t r = rows[i];
      const std::uint8_t side = table[column[r]];
      lists[kLeft][counts[kLeft]] = r;
      lists[kRight][counts[kRight]] = r;
      lists[kMissing][counts[kMissing]] = r;
      counts[kLeft] += side == kLeft;
      counts[kRight] += side == kRight;
      counts[kMissing] += side == kMissing;
    }
    std::copy(counts, counts + 3, piece.counts);
  });

  for (std::size_t n = 0; n < node_count; ++n) {
    std::size_t totals[3] = {0, 0, 0};
    for (std::size_t p = first_piece_[n]; p < first_piece_[n + 1]; ++p) {
      for (std::size_t side = 0; side < 3; ++side) totals[side] += pieces_[p].counts[side];
    }
    JointSplitRows& split = out[n];
    split.default_left = totals[kLeft] >= totals[kRight];
    // The missing rows follow the larger side's own rows.
    std::size_t at[3] = {0, 0, split.default_left ? totals[kLeft] : totals[kRight]};
    for (std::size_t p = first_piece_[n]; p < first_piece_[n + 1]; ++p) {
      for (std::size_t side = 0; side < 3; ++side) {
        pieces_[p].at[side] = at[side];
        at[side] += pieces_[p].counts[side];
      }
    }
    split.left.resize(totals[kLeft] + (split.default_left ? totals[kMissing] : 0));
    split.right.resize(totals[kRight] + (split.default_left ? 0 : totals[kMissing]));
  }

  parallel_for_dynamic(pieces_.size(), workers, [&](std::size_t p) {
    const Piece& piece = pieces_[p];
    JointSplitRows& split = out[piece.node];
    const std::size_t rows_in_node = nodes[piece.node].size();
    std::uint32_t* targets[3] = {split.left.data(), split.right.data(),
                                 split.default_left ? split.left.data() : split.right.data()};
    for (std::size_t side = 0; side < 3; ++side) {
      if (piece.counts[side] == 0) continue;
      const std::uint32_t* list = scratch_.data() + scratch_at_[piece.node] + side * rows_in_node + piece.begin;
      std::memcpy(targets[side] + piece.at[side], list, piece.counts[side] * sizeof(std::uint32_t));
    }
  });
}

}  // namespace quorlane
