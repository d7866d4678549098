#include "core/worker_pool.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_exceptions.h"

#ifdef QUORLANE_REGION_PROFILE
// Defined by the region profile library (bench/profile/region_profile.cpp)
// when it is preloaded.
extern "C" void quorlane_region_profile_record(const char* kind, std::uint64_t wall_ns, std::uint32_t team,
                                               std::uint64_t busy_ns) __attribute__((weak));
#endif

namespace quorlane::detail {
namespace {

using Clock = std::chrono::steady_clock;

// In each thread's initial thread-local block, so that a worker's first
// touch never allocates (see core/thread_scratch.h).
[[gnu::tls_model("initial-exec")]] thread_local std::size_t t_slot = 0;   // pool_slot()
[[gnu::tls_model("initial-exec")]] thread_local std::size_t t_depth = 0;  // > 0 while the thread runs tasks of a job

// How long an idle worker looks for the next job before it sleeps: spinning
// first, then yielding its core to other runnable threads between looks.
// Most jobs of a fit follow each other within microseconds, and a sleeping
// worker takes tens of microseconds to wake; yielding keeps a worker from
// holding a core that another process (or the calling thread) could use.
struct WaitPolicy {
  std::chrono::nanoseconds spin{20'000};
  std::chrono::nanoseconds yield{200'000};
};

WaitPolicy wait_policy_from_environment() {
  WaitPolicy policy;
  const char* text = std::getenv("OMP_WAIT_POLICY");
  if (text == nullptr) return policy;
  std::string value;
  for (const char* c = text; *c != '\0'; ++c) {
    if (!std::isspace(static_cast<unsigned char>(*c))) value += static_cast<char>(std::tolower(*c));
  }
  if (value == "passive") {
    policy.spin = policy.yield = std::chrono::nanoseconds{0};
  } else if (value == "active") {
    policy.yield = std::chrono::nanoseconds{20'000'000};
  }
  return policy;
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Waits until finished() holds, for threads that are working (tasks still
// running, workers still leaving a slot): spins briefly, then yields (a
// holder that lost its core gets it back sooner).
template <typename Finished>
void wait_for_working_threads(Finished&& finished) noexcept {
  for (unsigned i = 0; !finished(); ++i) {
    if (i < 2048) {
      _mm_pause();
    } else {
      sched_yield();
    }
  }
}

// Waits until `done` reaches `count`.
void wait_until_done(const std::atomic<std::size_t>& done, std::size_t count) noexcept {
  wait_for_working_threads([&] { return done.load(std::memory_order_acquire) >= count; });
}

// The same for the calling thread of a job, polling as PoolWait says: the
// spins and yields of wait_for_working_threads, a poll after every 256th
// spin (about 10 us) and after every yield. A poll costs a few nanoseconds
// beside a yield's system call.
void wait_until_done(const std::atomic<std::size_t>& done, std::size_t count, const PoolWait& wait) noexcept {
  if (wait.poll == nullptr) {
    wait_until_done(done, count);
    return;
  }
  ++t_depth;  // a job that the poll starts runs serially, as from a task
  for (unsigned i = 0; done.load(std::memory_order_acquire) < count; ++i) {
    if (i < 2048) {
      _mm_pause();
      if ((i & 255) != 255) continue;
    } else {
      sched_yield();
    }
    wait.poll(wait.context);
  }
  --t_depth;
}

struct alignas(64) Counter {
  std::atomic<std::size_t> value{0};
};

// One job's state. Jobs use the slots in turn, so a worker that joined a job
// and lost its core before looking for tasks still finds that job's own
// (finished) counters when it resumes, while the next jobs go on in other
// slots; a slot is reused only once every worker has left it.
struct Slot {
  // Job generation (high 32 bits), workers that joined (16 bits), workers
  // still inside (low 16 bits).
  alignas(64) std::atomic<std::uint64_t> seats{0};
  std::atomic<std::uint32_t> limit{0};  // workers that may join
  std::size_t loop_count = 0;
  PoolLoop loops[kMaxPoolLoops];
#ifdef QUORLANE_REGION_PROFILE
  std::atomic<std::uint64_t> busy_ns{0};
#endif
  Counter next[kMaxPoolLoops];
  Counter done[kMaxPoolLoops];
};

constexpr std::uint64_t kJoinOne = (std::uint64_t{1} << 16) + 1;
constexpr std::uint64_t kInsideMask = 0xFFFF;
constexpr std::uint64_t kJoinedMask = kInsideMask << 16;  // all joined bits set: the slot takes no one
constexpr std::size_t kSlots = 8;  // a power of two, so that slots follow the 32-bit generation across its wrap
constexpr std::size_t kMaxWorkers = 4095;

class Pool {
 public:
  static Pool& instance() {
    // Never destroyed: workers may still be asleep in it when the process exits.
    static Pool* pool = new Pool();
    return *pool;
  }

  bool forked() const noexcept { return forked_.load(std::memory_order_relaxed); }

  // Starts the workers a job on `threads` threads would start; nothing while
  // another thread's job holds the pool.
  void start(std::size_t threads) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) ensure_workers(std::min(threads - 1, kMaxWorkers));
  }

  bool try_run(std::size_t threads, const PoolLoop* loops, std::size_t loop_count, const char* kind,
               const PoolWait& wait) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const std::size_t helpers = ensure_workers(std::min(threads - 1, kMaxWorkers));
    if (helpers == 0) return false;
#ifdef QUORLANE_REGION_PROFILE
    const Clock::time_point start = Clock::now();
#endif
    // Only the holder of mutex_ writes the generation.
    const std::uint32_t generation = epoch_.load(std::memory_order_relaxed) + 1;
    Slot& slot = slots_[generation % kSlots];
    wait_for_working_threads([&] { return (slot.seats.load(std::memory_order_acquire) & kInsideMask) == 0; });
    slot.loop_count = loop_count;
    for (std::size_t k = 0; k < loop_count; ++k) {
      slot.loops[k] = loops[k];
      slot.next[k].value.store(0, std::memory_order_relaxed);
      slot.done[k].value.store(0, std::memory_order_relaxed);
    }
#ifdef QUORLANE_REGION_PROFILE
    slot.busy_ns.store(0, std::memory_order_relaxed);
#endif
    slot.limit.store(static_cast<std::uint32_t>(helpers), std::memory_order_relaxed);
    slot.seats.store(std::uint64_t{generation} << 32, std::memory_order_release);
    // Publishing and the sleepers check are sequentially consistent, as are a
    // worker's own announcement and check in wait_for_job: either the worker
    // sees the new generation or this thread sees the worker asleep.
    epoch_.store(generation, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake(epoch_, static_cast<int>(helpers));
    run_tasks(slot, 0, wait);
    wait_until_done(slot.done[loop_count - 1].value, loops[loop_count - 1].count, wait);
    // Closes the slot: a worker that saw this generation but was descheduled
    // before joining must not join later, while the slot is being refilled
    // for a newer job (it would read the loops as they are rewritten, and the
    // refill's seat reset would lose its count of workers inside).
    slot.seats.fetch_or(kJoinedMask, std::memory_order_acq_rel);
#ifdef QUORLANE_REGION_PROFILE
    if (quorlane_region_profile_record != nullptr && kind != nullptr) {
      const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      quorlane_region_profile_record(kind, static_cast<std::uint64_t>(wall), static_cast<std::uint32_t>(helpers + 1),
                                     slot.busy_ns.load(std::memory_order_relaxed));
    }
#else
    (void)kind;
#endif
    return true;
  }

  // `wait`: the calling thread's polls between the loops (none for workers).
  static void run_tasks(Slot& slot, std::size_t seat, const PoolWait& wait) noexcept {
    const std::size_t outer_slot = t_slot;
    t_slot = seat;
    ++t_depth;
    for (std::size_t k = 0; k < slot.loop_count; ++k) {
      const PoolLoop& loop = slot.loops[k];
      for (;;) {
        const std::size_t begin = slot.next[k].value.fetch_add(loop.grain, std::memory_order_relaxed);
        if (begin >= loop.count) break;
        const std::size_t end = begin + std::min(loop.grain, loop.count - begin);
#ifdef QUORLANE_REGION_PROFILE
        const Clock::time_point start = Clock::now();
        loop.run(loop.context, begin, end);
        const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        slot.busy_ns.fetch_add(static_cast<std::uint64_t>(spent), std::memory_order_relaxed);
#else
        loop.run(loop.context, begin, end);
#endif
        slot.done[k].value.fetch_add(end - begin, std::memory_order_acq_rel);
      }
      // The next loop's tasks may read what this loop's tasks wrote.
      if (k + 1 < slot.loop_count) wait_until_done(slot.done[k].value, loop.count, wait);
    }
    --t_depth;
    t_slot = outer_slot;
  }

 private:
  Pool() : policy_(wait_policy_from_environment()) {
    pthread_atfork(nullptr, nullptr, [] { Pool::instance().forked_.store(true, std::memory_order_relaxed); });
  }

  // Starts workers until `wanted` exist (as many as the system gives) and
  // returns how many may help. Each new worker is ready (see worker_main)
  // before the next one starts: none of them is still setting up when memory
  // runs short later, and the pool's start never maps more address space at
  // once than one worker's set-up takes (the C library maps twice a heap's
  // reservation while it reserves one).
  std::size_t ensure_workers(std::size_t wanted) {
    while (workers_ < wanted) {
      try {
        std::thread(&Pool::worker_main, this).detach();
      } catch (const std::exception&) {
        break;  // no thread, or no memory for its state: fewer helpers
      }
      ++workers_;
      wait_for_working_threads([&] { return ready_.load(std::memory_order_acquire) >= workers_; });
      if (set_up_failed_.exchange(false, std::memory_order_acq_rel)) {
        // The worker has ended without its set-up: as many helpers as
        // memory allowed.
        --workers_;
        ready_.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
    }
    return std::min(workers_, wanted);
  }

  void worker_main() {
    // What a worker's first use would otherwise set up in the middle of some
    // fit, made now, while the pool starts:
    // - the thread's own heap, which the C library reserves (64 MiB of
    //   address space) on the thread's first allocation: reserved in the
    //   middle of a fit, a pool's worth of them would come on top of what
    //   the fit's memory check counts;
    // - the C++ runtime's exception state, which the C library allocates on
    //   the thread's first exception and, failing that, ends the process (a
    //   task throws std::bad_alloc exactly when memory is short): one
    //   exception thrown and caught here allocates it (see
    //   core/thread_exceptions.h). Its probe of the heap is the thread's
    //   first allocation, which reserves the heap. When memory is already
    //   too short for them, the worker ends here instead, and the pool does
    //   without it.
    if (!try_prepare_thread_exceptions()) {
      set_up_failed_.store(true, std::memory_order_relaxed);
      ready_.fetch_add(1, std::memory_order_release);
      return;
    }
    ready_.fetch_add(1, std::memory_order_release);
    std::uint32_t seen = epoch_.load(std::memory_order_acquire);
    for (;;) {
      seen = wait_for_job(seen);
      Slot& slot = slots_[seen % kSlots];
      std::uint64_t seats = slot.seats.load(std::memory_order_acquire);
      std::size_t seat = 0;
      while (static_cast<std::uint32_t>(seats >> 32) == seen) {
        const std::uint64_t joined = (seats >> 16) & 0xFFFF;
        if (joined >= slot.limit.load(std::memory_order_relaxed)) break;
        if (slot.seats.compare_exchange_weak(seats, seats + kJoinOne, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
          seat = static_cast<std::size_t>(joined) + 1;
          break;
        }
      }
      if (seat == 0) continue;
      run_tasks(slot, seat, PoolWait{});
      slot.seats.fetch_sub(1, std::memory_order_release);
    }
  }

  // Returns the generation of a job newer than `seen`.
  std::uint32_t wait_for_job(std::uint32_t seen) noexcept {
    const Clock::time_point start = Clock::now();
    const auto until = start + policy_.spin + policy_.yield;
    if (policy_.spin.count() + policy_.yield.count() > 0) {
      for (unsigned i = 1;; ++i) {
        const std::uint32_t now = epoch_.load(std::memory_order_acquire);
        if (now != seen) return now;
        _mm_pause();
        if ((i & 63) != 0) continue;
        const Clock::time_point t = Clock::now();
        if (t >= until) break;
        if (t - start >= policy_.spin) sched_yield();
      }
    }
    for (;;) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == seen) futex_wait(epoch_, seen);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      const std::uint32_t now = epoch_.load(std::memory_order_acquire);
      if (now != seen) return now;
    }
  }

  const WaitPolicy policy_;
  std::mutex mutex_;           // held by the calling thread of the running job
  std::size_t workers_ = 0;    // started workers (guarded by mutex_)
  std::atomic<std::size_t> ready_{0};  // workers past their set-up
  std::atomic<bool> set_up_failed_{false};  // the newest worker ended at its set-up
  std::atomic<bool> forked_{false};
  alignas(64) std::atomic<std::uint32_t> epoch_{0};  // generation of the latest job; the futex word
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  Slot slots_[kSlots];
};

void run_serially(const PoolLoop* loops, std::size_t loop_count) {
  const std::size_t outer_slot = t_slot;
  t_slot = 0;
  for (std::size_t k = 0; k < loop_count; ++k) {
    const PoolLoop& loop = loops[k];
    const std::size_t grain = std::max<std::size_t>(loop.grain, 1);
    for (std::size_t begin = 0; begin < loop.count; begin += std::min(grain, loop.count - begin)) {
      loop.run(loop.context, begin, begin + std::min(grain, loop.count - begin));
    }
  }
  t_slot = outer_slot;
}

}  // namespace

void run_pool_loops(std::size_t threads, const PoolLoop* loops, std::size_t loop_count, const char* kind,
                    PoolWait wait) {
  if (loop_count == 0) return;
  if (threads <= 1 || t_depth > 0 || loop_count > kMaxPoolLoops) {
    run_serially(loops, loop_count);
    return;
  }
  Pool& pool = Pool::instance();
  if (pool.forked() || !pool.try_run(threads, loops, loop_count, kind, wait)) run_serially(loops, loop_count);
}

void start_pool_workers(std::size_t threads) {
  if (threads <= 1 || t_depth > 0) return;
  Pool& pool = Pool::instance();
  if (!pool.forked()) pool.start(threads);
}

std::size_t pool_slot() noexcept { return t_slot; }

void wait_until_zero(const std::atomic<std::size_t>& left) noexcept {
  wait_for_working_threads([&] { return left.load(std::memory_order_acquire) == 0; });
}

}  // namespace quorlane::detail
