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
// On the calling thread that runs the check (in its short form: a loop is
// work in flight, see core/interrupt.h); an interrupt marks the loop stopped
// and throws Interrupted, which the loop rethrows on the calling thread once
// the tasks already running have returned. On a worker it only answers
// whether the loop has stopped, so that no further work starts anywhere. A
// serial loop stops at once. The same LoopInterrupt may also be asked
// between jobs (the nodes of a tree), where the full check runs.
//
// Tasks that run long (a SHAP row over large trees takes seconds) need two
// more things, which parallel_for_interruptible and InterruptCountdown give:
// the calling thread keeps running its check while it waits for the tasks
// that workers hold, and a task looks at the loop within its own work, so
// that a worker stops in the middle of a task too.
//
// Work that looks far more often than it needs to (a fit looks at every
// node of its trees and in every task of their jobs, thousands of times a
// second) gives its LoopInterrupt a pace: the calling thread then runs its
// check at most once per pace, and a look in between costs it a clock read
// (a worker, as ever, a load).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/interrupt.h"
#include "core/parallel.h"

namespace quorlane {

class LoopInterrupt {
 public:
  LoopInterrupt() = default;
  // The check runs at most once per `pace` (see above).
  explicit LoopInterrupt(std::chrono::nanoseconds pace) noexcept : pace_(pace) {}

  bool stopped() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (!check_due()) return false;
    try {
      throw_if_interrupted();
    } catch (...) {
      stopped_.store(true, std::memory_order_relaxed);
      throw;
    }
    return false;
  }

  // stopped(), and Interrupted when the loop has stopped: for work that
  // unwinds from where it looks.
  void throw_if_stopped() {
    if (stopped()) throw Interrupted();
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
    if (interrupt.has_stopped() || !interrupt.check_due()) return;
    try {
      throw_if_interrupted();
    } catch (...) {
      interrupt.stopped_.store(true, std::memory_order_relaxed);
    }
  }

  // Whether to run the check now: always without a pace; with one, on the
  // thread that has a check, once the pace has passed since it last ran it.
  bool check_due() noexcept {
    if (pace_.count() == 0) return true;
    if (!interrupt_check_installed()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return false;
    next_check_ = now + pace_;
    return true;
  }

  std::atomic<bool> stopped_{false};
  std::chrono::nanoseconds pace_{0};
  std::chrono::steady_clock::time_point next_check_{};  // read and written by the thread with the check only
};

// interrupt->stopped() for a loop that may have no interrupt (null): a task
// of such a loop starts with `if (loop_stopped(interrupt)) return;`.
inline bool loop_stopped(LoopInterrupt* interrupt) { return interrupt != nullptr && interrupt->stopped(); }

// Runs job(wait), a parallel loop (or two) whose tasks look at `interrupt`
// and whose calling thread polls `wait` while it waits for the workers, and
// throws Interrupted once the loop has stopped, whatever else failed (the
// check has recorded why; a task's failure must not take its place). A null
// `interrupt` runs job({}) as it is.
template <typename Job>
void run_interruptible(LoopInterrupt* interrupt, Job&& job) {
  if (interrupt == nullptr) {
    job(LoopWait{});
    return;
  }
  try {
    job(interrupt->waiting());
  } catch (...) {
    if (interrupt->has_stopped()) throw Interrupted();
    throw;
  }
  if (interrupt->has_stopped()) throw Interrupted();
}

// parallel_for_grained under `interrupt`: the calling thread also runs its
// check while it waits for the tasks that workers hold, and once the loop
// has stopped it throws Interrupted, whatever else failed (the check has
// recorded why; a task's failure must not take its place).
template <typename Body>
void parallel_for_interruptible(std::size_t count, std::size_t threads, std::size_t grain, LoopInterrupt& interrupt,
                                Body&& body) {
  run_interruptible(&interrupt, [&](LoopWait wait) { parallel_for_grained(count, threads, grain, body, wait); });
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

// The pace of work that looks thousands of times a second (the nodes of a
// tree and the tasks of their jobs): the check, a look for a signal in the
// interpreter, runs at most every 4 ms, which keeps the wait for an
// interrupt far below what a user notices.
inline constexpr std::chrono::milliseconds kFrequentLookPace{4};

// Looks at a LoopInterrupt from work whose units differ in size by orders of
// magnitude (the nodes of a tree): each look counts its unit's work, in
// histogram cells (a row of a feature, a bin of a feature), and the looks
// begin once the work counted reaches kLookWarmUpCells. Work that small ends
// within a few milliseconds and never looks: a small tree runs no check of
// its own, and its fit checks between rounds only.
class WorkLooks {
 public:
  // About 4 million cells: a few milliseconds of one thread's histograms.
  static constexpr std::uint64_t kLookWarmUpCells = std::uint64_t{1} << 22;

  // `interrupt` may be null: no looks.
  explicit WorkLooks(LoopInterrupt* interrupt) noexcept : pending_(interrupt) {}

  // Counts `cells` of work and, past the warm-up, looks: throws Interrupted
  // once the loop has stopped.
  void look(std::uint64_t cells) {
    if (active_ == nullptr) {
      if (pending_ == nullptr) return;
      counted_ += cells;
      if (counted_ < kLookWarmUpCells) return;
      active_ = pending_;
    }
    active_->throw_if_stopped();
  }

  // The interrupt that the jobs of the work look at: null during the
  // warm-up.
  LoopInterrupt* interrupt() const noexcept { return active_; }

 private:
  LoopInterrupt* pending_;
  LoopInterrupt* active_ = nullptr;
  std::uint64_t counted_ = 0;
};

// The rows of `row_length` values that one unit of work between two checks
// covers in a row-major pass: about 2^18 values (well under a millisecond of
// binning) and at least one row.
inline std::size_t rows_per_interrupt_check(std::size_t row_length) {
  constexpr std::size_t kValuesPerCheck = std::size_t{1} << 18;
  return std::max<std::size_t>(1, kValuesPerCheck / std::max<std::size_t>(row_length, 1));
}

}  // namespace quorlane
