// Rows on the worker pool.
//
// Rows are independent: each is computed exactly as on the calling thread
// and written to its own slot, so the results do not depend on the number
// of threads. A call goes to the pool only when it has enough work to pay
// for waking the workers. Every worker builds its scratch space once per
// call, on its first row.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/parallel.h"

namespace quorlane {

// A call whose rows times per-row work (in node visits or subset
// evaluations) stays below this runs on the calling thread.
inline constexpr std::size_t kShapParallelWork = std::size_t{1} << 16;

// Threads for `rows` rows of `work_per_row` each, at most `cap` (0: no cap).
inline std::size_t shap_row_threads(std::size_t rows, std::size_t work_per_row, std::size_t cap = 0) {
  if (rows < 2) return 1;
  // rows * work_per_row < kShapParallelWork, written so that it cannot overflow.
  if (work_per_row == 0 || rows < (kShapParallelWork + work_per_row - 1) / work_per_row) return 1;
  std::size_t threads = region_threads();
  if (threads > rows) threads = rows;
  if (cap != 0 && threads > cap) threads = cap;
  return threads == 0 ? 1 : threads;
}

// body(row, workspace) for every row; make() builds a worker's workspace.
// The error of the lowest failing row is rethrown.
template <typename Workspace, typename Make, typename Body>
void for_each_row(std::size_t rows, std::size_t threads, Make&& make, Body&& body) {
  std::vector<std::optional<Workspace>> spaces(threads == 0 ? 1 : threads);
  const std::size_t grain = threads <= 1 ? rows : (rows / (threads * 8) > 0 ? rows / (threads * 8) : 1);
  parallel_for_grained(rows, threads, grain, [&](std::size_t row) {
    // A serial run (one thread) is slot 0 whatever loop encloses it.
    const std::size_t id = threads <= 1 ? 0 : worker_slot();
    std::optional<Workspace>& space = spaces[id];
    if (!space) space.emplace(make());
    body(row, *space);
  });
}

}  // namespace quorlane
