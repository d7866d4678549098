#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"

namespace quorlane {
namespace {

TEST(ParallelTest, PoolSizeHonoursOmpNumThreads) {
  const char* old = std::getenv("OMP_NUM_THREADS");
  const std::string saved = old ? old : "";
  setenv("OMP_NUM_THREADS", "3", 1);
  EXPECT_EQ(compute_pool_size_from_environment(), 3u);
  setenv("OMP_NUM_THREADS", " 5,2 ", 1);
  EXPECT_EQ(compute_pool_size_from_environment(), 5u);
  setenv("OMP_NUM_THREADS", "abc", 1);
  const std::size_t cpus = usable_cpu_count();
  EXPECT_EQ(compute_pool_size_from_environment(), cpus > 0 ? cpus : 1u);
  unsetenv("OMP_NUM_THREADS");
  EXPECT_EQ(compute_pool_size_from_environment(), cpus > 0 ? cpus : 1u);
  if (old) setenv("OMP_NUM_THREADS", saved.c_str(), 1);
}

TEST(ParallelTest, UsableCpusWithinAffinity) {
  const std::size_t cpus = usable_cpu_count();
  EXPECT_GE(cpus, 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(cpus, static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(ParallelTest, OverrideAndEveryTaskRuns) {
  ScopedPoolSizeOverride four(4);
  EXPECT_EQ(pool_size(), 4u);
  std::vector<int> hits(1000, 0);
  parallel_for(hits.size(), pool_size(), [&](std::size_t i) { hits[i] += 1; });
  for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(ParallelTest, LowestFailingTaskWinsForAnyThreadCount) {
  for (std::size_t threads : {1u, 2u, 8u}) {
    try {
      parallel_for(100, threads, [](std::size_t i) {
        if (i == 37 || i == 90) throw std::runtime_error("task " + std::to_string(i));
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 37");
    }
  }
}

}  // namespace
}  // namespace quorlane
