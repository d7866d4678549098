#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/interrupt.h"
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

}  // namespace
}  // namespace quorlane
