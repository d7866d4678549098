// The worker pool: OpenMP regions sized per call, never by a global setting.
//
// pool_size() is fixed on first use: OMP_NUM_THREADS when it holds a positive
// integer, else the CPUs this process may run on (affinity mask, capped by a
// cgroup v1/v2 CPU quota), else 1. In a child process created by fork() the
// pool is never entered (libgomp's threads do not survive a fork and it can
// hang), so every region runs serially there.
//
// Results never depend on the size: callers split work into fixed chunks and
// merge per-chunk results in chunk order.
#pragma once

#include <climits>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>

namespace quorlane {

// Number of threads a parallel region may use (>= 1).
std::size_t pool_size();

// Threads to use for a region right now: pool_size(), or 1 in a forked child.
std::size_t region_threads();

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

}  // namespace detail

// Runs body(i) for every i in [0, count) on up to `threads` threads, handing
// out `grain` consecutive indices at a time. No exception leaves the OpenMP
// region: every task runs, and the exception of the lowest failing index is
// rethrown on the calling thread. Tasks must write to their own slots, so the
// outcome does not depend on which thread ran them.
template <typename Body>
void parallel_for_grained(std::size_t count, std::size_t threads, std::size_t grain, Body&& body) {
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  // Every region asks for the whole team even when some threads get no task:
  // libgomp ends the threads a smaller team leaves out and starts new ones
  // for the next larger team, which costs far more than idle team members.
  if (grain == 0) grain = 1;
  if (grain > static_cast<std::size_t>(INT_MAX)) grain = static_cast<std::size_t>(INT_MAX);
  detail::FirstTaskError error;
  const long long n = static_cast<long long>(count);
#pragma omp parallel for num_threads(static_cast<int>(threads)) schedule(dynamic, static_cast<int>(grain))
  for (long long i = 0; i < n; ++i) {
    try {
      body(static_cast<std::size_t>(i));
    } catch (...) {
      error.record(static_cast<std::size_t>(i), std::current_exception());
    }
  }
  error.rethrow_if_any();
}

// Two loops in one parallel region: every first(i), i < first_count, in even
// static shares, then (after a barrier, so they see all of the first loop's
// writes) every second(j), j < second_count, one index per hand-out. One
// region instead of two halves the cost of waking the workers, which matters
// for work of a few tens of microseconds. When a first task throws, no second
// task runs; the exception of the lowest failing index (first-loop indices
// before second-loop ones) is rethrown on the calling thread.
template <typename First, typename Second>
void parallel_two_loops(std::size_t threads, std::size_t first_count, First&& first, std::size_t second_count,
                        Second&& second) {
  if (threads <= 1 || second_count <= 1) {
    for (std::size_t i = 0; i < first_count; ++i) first(i);
    for (std::size_t j = 0; j < second_count; ++j) second(j);
    return;
  }
  detail::FirstTaskError error;
  bool first_failed = false;
  const long long n1 = static_cast<long long>(first_count);
  const long long n2 = static_cast<long long>(second_count);
#pragma omp parallel num_threads(static_cast<int>(threads))
  {
#pragma omp for schedule(static)
    for (long long i = 0; i < n1; ++i) {
      try {
        first(static_cast<std::size_t>(i));
      } catch (...) {
        error.record(static_cast<std::size_t>(i), std::current_exception());
#pragma omp atomic write
        first_failed = true;
      }
    }
    // The implicit barrier of the loop above orders these reads after every write.
    bool skip;
#pragma omp atomic read
    skip = first_failed;
    if (!skip) {
#pragma omp for schedule(dynamic, 1)
      for (long long j = 0; j < n2; ++j) {
        try {
          second(static_cast<std::size_t>(j));
        } catch (...) {
          error.record(first_count + static_cast<std::size_t>(j), std::current_exception());
        }
      }
    }
  }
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

}  // namespace quorlane
