#include "core/thread_scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorlane {
namespace {

std::atomic<int> destroyed{0};

struct Counted {
  std::vector<int> values;
  ~Counted() { ++destroyed; }
};

// Each thread keeps its own object across uses, made on its first use and
// destroyed when the thread exits.
TEST(ThreadScratch, EachThreadKeepsItsOwnObjectUntilItExits) {
  Counted& mine = thread_scratch<Counted>();
  mine.values.assign(3, 7);
  EXPECT_EQ(&thread_scratch<Counted>(), &mine);

  const int before = destroyed.load();
  Counted* theirs = nullptr;
  bool made_before_use = true;
  std::thread([&] {
    made_before_use = thread_scratch_if_made<Counted>() != nullptr;
    theirs = &thread_scratch<Counted>();
    EXPECT_TRUE(theirs->values.empty());
    EXPECT_EQ(thread_scratch_if_made<Counted>(), theirs);
  }).join();
  EXPECT_FALSE(made_before_use);
  EXPECT_NE(theirs, &mine);
  EXPECT_EQ(destroyed.load(), before + 1);
  EXPECT_EQ(thread_scratch<Counted>().values, (std::vector<int>{7, 7, 7}));
}

// Pool workers outlive the calls whose buffers they keep: one thread frees
// every thread's objects, and each thread's next use makes a new one.
TEST(ThreadScratch, OneThreadReleasesEveryThreadsObjects) {
  thread_scratch<Counted>().values.assign(5, 1);
  std::atomic<int> step{0};
  std::vector<int> seen_after_release;
  std::thread worker([&] {
    thread_scratch<Counted>().values.assign(4, 2);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    seen_after_release = thread_scratch<Counted>().values;
  });
  while (step.load() != 1) std::this_thread::yield();

  const int before = destroyed.load();
  release_all_thread_scratch();
  EXPECT_EQ(destroyed.load(), before + 2);  // the worker's and this thread's
  EXPECT_EQ(thread_scratch_if_made<Counted>(), nullptr);
  step = 2;
  worker.join();
  EXPECT_TRUE(seen_after_release.empty());  // made anew
  EXPECT_EQ(destroyed.load(), before + 3);  // ... and destroyed when the worker exited
  EXPECT_TRUE(thread_scratch<Counted>().values.empty());
}

}  // namespace
}  // namespace quorlane
