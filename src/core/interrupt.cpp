#include "core/interrupt.h"

namespace quorlane {
namespace {

// Per thread, so pool workers never see the calling thread's check.
thread_local InterruptCheck installed_check = nullptr;

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check) noexcept : previous_(installed_check) {
  installed_check = check;
}

ScopedInterruptCheck::~ScopedInterruptCheck() { installed_check = previous_; }

void throw_if_interrupted() {
  if (installed_check != nullptr && installed_check()) throw Interrupted();
}

}  // namespace quorlane
