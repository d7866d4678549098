#include "python/binding/errors.h"

#include <exception>
#include <new>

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

bool python_signal_raised() noexcept { return PyErr_CheckSignals() != 0; }

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native code reported a Python error without setting one");
  } catch (const Interrupted&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native code was interrupted without a Python error");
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
