// The argument parser shared by every function, method and constructor.
//
// A callable declares its parameters once, in a static Signature:
//
//   const py::Signature kSignature("predictor_predict_batch",
//                                  {{"artifact_bytes"}, {"rows"}});
//   const py::Signature kWithDefaults("fit", {{"rows"}, {"rounds", "..."},
//                                            {"early_stopping_rounds", "None"}});
//
// A parameter without default text is required; the default text is what the
// text signature prints after "=" (the native default is given at conversion).
// kSignature.doc() is the docstring "name(params)\n--\n\n" (plus the optional
// documentation text), from which inspect.signature reads the parameters.
//
// In the entry point (fast call with keywords), bind, then convert every
// parameter in parameter order:
//
//   py::BoundArgs args(kSignature, argv, nargs, kwnames);      // arity errors
//   auto artifact = args.required(0, py::to_bytes);             // lent bytes
//   auto rows = args.required(1, py::to_list<py::to_list<py::to_f32>>);
//   auto rounds = args.value_or(2, py::to_u64, std::uint64_t{6});
//   auto esr = args.optional(3, py::to_u16);                    // None = absent
//
// Binding raises TypeError with the interpreter-style arity and keyword
// messages before anything is converted. A failed conversion keeps its own
// exception (TypeError / OverflowError and its text) and gets the note
// "while processing '{name}'". Conversions must run in increasing parameter
// order; converting out of order is a programming error (SystemError).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binding/errors.h"

namespace quorlane::py {

struct Param {
  const char* name;
  // nullptr: required. Otherwise the default as the text signature prints it.
  const char* default_text = nullptr;
};

class Signature {
 public:
  enum class Form { Function, Method, Constructor };

  // A module-level function (the parameters as a braced list, or a vector
  // assembled by a family of functions that share parameter groups).
  Signature(const char* name, std::vector<Param> params, const char* doc = "")
      : Signature(Form::Function, "", name, std::move(params), doc) {}

  // A method of `owner` ("$self" leads the text signature) or the constructor
  // of class `owner` (name is then the class name).
  Signature(Form form, const char* owner, const char* name, std::vector<Param> params, const char* doc = "");

  const std::string& name() const noexcept { return name_; }
  // The name used in arity messages: "f", "Class.method", "Class.__new__".
  const std::string& message_name() const noexcept { return message_name_; }
  const std::vector<Param>& params() const noexcept { return params_; }
  std::size_t required_count() const noexcept { return required_count_; }
  // Docstring: "name(a, b=None)\n--\n\n" followed by the documentation text.
  const char* doc() const noexcept { return doc_.c_str(); }
  // The parameter list alone: "(a, b=None)".
  const std::string& text_signature() const noexcept { return text_signature_; }

 private:
  std::string name_;
  std::string message_name_;
  std::vector<Param> params_;
  std::size_t required_count_ = 0;
  std::string text_signature_;
  std::string doc_;
};

class BoundArgs {
 public:
  // Fast call with keywords: args[0..nargs) positional, then one value per
  // name of the kwnames tuple.
  BoundArgs(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple and dict form (tp_new, tp_init).
  BoundArgs(const Signature& signature, PyObject* args, PyObject* kwargs);

  // The argument bound to parameter `index` (borrowed), nullptr when absent.
  PyObject* get(std::size_t index) const { return slots_.at(index); }
  bool given(std::size_t index) const { return get(index) != nullptr; }

  // A parameter without default; always present after binding.
  template <typename Convert>
  auto required(std::size_t index, Convert&& convert) {
    PyObject* value = begin_conversion(index);
    if (value == nullptr) throw std::logic_error("required parameter without an argument");
    return convert_annotated(index, value, convert);
  }

  // A parameter with a concrete default: absent takes `fallback`, anything
  // else (None included) is converted.
  template <typename Convert, typename Default>
  auto value_or(std::size_t index, Convert&& convert, Default&& fallback) {
    using Value = std::decay_t<decltype(convert(std::declval<PyObject*>()))>;
    PyObject* value = begin_conversion(index);
    if (value == nullptr) return Value(std::forward<Default>(fallback));
    return Value(convert_annotated(index, value, convert));
  }

  // An optional kind: absent and None are both "no value".
  template <typename Convert>
  auto optional(std::size_t index, Convert&& convert) {
    using Value = std::decay_t<decltype(convert(std::declval<PyObject*>()))>;
    PyObject* value = begin_conversion(index);
    if (value == nullptr || value == Py_None) return std::optional<Value>();
    return std::optional<Value>(convert_annotated(index, value, convert));
  }

 private:
  void bind_keywords(PyObject* const* values, PyObject* names);
  PyObject* begin_conversion(std::size_t index);
  [[noreturn]] void annotate_and_rethrow(std::size_t index);

  template <typename Convert>
  auto convert_annotated(std::size_t index, PyObject* value, Convert& convert) -> decltype(convert(value)) {
    try {
      return convert(value);
    } catch (const PythonErrorAlreadySet&) {
      annotate_and_rethrow(index);
    } catch (const PyError& error) {
      error.restore();
      annotate_and_rethrow(index);
    }
  }

  const Signature& signature_;
  std::vector<PyObject*> slots_;
  std::size_t next_index_ = 0;
};

}  // namespace quorlane::py
