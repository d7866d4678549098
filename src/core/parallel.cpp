/*
 * Sizes the worker pool and tells each region how many threads it may use. The first call to
 * pool_size() registers a fork handler. Without an override, pool_size() then caches a size taken
 * from OMP_NUM_THREADS, or else from the usable CPU count. That count is the affinity mask (or the
 * online CPUs), lowered by a cgroup v2 or v1 quota. A live ScopedPoolSizeOverride takes precedence
 * over the cache. In a forked child the handler sets a flag, and region_threads() then answers 1.
 */
#include "core/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quorlane {
namespace {

std::atomic<bool> g_forked_child{false};
std::atomic<std::size_t> g_override{0};

void mark_forked_child() { g_forked_child.store(true, std::memory_order_relaxed); }

bool register_fork_handler() {
  // Only the child callback is given, so fork() changes nothing in the parent.
  pthread_atfork(nullptr, nullptr, mark_forked_child);
  return true;
}

// Positive decimal integer with optional surrounding blanks; 0 otherwise.
std::size_t parse_positive(const char* text) {
  if (text == nullptr) return 0;
  std::string s(text);
  std::size_t begin = 0, end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  if (begin == end) return 0;
  std::size_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    // OMP_NUM_THREADS may list sizes for nested levels ("4,2"): the first counts.
    if (s[i] == ',') break;
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
    value = value * 10 + static_cast<std::size_t>(s[i] - '0');
    // Clamped on every digit so a long string cannot overflow: "99999" yields 4096.
    if (value > 4096) value = 4096;
  }
  return value;
}

std::size_t cgroup_v2_quota() {
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (!(file >> quota >> period) || quota == "max") return 0;
  const double q = std::atof(quota.c_str()), p = std::atof(period.c_str());
  if (q <= 0 || p <= 0) return 0;
  // Rounded up: a quota of 150000 over a period of 100000 gives 2 CPUs. A quota below one period
  // still gives at least 1.
  const auto cpus = static_cast<std::size_t>((q + p - 1) / p);
  return cpus == 0 ? 1 : cpus;
}

std::size_t cgroup_v1_quota() {
  std::ifstream quota_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream period_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  long long quota = 0, period = 0;
  // A cgroup v1 quota of -1 means no limit and is rejected here by quota <= 0.
  if (!(quota_file >> quota) || !(period_file >> period) || quota <= 0 || period <= 0) return 0;
  const auto cpus = static_cast<std::size_t>((quota + period - 1) / period);
  return cpus == 0 ? 1 : cpus;
}

}  // namespace

std::size_t usable_cpu_count() {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) cpus = static_cast<std::size_t>(online);
  }
  std::size_t quota = cgroup_v2_quota();
  if (quota == 0) quota = cgroup_v1_quota();
  // The quota only lowers the count: 8 CPUs in the mask with a 2-CPU quota give 2, while a quota
  // of 16 leaves 8.
  if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
  return cpus;
}

std::size_t compute_pool_size_from_environment() {
  if (const std::size_t from_env = parse_positive(std::getenv("OMP_NUM_THREADS")); from_env > 0) return from_env;
  if (const std::size_t cpus = usable_cpu_count(); cpus > 0) return cpus;
  return 1;
}

std::size_t pool_size() {
  static const bool fork_handler = register_fork_handler();
  (void)fork_handler;
  if (const std::size_t forced = g_override.load(std::memory_order_relaxed); forced > 0) return forced;
  // Computed on the first call made without an override; later changes to the environment are not
  // seen.
  static const std::size_t size = compute_pool_size_from_environment();
  return size;
}

std::size_t region_threads() {
  const std::size_t size = pool_size();
  return g_forked_child.load(std::memory_order_relaxed) ? 1 : size;
}

void start_worker_threads() { detail::start_pool_workers(region_threads()); }

ScopedPoolSizeOverride::ScopedPoolSizeOverride(std::size_t threads)
    : previous_(g_override.exchange(threads == 0 ? 1 : threads)) {}

ScopedPoolSizeOverride::~ScopedPoolSizeOverride() { g_override.store(previous_); }

}  // namespace quorlane
