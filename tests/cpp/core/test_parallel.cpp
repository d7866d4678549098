/*
 * Tests for the loops in core/parallel.h: how the pool size comes from OMP_NUM_THREADS and the CPU
 * affinity, and that each loop form runs every task exactly once for any thread count and grain.
 * When tasks throw, the exception of the lowest-indexed failing task is the one rethrown. The
 * two-loop forms must show the second loop every write of the first, or, when grouped, of its own
 * group's first tasks only. Further checks cover worker slots, nested and concurrent loops, and
 * many tiny jobs on a team larger than the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace quorlane {
namespace {

TEST(ParallelTest, PoolSizeHonoursOmpNumThreads) {
  const char* old = std::getenv("OMP_NUM_THREADS");
  // The value is copied because setenv may replace the string that getenv pointed at.
  const std::string saved = old ? old : "";
  setenv("OMP_NUM_THREADS", "3", 1);
  EXPECT_EQ(compute_pool_size_from_environment(), 3u);
  // Spaces are skipped and only the first entry of a list counts, so this reads as 5.
  setenv("OMP_NUM_THREADS", " 5,2 ", 1);
  EXPECT_EQ(compute_pool_size_from_environment(), 5u);
  // Text that is not a number falls back to the usable CPU count, or 1 if that count is zero.
  setenv("OMP_NUM_THREADS", "abc", 1);
  const std::size_t cpus = usable_cpu_count();
  EXPECT_EQ(compute_pool_size_from_environment(), cpus > 0 ? cpus : 1u);
  unsetenv("OMP_NUM_THREADS");
  EXPECT_EQ(compute_pool_size_from_environment(), cpus > 0 ? cpus : 1u);
  // If the variable was unset before, the unsetenv above already left it that way.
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

// Tasks 37 and 90 both throw; whichever finishes first, the rethrown error is task 37's.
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

TEST(ParallelTest, EveryTaskRunsOnceForAnyThreadCountAndGrain) {
  for (std::size_t threads : {1u, 2u, 3u, 8u, 13u}) {
    // 997 is prime, so no grain above 1 divides it evenly; grain 0 and a grain of 1000, larger
    // than the whole range, are the edge cases.
    for (std::size_t grain : {0u, 1u, 7u, 1000u}) {
      std::vector<int> hits(997, 0);
      parallel_for_grained(hits.size(), threads, grain, [&](std::size_t i) { hits[i] += 1; });
      EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 997) << threads << " threads, grain " << grain;
    }
  }
}

TEST(ParallelTest, SecondLoopSeesEveryWriteOfTheFirst) {
  for (std::size_t threads : {2u, 4u, 8u}) {
    for (int repeat = 0; repeat < 50; ++repeat) {
      std::vector<int> first(64, 0);
      std::vector<int> seen(40, -1);
      // Every second task sums all 64 first writes, 1 + … + 64 = 2080; a second task that started
      // before the first loop finished would see less. The 50 repeats give such a race chances to
      // show.
      parallel_two_loops(
          threads, first.size(), [&](std::size_t i) { first[i] = static_cast<int>(i) + 1; }, seen.size(),
          [&](std::size_t j) {
            int sum = 0;
            for (const int v : first) sum += v;
            seen[j] = sum;
          });
      for (const int s : seen) ASSERT_EQ(s, 64 * 65 / 2) << threads << " threads";
    }
  }
}

TEST(ParallelTest, AFailingFirstLoopSkipsTheSecondAndReportsTheLowestIndex) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    std::atomic<int> second_runs{0};
    try {
      parallel_two_loops(
          threads, 50,
          [](std::size_t i) {
            if (i == 11 || i == 40) throw std::runtime_error("first " + std::to_string(i));
          },
          20, [&](std::size_t) { second_runs.fetch_add(1); });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first 11");
    }
    // With one thread only the reported message is checked.
    if (threads > 1) {
      EXPECT_EQ(second_runs.load(), 0);
    }
  }
}

// Groups of uneven sizes, first tasks interleaved across groups: each second
// task sums its own group's first writes, and a group whose first task throws
// runs none of its second tasks while the others run all of theirs.
TEST(ParallelTest, GroupedSecondLoopWaitsForItsOwnGroupOnly) {
  constexpr std::size_t kGroups = 5;
  for (std::size_t threads : {1u, 2u, 4u, 8u}) {
    for (int repeat = 0; repeat < 30; ++repeat) {
      std::vector<int> first(97, 0);
      std::vector<int> expected(kGroups, 0);
      // Squares mod 5 are only 0, 1 or 4, so groups 2 and 3 get no first tasks, and their second
      // tasks must see a sum of 0 without waiting on anything.
      for (std::size_t i = 0; i < first.size(); ++i) expected[(i * i) % kGroups] += static_cast<int>(i) + 1;
      // Fifteen second tasks, three per group by j % 5.
      std::vector<int> seen(3 * kGroups, -1);
      parallel_two_loops_grouped(
          threads, kGroups, first.size(), [](std::size_t i) { return (i * i) % kGroups; },
          [&](std::size_t i) { first[i] = static_cast<int>(i) + 1; }, seen.size(),
          [](std::size_t j) { return j % kGroups; },
          [&](std::size_t j) {
            int sum = 0;
            for (std::size_t i = 0; i < first.size(); ++i) {
              if ((i * i) % kGroups == j % kGroups) sum += first[i];
            }
            seen[j] = sum;
          });
      for (std::size_t j = 0; j < seen.size(); ++j) ASSERT_EQ(seen[j], expected[j % kGroups]) << threads << " threads";
    }
  }
  for (std::size_t threads : {2u, 3u, 8u}) {
    std::vector<std::atomic<int>> runs(4);
    try {
      // Forty first tasks in groups i % 4 and twenty second tasks, five per group; only groups 0
      // and 3 have no failing first task.
      parallel_two_loops_grouped(
          threads, 4, 40, [](std::size_t i) { return i % 4; },
          [](std::size_t i) {
            if (i == 13 || i == 30) throw std::runtime_error("first " + std::to_string(i));
          },
          20, [](std::size_t j) { return j % 4; }, [&](std::size_t j) { runs[j % 4].fetch_add(1); });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first 13");
    }
    EXPECT_EQ(runs[0].load(), 5);
    EXPECT_EQ(runs[1].load(), 0);  // 13 % 4
    EXPECT_EQ(runs[2].load(), 0);  // 30 % 4
    EXPECT_EQ(runs[3].load(), 5);
  }
}

// Slots index per-thread scratch: within one loop no two threads share one,
// and every slot is below the loop's thread count.
TEST(ParallelTest, WorkerSlotsAreDistinctAndBelowTheThreadCount) {
  for (std::size_t threads : {2u, 5u, 8u}) {
    std::vector<std::atomic<int>> in_use(threads);
    std::atomic<bool> shared{false};
    std::atomic<bool> out_of_range{false};
    parallel_for_grained(4000, threads, 1, [&](std::size_t) {
      const std::size_t slot = worker_slot();
      // A slot out of range is flagged before it could index past the end of in_use.
      if (slot >= threads) {
        out_of_range = true;
        return;
      }
      // fetch_add returns the earlier count, so a nonzero result means another thread holds this
      // slot at the same moment; the spin below widens that window.
      if (in_use[slot].fetch_add(1) != 0) shared = true;
      volatile int spin = 0;
      for (int k = 0; k < 200; ++k) spin = spin + k;
      in_use[slot].fetch_sub(1);
    });
    EXPECT_FALSE(out_of_range.load()) << threads;
    EXPECT_FALSE(shared.load()) << threads;
  }
  // Outside any loop the test's own thread has slot 0.
  EXPECT_EQ(worker_slot(), 0u);
}

// A loop started inside a task runs on that task's thread, and loops started
// by several threads at once all finish with every task done once.
TEST(ParallelTest, NestedAndConcurrentLoopsRunEveryTask) {
  std::vector<std::vector<int>> hits(16, std::vector<int>(300, 0));
  parallel_for_dynamic(hits.size(), 8, [&](std::size_t i) {
    parallel_for_dynamic(hits[i].size(), 8, [&](std::size_t j) { hits[i][j] += 1; });
  });
  for (const auto& row : hits) EXPECT_EQ(std::count(row.begin(), row.end(), 1), 300);

  std::vector<std::vector<int>> per_caller(4, std::vector<int>(5000, 0));
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < per_caller.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        // Four threads each start 20 loops at once, so every element must end at 20.
        parallel_for(per_caller[c].size(), 4, [&](std::size_t i) { per_caller[c][i] += 1; });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& row : per_caller) EXPECT_EQ(std::count(row.begin(), row.end(), 20), 5000);
}

// Many tiny jobs on a team larger than the machine: workers lose their cores
// between seeing a job and joining it, long after the job ended, while its
// slot is refilled for later jobs. Every job still runs each task once, and
// none hangs.
TEST(ParallelTest, TinyJobsOnAnOversubscribedTeamRunEveryTaskOnce) {
  std::vector<int> hits(2, 0);
  std::size_t total = 0;
  for (int job = 0; job < 50000; ++job) {
    // 50000 jobs of two tasks each: both counters must reach 50000, and their sum must equal
    // total.
    parallel_for_dynamic(hits.size(), 32, [&](std::size_t i) { hits[i] += 1; });
    total += 2;
  }
  EXPECT_EQ(static_cast<std::size_t>(hits[0] + hits[1]), total);
  EXPECT_EQ(hits[0], hits[1]);
}

}  // namespace
}  // namespace quorlane
