// The process-wide worker threads behind the parallel loops of parallel.h.
//
// A job is a short list of loops run in order: every task of a loop finishes
// before any task of the next one starts. The calling thread takes tasks like
// any worker, and tasks are handed out one grain at a time to whoever asks
// first, so a job never waits for a worker that is late or was never
// scheduled: only tasks already taken are waited for. That keeps a fit going
// at full speed on a machine whose other processes keep some cores busy,
// where a team that waits for all of its members stalls.
//
// Idle workers spin for a short while (a job often follows within
// microseconds), then yield their core between checks, then sleep until the
// next job. OMP_WAIT_POLICY=PASSIVE makes them sleep at once, ACTIVE keeps
// them spinning much longer. No OpenMP runtime is involved.
#pragma once

#include <atomic>
#include <cstddef>

namespace quorlane::detail {

// One loop of a job: tasks [0, count), handed out `grain` consecutive indices
// at a time; run(context, begin, end) runs the indices [begin, end) and must
// not throw.
struct PoolLoop {
  std::size_t count = 0;
  std::size_t grain = 1;
  void (*run)(void* context, std::size_t begin, std::size_t end) = nullptr;
  void* context = nullptr;
};

// Most loops one job may hold.
inline constexpr std::size_t kMaxPoolLoops = 4;

// What the calling thread of a job does while it waits for tasks that other
// threads have taken (between the loops and at the end of the job): it calls
// poll(context) between its looks at them, about every 10 us while it spins
// and at every yield after that, so that it can notice an interrupt while
// the workers finish long tasks. poll must not throw; a pool job it starts
// runs on the calling thread, as one started inside a task would.
struct PoolWait {
  void (*poll)(void* context) noexcept = nullptr;
  void* context = nullptr;
};

// Runs the loops in order on up to `threads` threads, the calling thread
// included, and returns once every task has finished. Runs everything on the
// calling thread when `threads` is 1, in a forked child, inside a task of a
// job (no nesting) and while another thread's job holds the pool. `kind`
// names the job for a region profile (may be null).
void run_pool_loops(std::size_t threads, const PoolLoop* loops, std::size_t loop_count, const char* kind,
                    PoolWait wait = {});

// Starts the workers that the first job on `threads` threads would start
// (as many as the system gives), so that a caller can measure the memory
// left once they run: each maps its stack and its heap when it starts. Does
// nothing where such a job would run serially.
void start_pool_workers(std::size_t threads);

// Waits until `left` is 0, its later reads seeing the writes made before
// each decrement (release): for tasks of a job that wait for tasks other
// threads have taken and are running.
void wait_until_zero(const std::atomic<std::size_t>& left) noexcept;

// The slot of the calling thread in the job it is running: 0 for the calling
// thread of a job and outside jobs, 1 .. threads - 1 for the workers that
// joined it (each at most once). For per-thread scratch indexed by slot.
std::size_t pool_slot() noexcept;

}  // namespace quorlane::detail
