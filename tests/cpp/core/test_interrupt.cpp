#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/interrupt.h"
#include "core/loop_interrupt.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

std::atomic<int> calls{0};

bool never() noexcept {
  ++calls;
  return false;
}

bool always() noexcept {
  ++calls;
  return true;
}

TEST(InterruptTest, TheInstalledCheckDecidesAndScopesNest) {
  calls = 0;
  EXPECT_NO_THROW(throw_if_interrupted());  // nothing installed
  {
    const ScopedInterruptCheck outer(&never);
    EXPECT_NO_THROW(throw_if_interrupted());
    {
      const ScopedInterruptCheck inner(&always);
      EXPECT_THROW(throw_if_interrupted(), Interrupted);
    }
    EXPECT_NO_THROW(throw_if_interrupted());  // the outer check is back
  }
  EXPECT_NO_THROW(throw_if_interrupted());
  EXPECT_EQ(calls, 3);
}

TEST(InterruptTest, OnlyTheInstallingThreadRunsItsCheck) {
  calls = 0;
  const ScopedInterruptCheck check(&always);
  std::thread other([] { throw_if_interrupted(); });
  other.join();
  EXPECT_EQ(calls, 0);
  // Pool workers do not run it either; the calling thread, which takes part
  // in the region, does (tasks of a millisecond each give it some).
  std::atomic<int> interrupted{0};
  parallel_for_dynamic(64, 4, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
      throw_if_interrupted();
    } catch (const Interrupted&) {
      ++interrupted;
    }
  });
  EXPECT_EQ(interrupted, calls);
  EXPECT_GE(calls, 1);
}

// The calling thread's own tasks return at once without looking, while each
// task a worker takes runs until the loop stops: only the calling thread's
// check while it waits for the workers can stop them. The check fires at its
// first call and is not called again.
TEST(InterruptTest, TheCallingThreadLooksWhileItWaitsForTheWorkers) {
  calls = 0;
  const ScopedInterruptCheck check(&always);
  LoopInterrupt interrupt;
  std::atomic<int> worker_tasks{0};
  std::atomic<int> stopped_workers{0};
  const auto body = [&](std::size_t) {
    if (worker_slot() == 0) {
      // Gives the workers time to take tasks of their own.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return;
    }
    ++worker_tasks;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!interrupt.has_stopped() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (interrupt.has_stopped()) ++stopped_workers;
  };
  // Workers started for a job may miss it: a first loop starts them.
  parallel_for_dynamic(64, 4, [](std::size_t) {});
  bool thrown = false;
  try {
    parallel_for_interruptible(16, 4, 1, interrupt, body);
  } catch (const Interrupted&) {
    thrown = true;
  }
  if (worker_tasks == 0) GTEST_SKIP() << "no worker joined the loop";
  EXPECT_TRUE(thrown);
  EXPECT_EQ(stopped_workers, worker_tasks);
  EXPECT_EQ(calls, 1);
}

// A countdown looks once per period; on the calling thread a look runs the
// check, and a stopped loop throws from the look on any thread.
TEST(InterruptTest, ACountdownLooksOncePerPeriod) {
  calls = 0;
  const ScopedInterruptCheck check(&never);
  LoopInterrupt interrupt;
  InterruptCountdown countdown(interrupt, 10);
  for (int i = 0; i < 95; ++i) countdown.tick();
  EXPECT_EQ(calls, 9);
  countdown.tick(25);  // a tick of more than a period looks once
  EXPECT_EQ(calls, 10);
  {
    const ScopedInterruptCheck fires(&always);
    EXPECT_THROW(countdown.tick(10), Interrupted);
    EXPECT_EQ(calls, 11);
  }
  EXPECT_TRUE(interrupt.has_stopped());
  std::thread worker([&] {
    InterruptCountdown on_worker(interrupt, 3);
    on_worker.tick(2);
    EXPECT_THROW(on_worker.tick(), Interrupted);
  });
  worker.join();
  EXPECT_EQ(calls, 11);  // a stopped loop runs no check again
}

// A paced loop runs the check at most once per pace, from its looks and its
// waits alike; the first look runs it. Only the thread with the check runs it.
TEST(InterruptTest, APacedLoopRunsTheCheckAtMostOncePerPace) {
  calls = 0;
  const ScopedInterruptCheck check(&never);
  LoopInterrupt slow(std::chrono::hours(1));
  const LoopWait wait = slow.waiting();
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(slow.stopped());
    wait.poll(wait.context);
  }
  EXPECT_EQ(calls, 1);
  // A pace that has always passed by the next look runs it at every look.
  LoopInterrupt brisk(std::chrono::nanoseconds(1));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(2));
    EXPECT_FALSE(brisk.stopped());
  }
  EXPECT_EQ(calls, 11);
  {
    const ScopedInterruptCheck fires(&always);
    LoopInterrupt paced(std::chrono::hours(1));
    EXPECT_THROW(paced.throw_if_stopped(), Interrupted);
    EXPECT_TRUE(paced.has_stopped());
    std::thread worker([&] { EXPECT_THROW(paced.throw_if_stopped(), Interrupted); });
    worker.join();
  }
  EXPECT_EQ(calls, 12);
}

// Looks count their work and begin once it reaches the warm-up; the jobs
// under the work get the interrupt from then on. A stopped loop throws from
// a look on any thread.
TEST(InterruptTest, WorkLooksBeginOnceTheWorkReachesTheWarmUp) {
  calls = 0;
  const ScopedInterruptCheck check(&never);
  LoopInterrupt interrupt;
  WorkLooks looks(&interrupt);
  looks.look(WorkLooks::kLookWarmUpCells / 2);
  looks.look(WorkLooks::kLookWarmUpCells / 2 - 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(looks.interrupt(), nullptr);
  looks.look(1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(looks.interrupt(), &interrupt);
  looks.look(0);
  EXPECT_EQ(calls, 2);
  WorkLooks none(nullptr);
  none.look(2 * WorkLooks::kLookWarmUpCells);
  EXPECT_EQ(none.interrupt(), nullptr);
  EXPECT_EQ(calls, 2);
  {
    const ScopedInterruptCheck fires(&always);
    EXPECT_THROW(looks.look(0), Interrupted);
  }
  std::thread worker([&] {
    WorkLooks on_worker(&interrupt);
    on_worker.look(WorkLooks::kLookWarmUpCells - 1);
    EXPECT_THROW(on_worker.look(1), Interrupted);
  });
  worker.join();
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace quorlane
