#include "core/thread_exceptions.h"

namespace quorlane {
namespace {

// In the thread's initial thread-local block, which the thread has from its
// start: reading it never allocates.
[[gnu::tls_model("initial-exec")]] thread_local bool t_exceptions_prepared = false;

struct FirstException {};

}  // namespace

void prepare_thread_exceptions() noexcept {
  if (t_exceptions_prepared) return;
  try {
    throw FirstException{};
  } catch (const FirstException&) {
  }
  t_exceptions_prepared = true;
}

}  // namespace quorlane
