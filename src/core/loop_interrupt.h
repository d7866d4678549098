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
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "core/interrupt.h"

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

 private:
  std::atomic<bool> stopped_{false};
};

// The rows of `row_length` values that one unit of work between two checks
// covers in a row-major pass: about 2^18 values (well under a millisecond of
// binning) and at least one row.
inline std::size_t rows_per_interrupt_check(std::size_t row_length) {
  constexpr std::size_t kValuesPerCheck = std::size_t{1} << 18;
  return std::max<std::size_t>(1, kValuesPerCheck / std::max<std::size_t>(row_length, 1));
}

}  // namespace quorlane
