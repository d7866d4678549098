// The row partition of the joint tree builders: a node's rows routed by its
// chosen split into the two children.
//
// A node's rows lie in node order, each with its packed gradient lanes
// beside its index, so that every pass over a node reads them front to back.
// The partition copies a node's rows into the two children's ranges of
// another buffer: the left child's rows first, then the right child's. Rows keep their node order on each side; the
// rows in the missing bin 255 go, in node order, after the non-missing rows of the larger non-missing side (the left
// one on ties). Routing moves rows without adding anything, so a node's rows are routed in fixed pieces of
// kJointPartitionPieceRows on the pool and the pieces are put together in
// piece order: the children are the same whatever the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "core/loop_interrupt.h"
#include "engine/joint/node_search.h"

namespace quorlane {

inline constexpr std::size_t kJointPartitionPieceRows = 16384;

// A node's rows in node order: row i's index and its 2K packed lanes at
// lanes + i * 2K; `bins`, when not null, holds row i's bins at i *
// feature_count (the matrix's own row layout, for a root of every row).
struct JointRowsView {
  const std::uint32_t* ids = nullptr;
  const float* lanes = nullptr;
  const std::uint8_t* bins = nullptr;
  std::size_t count = 0;
};

// Room for a node's row indices and lanes.
struct JointRowsTarget {
  std::uint32_t* ids = nullptr;
  float* lanes = nullptr;
};

// One partitioned node: its target holds the left child's `left` rows, then
// the right child's.
struct JointSplitCounts {
  std::size_t left = 0;
  std::size_t right = 0;
  bool default_left = false;
};

// Partitions several nodes in two jobs (routing, then copying), sharing the
// pieces of all nodes out over the pool. The buffers are kept across calls.
class JointPartition {
 public:
  // out[i] = the counts of nodes[i] routed by choices[i] into targets[i].
  // `lanes` is 2K and `feature_count` the bins per row; `threads` is the most
  // threads to use. With an `interrupt` (may be null), every piece of both
  // jobs looks at it, and once it has stopped the call throws Interrupted,
  // the targets unspecified.
  void run(std::span<const JointRowsView> nodes, std::span<const JointRowsTarget> targets,
           std::span<const JointSplitChoice* const> choices, const BinnedMatrix& binned, std::size_t lanes,
           std::span<JointSplitCounts> out, std::size_t threads, LoopInterrupt* interrupt = nullptr);

 private:
  // Each node's side counts summed over its pieces, its default side, and
  // each piece's first position in every side's list.
  void place_sides(std::span<JointSplitCounts> out);

  struct Piece {
    std::size_t node = 0;
    std::size_t begin = 0;  // node rows [begin, end)
    std::size_t end = 0;
    std::size_t counts[3] = {0, 0, 0};  // left, right, missing
    std::size_t at[3] = {0, 0, 0};      // target positions of the piece's first rows
  };

  std::vector<Piece> pieces_;
  std::vector<std::size_t> first_piece_;  // per node, then the total
  std::vector<std::size_t> scratch_at_;   // per node: its rows' offset in the scratch lists
  std::vector<std::uint32_t> scratch_;    // three lists (left, right, missing) of node positions per node
  std::vector<std::array<std::uint8_t, 256>> tables_;
};

}  // namespace quorlane
