// Parallel loops on the worker pool (core/worker_pool.h), sized per call,
// never by a global setting.
//
// pool_size() is fixed on first use: OMP_NUM_THREADS when it holds a positive
// integer, else the CPUs this process may run on (affinity mask, capped by a
// cgroup v1/v2 CPU quota), else 1. In a child process created by fork() the
// pool's threads do not exist, so every loop runs serially there.
//
// Results never depend on the size: callers split work into fixed chunks and
// merge per-chunk results in chunk order.
//
// Every loop, serial ones included, is work in flight on the calling thread
// (core/interrupt.h) from its first task to its end: an interrupt check that
// its tasks or its waits make only looks for an interrupt, and runs no
// signal handler that could call into the library while the loop's tasks
// and the thread's scratch buffers are in use.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/worker_pool.h"

namespace quorlane {

// Number of threads a parallel region may use (>= 1).
std::size_t pool_size();

// Threads to use for a region right now: pool_size(), or 1 in a forked child.
std::size_t region_threads();

// Starts the pool's workers for regions of region_threads() threads, as the
// first such region would. Each maps its stack and its heap as it starts: a
// caller that measures the memory left for its work starts them first.
void start_worker_threads();

// The pool size from the environment, computed afresh (for tests and
// diagnostics; pool_size() caches the first result).
std::size_t compute_pool_size_from_environment();

// Usable CPUs: affinity mask capped by the cgroup quota; 0 when unknown.
std::size_t usable_cpu_count();

// Tests only: while alive, pool_size() answers `threads` instead.
class ScopedPoolSizeOverride {
 public:
  explicit ScopedPoolSizeOverride(std::size_t threads);
  ~ScopedPoolSizeOverride();
  ScopedPoolSizeOverride(const ScopedPoolSizeOverride&) = delete;
  ScopedPoolSizeOverride& operator=(const ScopedPoolSizeOverride&) = delete;

 private:
  std::size_t previous_;
};

namespace detail {

// Collects the exception of the lowest failing task index, so that the error a
// caller sees does not depend on the thread count or on timing.
class FirstTaskError {
 public:
  void record(std::size_t index, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_ || index < index_) {
      index_ = index;
      error_ = std::move(error);
    }
  }
  void rethrow_if_any() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::size_t index_ = 0;
  std::exception_ptr error_;
};

// The name a region profile gives to loops running `Body` (a build with
// QUORLANE_REGION_PROFILE defined); null otherwise.
template <typename Body>
constexpr const char* region_kind() noexcept {
#ifdef QUORLANE_REGION_PROFILE
  return __PRETTY_FUNCTION__;
#else
  return nullptr;
#endif
}

template <typename Task>
void run_task_range(void* task, std::size_t begin, std::size_t end) {
  (*static_cast<Task*>(task))(begin, end);
}

}  // namespace detail

// The slot of the calling thread in the parallel loop it runs: 0 outside
// loops, on the thread that started the loop and when a loop runs serially;
// 1 .. threads - 1 on the workers that joined it. For per-thread scratch
// indexed by slot.
inline std::size_t worker_slot() noexcept { return detail::pool_slot(); }

// What the calling thread of a parallel loop does while it waits for tasks
// that other threads have taken (detail::PoolWait); LoopInterrupt
// (core/loop_interrupt.h) gives one that looks for an interrupt.
using LoopWait = detail::PoolWait;

// Runs body(i) for every i in [0, count) on up to `threads` threads, handing
// out `grain` consecutive indices at a time. No exception leaves a worker:
// every task runs, and the exception of the lowest failing index is rethrown
// on the calling thread. Tasks must write to their own slots, so the outcome
// does not depend on which thread ran them. While the calling thread waits
// for the workers' last tasks it polls `wait`.
template <typename Body>
void parallel_for_grained(std::size_t count, std::size_t threads, std::size_t grain, Body&& body,
                          LoopWait wait = {}) {
  const WorkInFlight in_flight;
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  if (grain == 0) grain = 1;
  detail::FirstTaskError error;
  auto task = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        body(i);
      } catch (...) {
        error.record(i, std::current_exception());
      }
    }
  };
  const detail::PoolLoop loop{count, grain, &detail::run_task_range<decltype(task)>, &task};
  detail::run_pool_loops(threads, &loop, 1, detail::region_kind<Body>(), wait);
  error.rethrow_if_any();
}

// Two loops in one job: every first(i), i < first_count, handed out in even
// shares (or `first_grain` indices at a time when given), then (once all of them have finished, so they see all of the first
// loop's writes) every second(j), j < second_count, one index per hand-out.
// One job instead of two saves a hand-over, which matters for work of a few
// tens of microseconds. When a first task throws, no second task runs; the
// exception of the lowest failing index (first-loop indices before
// second-loop ones) is rethrown on the calling thread. The calling thread
// polls `wait` while it waits for the workers.
template <typename First, typename Second>
void parallel_two_loops(std::size_t threads, std::size_t first_count, First&& first, std::size_t second_count,
                        Second&& second, std::size_t first_grain = 0, LoopWait wait = {}) {
  const WorkInFlight in_flight;
  if (threads <= 1 || second_count <= 1) {
    for (std::size_t i = 0; i < first_count; ++i) first(i);
    for (std::size_t j = 0; j < second_count; ++j) second(j);
    return;
  }
  detail::FirstTaskError error;
  std::atomic<bool> first_failed{false};
  auto first_task = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        first(i);
      } catch (...) {
        error.record(i, std::current_exception());
        first_failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  // The pool orders the second loop after every first task, so the flag is
  // final when a second task reads it.
  auto second_task = [&](std::size_t begin, std::size_t end) {
    if (first_failed.load(std::memory_order_relaxed)) return;
    for (std::size_t j = begin; j < end; ++j) {
      try {
        second(j);
      } catch (...) {
        error.record(first_count + j, std::current_exception());
      }
    }
  };
  const std::size_t share = first_grain != 0 ? first_grain : (first_count + threads - 1) / threads;
  const detail::PoolLoop loops[2] = {
      {first_count, share == 0 ? 1 : share, &detail::run_task_range<decltype(first_task)>, &first_task},
      {second_count, 1, &detail::run_task_range<decltype(second_task)>, &second_task}};
  detail::run_pool_loops(threads, loops, 2, detail::region_kind<Second>(), wait);
  error.rethrow_if_any();
}

