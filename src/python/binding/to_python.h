// Builders of new Python values from native values. Each returns an owned
// reference or throws PythonErrorAlreadySet (the interpreter's MemoryError).
//
//   py_float(f32) gives the float holding exactly the f32 value;
//   py_list(values, py_float) / py_list(rows, [](auto& r) { return py_list(r, py_float); });
//   py_optional(opt, py_int) gives None for an absent value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace quorlane::py {

inline PyRef checked(PyObject* created) {
  if (created == nullptr) throw PythonErrorAlreadySet{};
  return PyRef::steal(created);
}

inline PyRef py_none() { return PyRef::borrow(Py_None); }
inline PyRef py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }
inline PyRef py_float(double value) { return checked(PyFloat_FromDouble(value)); }
inline PyRef py_str(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
inline PyRef py_bytes(std::span<const std::uint8_t> bytes) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}

template <std::integral Int>
PyRef py_int(Int value) {
  if constexpr (std::is_same_v<Int, bool>) {
    return py_bool(value);
  } else if constexpr (std::is_signed_v<Int>) {
    return checked(PyLong_FromLongLong(static_cast<long long>(value)));
  } else {
    return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  }
}

// A new list with build(element) for each element, in order.
template <typename Range, typename Build>
PyRef py_list(const Range& values, Build&& build) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
  Py_ssize_t i = 0;
  for (const auto& value : values) {
    PyList_SET_ITEM(list.get(), i++, PyRef(build(value)).release());
  }
  return list;
}

template <typename T, typename Build>
PyRef py_optional(const std::optional<T>& value, Build&& build) {
  return value ? PyRef(build(*value)) : py_none();
}

// A new tuple holding the given values.
template <typename... Items>
PyRef py_tuple(Items&&... items) {
  PyRef tuple = checked(PyTuple_New(sizeof...(Items)));
  Py_ssize_t i = 0;
  (PyTuple_SET_ITEM(tuple.get(), i++, PyRef(std::forward<Items>(items)).release()), ...);
  return tuple;
}

}  // namespace quorlane::py
