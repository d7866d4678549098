#include "core/thread_exceptions.h"

#include <cstddef>
#include <cstdlib>

namespace quorlane {
namespace {

// In the thread's initial thread-local block, which the thread has from its
// start: reading it never allocates.
[[gnu::tls_model("initial-exec")]] thread_local bool t_exceptions_prepared = false;

struct FirstException {};

// The state and the thread's table of thread-local blocks take a few hundred
// bytes; the probe is below the C library's threshold for a mapping of its
// own and its trim threshold, so what it frees stays in the heap for them.
constexpr std::size_t kProbeBytes = std::size_t{64} << 10;

}  // namespace

void prepare_thread_exceptions() noexcept {
  if (t_exceptions_prepared) return;
  try {
    throw FirstException{};
  } catch (const FirstException&) {
  }
  t_exceptions_prepared = true;
}

bool try_prepare_thread_exceptions() noexcept {
  if (t_exceptions_prepared) return true;
  void* probe = std::malloc(kProbeBytes);
  if (probe == nullptr) return false;
  asm volatile("" : : "r"(probe) : "memory");  // a real allocation, not one the compiler drops
  std::free(probe);
  prepare_thread_exceptions();
  return true;
}

}  // namespace quorlane
