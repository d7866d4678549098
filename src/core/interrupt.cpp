#include "core/interrupt.h"

namespace quorlane {
namespace {

// Per thread, so pool workers never see the calling thread's check. In the
// thread's initial thread-local block, which the thread gets when it is
// created: a first touch never allocates (see core/thread_scratch.h).
[[gnu::tls_model("initial-exec")]] thread_local InterruptCheck installed_check = nullptr;

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check) noexcept : previous_(installed_check) {
  installed_check = check;
}

ScopedInterruptCheck::~ScopedInterruptCheck() { installed_check = previous_; }

void throw_if_interrupted() {
  if (installed_check != nullptr && installed_check()) throw Interrupted();
}

bool interrupt_check_installed() noexcept { return installed_check != nullptr; }

}  // namespace quorlane
