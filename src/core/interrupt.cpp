#include "core/interrupt.h"

#include <cstddef>

namespace quorlane {
namespace {

// Per thread, so pool workers never see the calling thread's check. In the
// thread's initial thread-local block, which the thread gets when it is
// created: a first touch never allocates (see core/thread_scratch.h).
[[gnu::tls_model("initial-exec")]] thread_local InterruptCheck installed_run = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local InterruptCheck installed_look = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local std::size_t work_depth = 0;

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck run, InterruptCheck look) noexcept
    : previous_run_(installed_run), previous_look_(installed_look) {
  installed_run = run;
  installed_look = look;
}

ScopedInterruptCheck::~ScopedInterruptCheck() {
  installed_run = previous_run_;
  installed_look = previous_look_;
}

void throw_if_interrupted() {
  const InterruptCheck check = work_depth == 0 ? installed_run : installed_look;
  if (check != nullptr && check()) throw Interrupted();
}

bool interrupt_check_installed() noexcept { return installed_run != nullptr; }

WorkInFlight::WorkInFlight() noexcept { ++work_depth; }

WorkInFlight::~WorkInFlight() { --work_depth; }

bool work_in_flight() noexcept { return work_depth != 0; }

}  // namespace quorlane
