// How trees lie in a stump list: each stump carries its tree index in its
// node id, and a tree's stumps are the runs of stumps with that index (one
// run for a model this library wrote; several when a tree's stumps are not
// contiguous).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/tree.h"

namespace quorlane {

// A contiguous slice of a stump list.
struct StumpRange {
  std::size_t first = 0;
  std::size_t count = 0;
};

// A run of consecutive stumps sharing one tree index.
struct TreeRun {
  std::size_t first = 0;
  std::size_t count = 0;
  std::uint32_t tree_index = 0;
};

// The maximal runs of equal tree index (tree_index_of(node_id)), in list order.
std::vector<TreeRun> tree_runs(std::span<const TrainedStump> stumps);

}  // namespace quorlane
