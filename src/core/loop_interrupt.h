// Stopping a parallel loop (core/parallel.h) at the calling thread's
// interrupt check (core/interrupt.h).
//
// Only the thread that made the call has a check installed, and it takes
// tasks of its own loops like any worker. Each task asks stopped() before a
// unit of work:
//
//   LoopInterrupt interrupt;
//   parallel_for_dynamic(chunks, threads, [&](std::size_t chunk) {
//     if (interrupt.stopped()) return;
//     ...
//   });
//
// On the calling thread that runs the check; an interrupt marks the loop
// stopped and throws Interrupted, which the loop rethrows on the calling
// thread once the tasks already running have returned. On a worker it only
// answers whether the loop has stopped, so that no further work starts
// anywhere. A serial loop stops at once.
//
// Tasks that run long (a SHAP row over large trees takes seconds) need two
// more things, which parallel_for_interruptible and InterruptCountdown give:
// the calling thread keeps running its check while it waits for the tasks
// that workers hold, and a task looks at the loop within its own work, so
// that a worker stops in the middle of a task too.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/interrupt.h"
#include "core/parallel.h"

namespace quorlane {

class LoopInterrupt {
 public:
  bool stopped() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    try {
      throw_if_interrupted();
    } catch (...) {
      stopped_.store(true, std::memory_order_relaxed);
      throw;
    }
    return false;
  }

  // Whether the loop has stopped, without running the check.
  bool has_stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

  // For the calling thread while it waits for the workers' tasks: runs the
  // check (once the loop has stopped, no more) and marks the loop stopped
  // when it reports an interrupt, without throwing.
  LoopWait waiting() noexcept { return LoopWait{&poll, this}; }

 private:
  static void poll(void* self) noexcept {
    auto& interrupt = *static_cast<LoopInterrupt*>(self);
    if (interrupt.has_stopped()) return;
    try {
      throw_if_interrupted();
    } catch (...) {
      interrupt.stopped_.store(true, std::memory_order_relaxed);
    }
  }

  std::atomic<bool> stopped_{false};
};

// parallel_for_grained under `interrupt`: the calling thread also runs its
// check while it waits for the tasks that workers hold, and once the loop
// has stopped it throws Interrupted, whatever else failed (the check has
// recorded why; a task's failure must not take its place).
template <typename Body>
void parallel_for_interruptible(std::size_t count, std::size_t threads, std::size_t grain, LoopInterrupt& interrupt,
                                Body&& body) {
  try {
    parallel_for_grained(count, threads, grain, std::forward<Body>(body), interrupt.waiting());
  } catch (...) {
    if (interrupt.has_stopped()) throw Interrupted();
    throw;
  }
  if (interrupt.has_stopped()) throw Interrupted();
}

// Looks at a LoopInterrupt once every `period` units of work inside a long
// task: the walk of a large tree ticks once per node it enters. A tick is a
// subtraction and a branch that is never taken but once a period, so a
// period of a few thousand node visits costs nothing measurable and still
// looks every millisecond or so. Once the loop has stopped (on the calling
// thread: its check reports an interrupt now), the look throws Interrupted,
// which unwinds the task on any thread.
class InterruptCountdown {
 public:
  InterruptCountdown(LoopInterrupt& interrupt, std::int64_t period) noexcept
      : interrupt_(&interrupt), period_(period), left_(period) {}

  void tick(std::int64_t units = 1) {
    left_ -= units;
    if (left_ <= 0) [[unlikely]] look();
  }

 private:
  [[gnu::noinline, gnu::cold]] void look() {
    left_ = period_;
    if (interrupt_->stopped()) throw Interrupted();
  }

  LoopInterrupt* interrupt_;
  std::int64_t period_;
  std::int64_t left_;
};

// The rows of `row_length` values that one unit of work between two checks
// covers in a row-major pass: about 2^18 values (well under a millisecond of
// binning) and at least one row.
inline std::size_t rows_per_interrupt_check(std::size_t row_length) {
  constexpr std::size_t kValuesPerCheck = std::size_t{1} << 18;
  return std::max<std::size_t>(1, kValuesPerCheck / std::max<std::size_t>(row_length, 1));
}

}  // namespace quorlane
