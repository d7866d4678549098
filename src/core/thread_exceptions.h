// A thread's C++ exception state, set up before memory runs short.
//
// The C++ runtime keeps each thread's exception state (the exceptions in
// flight and being handled) in its library's thread-local block. Loaded with
// a module into a running interpreter, the library has its block allocated
// on a thread's first use of it, which is the thread's first exception,
// inside the C library, which ends the process when the allocation fails;
// and a first exception is often a std::bad_alloc thrown exactly when memory
// is short.
#pragma once

namespace quorlane {

// Throws and catches one exception on the calling thread the first time it
// is called there, which allocates the thread's exception state and runs the
// unwinder once; later calls on the same thread return at once. Ends the
// process, as that first exception would, when the state cannot be
// allocated. (Reading the state does not do: std::uncaught_exceptions() is
// declared pure, and the compiler drops a call whose result goes unused.)
void prepare_thread_exceptions() noexcept;

// prepare_thread_exceptions for a thread that can do without it: first
// takes and gives back a probe of the thread's heap far larger than the
// state, and returns false, having thrown nothing, when that fails; else
// prepares the state, which the probe's room then serves, and returns true.
bool try_prepare_thread_exceptions() noexcept;

}  // namespace quorlane
