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
//
// A check comes in two forms. The full one may run code of the embedding
// layer's users (the interpreter's signal handlers), and that code may call
// into the library again on the same thread: train, score, explain. It runs
// only where the thread has no work in flight, that is, outside every
// parallel job (core/parallel.h opens a WorkInFlight for each one, the
// calling thread's own tasks and its waits for the workers included): there
// no task is running that a nested call could disturb, and none of the
// thread's scratch buffers (core/thread_scratch.h) is in use. Inside a job
// the short form runs instead: it only looks whether the call must stop
// (Ctrl-C under the interpreter's default handling) and runs nothing else,
// leaving every other handler to the next full check or to the end of the
// call.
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

// Installs a check on the calling thread while alive and restores the
// previous one afterwards, so installs nest (a callback that makes a call of
// its own). `run` is the full check, `look` the short one (see above); a
// check that runs no code of the embedding layer's users serves as both.
class ScopedInterruptCheck {
 public:
  explicit ScopedInterruptCheck(InterruptCheck check) noexcept : ScopedInterruptCheck(check, check) {}
  ScopedInterruptCheck(InterruptCheck run, InterruptCheck look) noexcept;
  ~ScopedInterruptCheck();
  ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
  ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

 private:
  InterruptCheck previous_run_;
  InterruptCheck previous_look_;
};

// Runs the calling thread's check, when one is installed (the short form
// while the thread has work in flight), and throws Interrupted when it
// reports an interrupt.
void throw_if_interrupted();

// Whether the calling thread has a check installed: it made the call.
bool interrupt_check_installed() noexcept;

// While alive, the calling thread has work in flight: a parallel job whose
// tasks it runs or waits for, or buffers of its own that the work after its
// next check goes on using. Its checks then run in their short form. Nests.
class WorkInFlight {
 public:
  WorkInFlight() noexcept;
  ~WorkInFlight();
  WorkInFlight(const WorkInFlight&) = delete;
  WorkInFlight& operator=(const WorkInFlight&) = delete;
};

// Whether the calling thread has work in flight (a WorkInFlight is alive on
// it).
bool work_in_flight() noexcept;

}  // namespace quorlane
