// Rows on the worker pool.
//
// Rows are independent: each is computed exactly as on the calling thread
// and written to its own slot, so the results do not depend on the number
// of threads. A call goes to the pool only when it has enough work to pay
// for waking the workers. Every worker builds its scratch space once per
// call, on its first row.
//
// Interrupts (core/loop_interrupt.h): the calling thread runs its check
// before each row it starts, inside its rows wherever the row's walk looks
// (an InterruptCountdown over the call's LoopInterrupt, which the body
// gets), and while it waits for the rows that workers hold; workers look at
// the same points. An interrupt stops every row, on every thread, within
// one countdown period of work, and the call throws Interrupted, whatever
// else failed. A failing row stops the rows after it from starting; the
// rows before it still run, so the error of the lowest failing row is the
// one rethrown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/interrupt.h"
#include "core/loop_interrupt.h"
#include "core/parallel.h"

namespace quorlane {

// A call whose rows times per-row work (in node visits or subset
// evaluations) stays below this runs on the calling thread.
inline constexpr std::size_t kShapParallelWork = std::size_t{1} << 16;

// Countdown periods of the walks, each in its own unit. A period is a few
// hundred microseconds to a couple of milliseconds of work, so an interrupt
// stops a row quickly, and a look (a few nanoseconds) is lost in it.
// TreeSHAP and the interaction passes: nodes entered (40 ns to half a
// microsecond each, by depth).
inline constexpr std::int64_t kShapWalkNodesPerLook = std::int64_t{1} << 12;
// The exact method: subtree nodes evaluated and subset values added or
// summed (a nanosecond or two each).
inline constexpr std::int64_t kExactShapStepsPerLook = std::int64_t{1} << 18;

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

// body(row, workspace, interrupt) for every row; make() builds a worker's
// workspace. The body looks at `interrupt` through countdowns of its own.
template <typename Workspace, typename Make, typename Body>
void for_each_row(std::size_t rows, std::size_t threads, Make&& make, Body&& body) {
  std::vector<std::optional<Workspace>> spaces(threads == 0 ? 1 : threads);
  const std::size_t grain = threads <= 1 ? rows : (rows / (threads * 8) > 0 ? rows / (threads * 8) : 1);
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  LoopInterrupt interrupt;
  parallel_for_interruptible(rows, threads, grain, interrupt, [&](std::size_t row) {
    if (row > first_failure.load(std::memory_order_relaxed) || interrupt.stopped()) return;
    try {
      // A serial run (one thread) is slot 0 whatever loop encloses it.
      const std::size_t id = threads <= 1 ? 0 : worker_slot();
      std::optional<Workspace>& space = spaces[id];
      if (!space) space.emplace(make());
      body(row, *space, interrupt);
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (row < seen && !first_failure.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
      }
      throw;
    }
  });
}

}  // namespace quorlane