// Two loops in one job, like parallel_two_loops, where each task belongs to
// a group in [0, groups) and a second task waits only for the first tasks of
// its own group: every first(i), then every second(j), handed out one index
// at a time in that order, and second(j) starts once every first(i) with
// first_group(i) == second_group(j) has finished (and sees their writes).
// Threads that finish one group's first tasks go on to its second tasks
// while other groups' first tasks still run. When a first task throws, the
// second tasks of its group do not run; the exception of the lowest failing
// index (first-loop indices before second-loop ones) is rethrown on the
// calling thread. The calling thread polls `wait` while it waits for the
// workers' last tasks.
template <typename FirstGroup, typename First, typename SecondGroup, typename Second>
void parallel_two_loops_grouped(std::size_t threads, std::size_t groups, std::size_t first_count,
                                FirstGroup&& first_group, First&& first, std::size_t second_count,
                                SecondGroup&& second_group, Second&& second, LoopWait wait = {}) {
  const WorkInFlight in_flight;
  if (threads <= 1 || first_count + second_count <= 1) {
    for (std::size_t i = 0; i < first_count; ++i) first(i);
    for (std::size_t j = 0; j < second_count; ++j) second(j);
    return;
  }
  struct alignas(64) Group {
    std::atomic<std::size_t> left{0};  // first tasks not finished
    std::atomic<bool> failed{false};
  };
  std::vector<Group> state(groups);
  for (std::size_t i = 0; i < first_count; ++i) state[first_group(i)].left.fetch_add(1, std::memory_order_relaxed);
  detail::FirstTaskError error;
  auto task = [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      if (k < first_count) {
        Group& group = state[first_group(k)];
        try {
          first(k);
        } catch (...) {
          error.record(k, std::current_exception());
          group.failed.store(true, std::memory_order_relaxed);
        }
        group.left.fetch_sub(1, std::memory_order_release);
        continue;
      }
      const std::size_t j = k - first_count;
      const Group& group = state[second_group(j)];
      // Tasks are handed out in index order, so the group's first tasks are
      // all taken by now, by threads that do not wait for anything.
      detail::wait_until_zero(group.left);
      if (group.failed.load(std::memory_order_relaxed)) continue;
      try {
        second(j);
      } catch (...) {
        error.record(k, std::current_exception());
      }
    }
  };
  const detail::PoolLoop loop{first_count + second_count, 1, &detail::run_task_range<decltype(task)>, &task};
  detail::run_pool_loops(threads, &loop, 1, detail::region_kind<Second>(), wait);
  error.rethrow_if_any();
}

// Even share of the indices per thread, one hand-out each: for tasks of
// equal cost.
template <typename Body>
void parallel_for(std::size_t count, std::size_t threads, Body&& body) {
  const std::size_t share = threads == 0 ? count : (count + threads - 1) / threads;
  parallel_for_grained(count, threads, share, std::forward<Body>(body));
}

// One index per hand-out: for tasks of uneven cost.
template <typename Body>
void parallel_for_dynamic(std::size_t count, std::size_t threads, Body&& body) {
  parallel_for_grained(count, threads, 1, std::forward<Body>(body));
}

// Runs holds(begin, end) over every block of `block` consecutive indices of
// [0, count) (the last may be shorter), all of them whatever they answer, on
// up to `threads` threads, and returns the first block whose answer was
// false, or the number of blocks when none was. Each block answers one flag,
// so the result does not depend on the thread count; with one thread nothing
// is allocated.
template <typename Holds>
std::size_t first_block_not_holding(std::size_t count, std::size_t block, std::size_t threads, Holds&& holds) {
  const WorkInFlight in_flight;
  const std::size_t blocks = block == 0 ? 0 : (count + block - 1) / block;
  auto run = [&](std::size_t k) { return holds(k * block, std::min(count, (k + 1) * block)); };
  if (threads <= 1 || blocks <= 1) {
    std::size_t first = blocks;
    for (std::size_t k = 0; k < blocks; ++k) {
      if (!run(k) && first == blocks) first = k;
    }
    return first;
  }
  std::vector<std::uint8_t> held(blocks, 0);
  parallel_for(blocks, threads, [&](std::size_t k) { held[k] = run(k) ? 1 : 0; });
  return static_cast<std::size_t>(std::find(held.begin(), held.end(), std::uint8_t{0}) - held.begin());
}

}  // namespace quorlane
