// The row partition of the joint tree builders: a node's rows routed by its
// chosen split into the two children's lists.
//
// Rows keep their node order on each side; the rows in the missing bin 255
// go, in node order, after the non-missing rows of the larger non-missing
// side (the left one on ties). Routing is a pure copy of row indices, so a
// node's rows are routed in fixed pieces of kJointPartitionPieceRows on the
// pool and the pieces are put together in piece order: the lists are the
// same whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "engine/joint/node_search.h"

namespace quorlane {

inline constexpr std::size_t kJointPartitionPieceRows = 16384;

// One node's routed rows.
struct JointSplitRows {
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  bool default_left = false;
};

// Partitions several nodes in two jobs (routing, then assembling), sharing
// the pieces of all nodes out over the pool. The buffers are kept across
// calls.
class JointPartition {
 public:
  // out[i] = the routing of nodes[i] by choices[i]; `out` must hold
  // nodes.size() entries. `threads` is the most threads to use.
  void run(const BinnedMatrix& binned, std::span<const std::span<const std::uint32_t>> nodes,
           std::span<const JointSplitChoice* const> choices, std::span<JointSplitRows> out, std::size_t threads);

 private:
  struct Piece {
    std::size_t node = 0;
    std::size_t begin = 0;  // node rows [begin, end)
    std::size_t end = 0;
    std::size_t counts[3] = {0, 0, 0};  // left, right, missing
    std::size_t at[3] = {0, 0, 0};      // list positions of the piece's first rows
  };

  std::vector<Piece> pieces_;
  std::vector<std::size_t> first_piece_;  // per node, then the total
  std::vector<std::size_t> scratch_at_;   // per node: its rows' offset in the scratch lists
  std::vector<std::uint32_t> scratch_;    // three lists (left, right, missing) of every node's row count
};

}  // namespace quorlane
