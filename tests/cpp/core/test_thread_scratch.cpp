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

}  // namespace
}  // namespace quorlane
