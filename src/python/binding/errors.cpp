#include "python/binding/errors.h"

#include <csignal>
#include <exception>
#include <new>
#include <utility>

#include "python/binding/py_ref.h"

namespace quorlane::py {
namespace {

// The pending exception as one normalised object (the interpreter keeps its
// traceback on it); the error indicator is cleared.
PyRef fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  if (value == nullptr) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// Raises `type` with `message` taken by its length: a message that quotes a
// caller's string may hold a NUL, which PyErr_SetString would stop at. Text
// that is not valid UTF-8 is decoded with replacement characters.
void set_error_text(PyObject* type, std::string_view message) noexcept {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;  // the decoding error (a MemoryError) stays current
  PyErr_SetObject(type, text.get());
}

}  // namespace

void PyError::restore() const { set_error_text(type_, message_); }

PyError engine_error_to_pyerr(const EngineError& error) {
  switch (error.kind()) {
    case EngineError::Kind::InvalidConfig:
    case EngineError::Kind::ContractViolation:
      return {PyExc_ValueError, error.message()};
    case EngineError::Kind::Core:
      // message() of a Core error is the wrapped error's display text.
      return {PyExc_RuntimeError, error.core() ? error.core()->display() : error.message()};
    case EngineError::Kind::BackendUnavailable:
    case EngineError::Kind::NotImplemented:
      return {PyExc_RuntimeError, error.message()};
  }
  return {PyExc_RuntimeError, error.message()};
}

PyError predictor_error_to_pyerr(const PredictorError& error) {
  switch (error.kind()) {
    case PredictorError::Kind::InvalidInput:
      return {PyExc_ValueError, error.message()};
    case PredictorError::Kind::Core:
      return {PyExc_RuntimeError, error.core() ? error.core()->display() : error.message()};
    case PredictorError::Kind::InvalidModel:
      return {PyExc_RuntimeError, error.message()};
  }
  return {PyExc_RuntimeError, error.message()};
}

PyError shap_error_to_pyerr(const ShapError& error) {
  return {error.kind() == ShapError::Kind::InvalidInput ? PyExc_ValueError : PyExc_RuntimeError, error.message()};
}

namespace {

// What a Ctrl-C that the short check took from the interpreter comes to,
// until a full check or the call's end settles it. Only the main thread
// takes one.
enum class TakenSigint : unsigned char { None, KeyboardInterrupt, ProgramHandler };

// In the thread's initial thread-local block: a first touch never allocates
// (see core/thread_scratch.h).
[[gnu::tls_model("initial-exec")]] thread_local TakenSigint taken_sigint = TakenSigint::None;

// The interpreter's _signal module (imported at its start-up), looked up in
// sys.modules without running an import.
PyRef signal_module() {
  PyRef name = PyRef::steal(PyUnicode_FromString("_signal"));
  return name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef{};
}

// The installed SIGINT handler, as signal.getsignal(SIGINT) gives it; null
// when it cannot be found. Runs no Python code: a getsignal that is not the
// module's built-in one is not called.
PyRef sigint_handler(PyObject* module) {
  PyRef getsignal = PyRef::steal(PyObject_GetAttrString(module, "getsignal"));
  if (!getsignal || !PyCFunction_Check(getsignal.get())) return {};
  return PyRef::steal(PyObject_CallFunction(getsignal.get(), "i", SIGINT));
}

// Whether the installed SIGINT handler is signal.default_int_handler. Leaves
// the error indicator as it found it.
bool default_sigint_handling() noexcept {
  PyRef saved = fetch_exception();
  bool is_default = false;
  if (PyRef module = signal_module()) {
    PyRef handler = sigint_handler(module.get());
    PyRef default_handler = PyRef::steal(PyObject_GetAttrString(module.get(), "default_int_handler"));
    is_default = handler && default_handler && handler.get() == default_handler.get();
  }
  PyErr_Clear();
  restore_exception(std::move(saved));
  return is_default;
}

// Calls the installed SIGINT handler as the interpreter would, with the
// signal number and the current frame; true when it raised, with its
// exception set. A handler that is no longer a callable (the program set
// SIG_IGN or SIG_DFL since) is not called.
bool call_sigint_handler() noexcept {
  PyRef module = signal_module();
  PyRef handler = module ? sigint_handler(module.get()) : PyRef{};
  if (!handler || !PyCallable_Check(handler.get())) {
    PyErr_Clear();
    return false;
  }
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  PyRef outcome =
      PyRef::steal(PyObject_CallFunction(handler.get(), "iO", SIGINT, frame != nullptr ? frame : Py_None));
  return !outcome;
}

// Settles a taken Ctrl-C (and forgets it): true when that raised, with the
// exception set.
bool settle_sigint() noexcept {
  switch (std::exchange(taken_sigint, TakenSigint::None)) {
    case TakenSigint::None:
      return false;
    case TakenSigint::KeyboardInterrupt:
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return true;
    case TakenSigint::ProgramHandler:
      return call_sigint_handler();
  }
  return false;
}

}  // namespace

bool python_signal_raised() noexcept { return settle_sigint() || PyErr_CheckSignals() != 0; }

bool python_keyboard_interrupt_pending() noexcept {
  if (taken_sigint == TakenSigint::None && PyOS_InterruptOccurred() != 0) {
    taken_sigint = default_sigint_handling() ? TakenSigint::KeyboardInterrupt : TakenSigint::ProgramHandler;
  }
  return taken_sigint == TakenSigint::KeyboardInterrupt;
}

PyObject* settle_taken_sigint(PyObject* result) noexcept {
  if (taken_sigint == TakenSigint::None) return result;
  if (taken_sigint == TakenSigint::ProgramHandler && work_in_flight()) return result;
  PyRef error = fetch_exception();
  if (!settle_sigint()) {
    restore_exception(std::move(error));
    return result;
  }
  Py_XDECREF(result);
  return nullptr;
}

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native code reported a Python error without setting one");
  } catch (const Interrupted&) {
    // A full check has set the handler's exception; a Ctrl-C that a short
    // check took is raised as the call ends (settle_taken_sigint).
    if (!PyErr_Occurred() && taken_sigint != TakenSigint::KeyboardInterrupt) {
      PyErr_SetString(PyExc_SystemError, "native code was interrupted without a Python error");
    }
  } catch (const PyError& error) {
    error.restore();
  } catch (const EngineError& error) {
    engine_error_to_pyerr(error).restore();
  } catch (const PredictorError& error) {
    predictor_error_to_pyerr(error).restore();
  } catch (const ShapError& error) {
    shap_error_to_pyerr(error).restore();
  } catch (const CoreError& error) {
    set_error_text(PyExc_RuntimeError, error.display());
  } catch (const OutOfMemory& error) {
    set_error_text(PyExc_MemoryError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown native exception");
  }
}

void name_bare_memory_error(const char* text) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyRef exception = fetch_exception();
  PyRef args = exception ? PyRef::steal(PyObject_GetAttrString(exception.get(), "args")) : PyRef{};
  if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 0) {
    set_error_text(PyExc_MemoryError, text);
    return;
  }
  PyErr_Clear();
  restore_exception(std::move(exception));
}

std::string type_qualified_name(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) return std::string(text, size);
  }
  PyErr_Clear();
  return Py_TYPE(object)->tp_name;
}

std::string take_python_error_description() {
  PyRef exception = fetch_exception();
  if (!exception) return {};
  std::string text = type_qualified_name(exception.get());
  text += ": ";
  PyRef str = PyRef::steal(PyObject_Str(exception.get()));
  Py_ssize_t size = 0;
  const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (utf8 != nullptr) {
    text.append(utf8, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    text += "<unprintable>";
  }
  return text;
}

void add_note_to_current_error(std::string_view note) {
  PyRef exception = fetch_exception();
  if (!exception) return;
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
  PyRef result;
  if (text) result = PyRef::steal(PyObject_CallMethod(exception.get(), "add_note", "O", text.get()));
  if (!result) PyErr_Clear();
  restore_exception(std::move(exception));
}

}  // namespace quorlane::py
