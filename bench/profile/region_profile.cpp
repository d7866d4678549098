// Parallel-region profile of a process, loaded with LD_PRELOAD.
//
// For every parallel region it records the region's wall time on the calling
// thread, its team size and its busy time: the time each team member spends
// in the region's own code, without the time spent waiting in the runtime's
// barriers and loop hand-outs. Regions are grouped by kind: the function the
// region runs (OpenMP: the outlined function's symbol, found with dladdr and
// demangled), or the name the worker pool passes (a build of the pool with
// QUORLANE_REGION_PROFILE defined calls quorlane_region_profile_record).
//
// Two OpenMP routes are intercepted: GOMP_parallel (each region) and the
// calls a region makes into the runtime that wait or hand out work
// (GOMP_barrier, GOMP_loop_end, the dynamic loop start and next). Busy share
// of a kind = busy time / (wall time x team size).
//
// Control, from the profiled program (for Python, ctypes.CDLL(None)):
//   region_profile_reset()         forget everything recorded so far and
//                                  start the window's clock;
//   region_profile_report(path)    write one line per kind to `path` (tab
//                                  separated: count, wall s, thread s, busy s,
//                                  kind), then one "window" line with the
//                                  window's wall seconds.
#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct KindStats {
  std::uint64_t count = 0;
  std::uint64_t wall_ns = 0;
  std::uint64_t thread_ns = 0;
  std::uint64_t busy_ns = 0;
};

std::mutex g_mutex;
std::map<std::string, KindStats>* g_kinds = nullptr;  // never freed: used until exit
std::map<const void*, std::string>* g_names = nullptr;
std::uint64_t g_window_start = 0;

void record(const std::string& kind, std::uint64_t wall, std::uint64_t team, std::uint64_t busy) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_kinds == nullptr) g_kinds = new std::map<std::string, KindStats>();
  KindStats& s = (*g_kinds)[kind];
  s.count += 1;
  s.wall_ns += wall;
  s.thread_ns += wall * team;
  s.busy_ns += busy;
}

const std::string& name_of(const void* fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_names == nullptr) g_names = new std::map<const void*, std::string>();
  auto it = g_names->find(fn);
  if (it != g_names->end()) return it->second;
  std::string name = "?";
  Dl_info info;
  if (dladdr(fn, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == fn) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
  } else if (info.dli_fname != nullptr) {
    // Outlined region functions are local symbols, which dladdr does not see:
    // the file and offset, for the reader to look up in the file's own table.
    char offset[32];
    std::snprintf(offset, sizeof offset, "%#llx",
                  static_cast<unsigned long long>(static_cast<const char*>(fn) -
                                                  static_cast<const char*>(info.dli_fbase)));
    name = std::string("@") + info.dli_fname + "+" + offset;
  }
  return g_names->emplace(fn, std::move(name)).first->second;
}

// Time the calling thread spent inside the runtime's waits and hand-outs.
thread_local std::uint64_t t_runtime_ns = 0;

struct Trampoline {
  void (*fn)(void*);
  void* data;
  std::atomic<std::uint64_t> busy_ns{0};
  std::atomic<std::uint32_t> team{0};
};

template <class F>
F real(const char* name);

void run_member(void* raw) {
  static auto team_size = real<int (*)()>("omp_get_num_threads");
  auto* t = static_cast<Trampoline*>(raw);
  const std::uint64_t runtime_before = t_runtime_ns;
  const std::uint64_t start = now_ns();
  t->fn(t->data);
  const std::uint64_t spent = now_ns() - start - (t_runtime_ns - runtime_before);
  t->busy_ns.fetch_add(spent, std::memory_order_relaxed);
  t->team.store(static_cast<std::uint32_t>(team_size()), std::memory_order_relaxed);
}

// The runtime's own function. The profiled module usually loads the runtime
// privately (a Python extension is opened with RTLD_LOCAL), out of reach of
// RTLD_NEXT, so the runtime is opened by name.
template <class F>
F real(const char* name) {
  static void* runtime = dlopen("libgomp.so.1", RTLD_NOW);
  void* symbol = runtime != nullptr ? dlsym(runtime, name) : nullptr;
  if (symbol == nullptr) {
    std::fprintf(stderr, "region_profile: %s not found\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(symbol);
}

// Runs the runtime's own function and counts its time as waiting.
template <class F, class... Args>
auto timed(F f, Args... args) {
  const std::uint64_t start = now_ns();
  if constexpr (std::is_void_v<decltype(f(args...))>) {
    f(args...);
    t_runtime_ns += now_ns() - start;
  } else {
    auto result = f(args...);
    t_runtime_ns += now_ns() - start;
    return result;
  }
}

}  // namespace

extern "C" {

void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags) {
  static auto next = real<void (*)(void (*)(void*), void*, unsigned, unsigned)>("GOMP_parallel");
  Trampoline t{fn, data};
  const std::uint64_t start = now_ns();
  next(run_member, &t, num_threads, flags);
  const std::uint64_t wall = now_ns() - start;
  record(name_of(reinterpret_cast<const void*>(fn)), wall, t.team.load(), t.busy_ns.load());
}

void GOMP_barrier() {
  static auto next = real<void (*)()>("GOMP_barrier");
  timed(next);
}

void GOMP_loop_end() {
  static auto next = real<void (*)()>("GOMP_loop_end");
  timed(next);
}

bool GOMP_loop_nonmonotonic_dynamic_start(long start, long end, long incr, long chunk, long* istart, long* iend) {
  static auto next = real<bool (*)(long, long, long, long, long*, long*)>("GOMP_loop_nonmonotonic_dynamic_start");
  return timed(next, start, end, incr, chunk, istart, iend);
}

bool GOMP_loop_nonmonotonic_dynamic_next(long* istart, long* iend) {
  static auto next = real<bool (*)(long*, long*)>("GOMP_loop_nonmonotonic_dynamic_next");
  return timed(next, istart, iend);
}

// Called by a worker pool built with QUORLANE_REGION_PROFILE: one region of
// `kind` that took `wall_ns` on the calling thread with `team` members busy
// for `busy_ns` in all.
void quorlane_region_profile_record(const char* kind, std::uint64_t wall_ns, std::uint32_t team,
                                    std::uint64_t busy_ns) {
  record(kind, wall_ns, team, busy_ns);
}

void region_profile_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_kinds != nullptr) g_kinds->clear();
  g_window_start = now_ns();
}

int region_profile_report(const char* path) {
  const std::uint64_t window = now_ns() - g_window_start;
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_kinds != nullptr) {
    for (const auto& [kind, s] : *g_kinds) {
      std::fprintf(out, "%llu\t%.6f\t%.6f\t%.6f\t%s\n", static_cast<unsigned long long>(s.count), s.wall_ns * 1e-9,
                   s.thread_ns * 1e-9, s.busy_ns * 1e-9, kind.c_str());
    }
  }
  std::fprintf(out, "window\t%.6f\n", window * 1e-9);
  std::fclose(out);
  return 0;
}

}  // extern "C"
