/*
 * Scans a stump list once and starts a new run wherever the tree index taken from a node id
 * changes; an empty list yields no runs, and a tree whose stumps are not contiguous yields several
 * runs.
 */
#include "engine/tree_runs.h"

#include "model/node_id.h"

namespace quorlane {

std::vector<TreeRun> tree_runs(std::span<const TrainedStump> stumps) {
  std::vector<TreeRun> runs;
  std::size_t start = 0;
  while (start < stumps.size()) {
    const std::uint32_t tree = tree_index_of(stumps[start].node_id);
    std::size_t end = start + 1;
    while (end < stumps.size() && tree_index_of(stumps[end].node_id) == tree) ++end;
    runs.push_back(TreeRun{start, end - start, tree});
    start = end;
  }
  return runs;
}

}  // namespace quorlane
