// Python exceptions on the native side, and the one place where native errors
// become Python exceptions.
//
// Native code under an entry point reports a Python-level failure by throwing:
//   - PyError(PyExc_ValueError, "message"): an exception still to be raised;
//   - PythonErrorAlreadySet{}: the C API has already set the current Python
//     error (a failed PyList_New, a converter that ran Python code, ...).
// Library errors (EngineError, PredictorError, ShapError, CoreError) may simply escape;
// guarded() translates whatever reaches it, so nothing unwinds into the
// interpreter. guarded() also installs the interpreter's signal check as the
// call's interrupt check (core/interrupt.h): a signal handler that raises
// during a long call stops it at the library's next full check, and its
// exception is the call's result. Inside the call's parallel jobs the short
// check runs instead, which runs no handler (a handler may call the module
// again, on this thread, while the job's tasks still run): it takes a Ctrl-C
// from the interpreter and, under Python's default SIGINT handling, stops
// the call with KeyboardInterrupt at once; every other handler, a program's
// own SIGINT handler included, runs at the next full check or as the call
// ends. guarded() and guarded_status() set up the calling thread's
// exception state first (core/thread_exceptions.h), so that a call that runs
// out of memory on a thread that never threw before raises MemoryError
// instead of ending the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "core/interrupt.h"
#include "core/out_of_memory.h"
#include "core/thread_exceptions.h"
#include "model/error.h"
#include "predictor/error.h"
#include "shap/error.h"

namespace quorlane::py {

// The current Python error is set; the C++ stack unwinds to the entry point,
// which returns the failure to the interpreter unchanged.
struct PythonErrorAlreadySet {};

// A Python exception to raise: a built-in exception type and its message.
class PyError {
 public:
  PyError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
  PyObject* type() const noexcept { return type_; }
  const std::string& message() const noexcept { return message_; }
  // Sets this exception as the current Python error.
  void restore() const;

 private:
  PyObject* type_;  // a built-in exception type (static lifetime)
  std::string message_;
};

// Raises ValueError with `message` at the boundary.
[[noreturn]] inline void value_error(std::string message) { throw PyError(PyExc_ValueError, std::move(message)); }

// InvalidConfig, ContractViolation -> ValueError with the bare message;
// BackendUnavailable, NotImplemented -> RuntimeError with the bare message;
// Core -> RuntimeError with the wrapped core error's text ("validation error: ...").
PyError engine_error_to_pyerr(const EngineError& error);

// InvalidInput -> ValueError; InvalidModel -> RuntimeError; Core -> RuntimeError
// with the wrapped core error's text.
PyError predictor_error_to_pyerr(const PredictorError& error);

// InvalidInput -> ValueError; Runtime -> RuntimeError; the message unchanged.
PyError shap_error_to_pyerr(const ShapError& error);

// The call's interrupt check (core/interrupt.h), for the main thread:
// outside it no signal is pending. The full form runs the pending signal
// handlers, a Ctrl-C that the short form took first; true when one raised,
// with its exception set.
bool python_signal_raised() noexcept;

// The short form: runs no Python code. When the interpreter has a Ctrl-C
// pending it takes it (the interpreter offers no look that leaves it
// pending), and answers true when Python's default handler,
// signal.default_int_handler, is installed: that handler only raises
// KeyboardInterrupt, which settle_taken_sigint then raises. A program's own
// SIGINT handler waits for the next full check or the call's end.
bool python_keyboard_interrupt_pending() noexcept;

// At a call's end (`result`: its new reference, or null with its error set):
// a Ctrl-C that the short check took and no full check has handled yet
// raises KeyboardInterrupt, or runs the program's own SIGINT handler, in
// place of the result or the error when it raises. A handler waits while the
// thread has work in flight (a call made from inside another call's job):
// the outer call runs it.
PyObject* settle_taken_sigint(PyObject* result) noexcept;

// Sets the current Python error from the exception being handled. Call only
// inside a catch block. Mapping: PythonErrorAlreadySet and Interrupted ->
// unchanged (the error is already set); PyError
// -> itself; EngineError / PredictorError / ShapError -> the functions above; CoreError ->
// RuntimeError with its display text; OutOfMemory -> MemoryError with its
// text; any other std::bad_alloc -> MemoryError; any other exception ->
// SystemError with its message.
void set_python_error_from_current_exception() noexcept;

// When the current Python error is a MemoryError without arguments (the
// interpreter's own, for an object it could not allocate), replaces it with
// a MemoryError carrying `text`; any other error stays as it is.
void name_bare_memory_error(const char* text) noexcept;

// Runs an entry point's body and turns every exception into the current Python
// error. `body` returns a new reference (PyObject*) or nullptr with an error set.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  prepare_thread_exceptions();
  PyObject* result = nullptr;
  {
    const ScopedInterruptCheck interrupts(&python_signal_raised, &python_keyboard_interrupt_pending);
    try {
      result = body();
    } catch (...) {
      set_python_error_from_current_exception();
    }
  }
  return settle_taken_sigint(result);
}

// The same for entry points that report success as 0 and failure as -1.
template <typename Body>
int guarded_status(Body&& body) noexcept {
  prepare_thread_exceptions();
  try {
    body();
    return 0;
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
}

// Fetches and clears the current Python error and describes it as
// "{qualified type name}: {str(exception)}" for native messages that embed a
// Python failure. Returns "" when no error is set.
std::string take_python_error_description();

// Adds the note text to the current Python error through the exception's
// add_note method. A failure to add it (an interpreter without exception
// notes) is discarded; the original error stays current either way.
void add_note_to_current_error(std::string_view note);

// The qualified name of an object's type ("int", "bytearray", "ndarray").
std::string type_qualified_name(PyObject* object);

}  // namespace quorlane::py
