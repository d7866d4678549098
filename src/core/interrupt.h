// Stopping a long call early, at points where nothing but the call's own
// work is lost: for example when the user presses Ctrl-C in the interpreter
// that made the call.
//
// The embedding layer installs a check on the thread that makes a call, for
// the length of the call (ScopedInterruptCheck). Long loops call
// throw_if_interrupted() between units of work: between boosting rounds,
// between blocks of predicted rows. Only the installing thread runs the
// check; pool workers have none installed, so a check may touch state that
// only the calling thread owns (such as the interpreter).
#pragma once

#include <exception>

namespace quorlane {

// True when the call should stop. The check records why itself (the embedding
// layer keeps its own error state); it must not throw.
using InterruptCheck = bool (*)() noexcept;

// Thrown by throw_if_interrupted when the installed check reports an
// interrupt. It unwinds like any error, so the call releases everything it
// holds, and carries no reason of its own: the check has recorded it. Error
// translations let it pass to the layer that installed the check.
class Interrupted final : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Installs `check` on the calling thread while alive and restores the
// previous one afterwards, so installs nest (a callback that makes a call of
// its own).
class ScopedInterruptCheck {
 public:
  explicit ScopedInterruptCheck(InterruptCheck check) noexcept;
  ~ScopedInterruptCheck();
  ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
  ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

 private:
  InterruptCheck previous_;
};

// Runs the calling thread's check, when one is installed, and throws
// Interrupted when it reports an interrupt.
void throw_if_interrupted();

// Whether the calling thread has a check installed: it made the call.
bool interrupt_check_installed() noexcept;

}  // namespace quorlane
