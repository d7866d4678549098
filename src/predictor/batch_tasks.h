// Task runner of the batch predictors: a batch is cut into fixed row tasks,
// scored in order on the calling thread or spread over the worker pool. Each
// task writes only its own rows, so the result is the same either way.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>

#include "core/parallel.h"

namespace quorlane {

// Runs task(t) for t in [0, tasks). On the pool, a failing task stops the
// tasks after it from starting; the error of the lowest failing task is
// rethrown, which is the error the calling thread would meet first.
template <typename Task>
void run_tasks(std::size_t tasks, bool pooled, Task&& task) {
  if (!pooled) {
    for (std::size_t t = 0; t < tasks; ++t) task(t);
    return;
  }
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  parallel_for_dynamic(tasks, region_threads(), [&](std::size_t t) {
    if (t > first_failure.load(std::memory_order_relaxed)) return;
    try {
      task(t);
    } catch (...) {
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (t < seen && !first_failure.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
      }
      throw;
    }
  });
}

}  // namespace quorlane
