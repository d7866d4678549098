// Converters from Python values to native values, one per argument kind.
//
// Each converter takes a borrowed object and returns the native value, or
// throws PythonErrorAlreadySet / PyError with the exception the kind
// prescribes. BoundArgs adds the "while processing '{name}'" note.
//
//   kind              converter                         refused with
//   u16 u32 u64       to_u16 to_u32 to_u64 (to_usize)   OverflowError out of range; interpreter's TypeError
//   i8 i64            to_i8 to_i64                      as above
//   f32 f64           to_f32 to_f64                     interpreter's TypeError (float protocol)
//   bool              to_bool                           cast error "bool" (1 is refused)
//   text              to_text (lent) / to_string        cast error "str"
//   bytes             to_bytes (lent, no copy)          cast error "bytes" (bytearray is refused)
//   artifact bytes    to_artifact_bytes                 str: "Can't extract `str` to `Vec`"
//   list of K         to_list<to_K>                     str: "Can't extract `str` to `Vec`"; cast error "Sequence"
//   list of list      to_list<to_list<to_K>>
//   list of K or None to_list<or_none<to_list<to_K>>>  (elements that may be None)
//   dict              to_dict                           cast error "dict"
//   object            to_object                         never
//
// The cast error is TypeError "'{type}' object is not an instance of
// '{target}'", or "'None' is not an instance of '{target}'" for None.
// Lent values (string_view, span) point into the argument object and stay
// valid for the call; list elements are always copied.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace quorlane::py {

// TypeError "'{type}' object is not an instance of '{target}'".
[[noreturn]] void raise_cast_error(PyObject* value, const char* target);
// OverflowError "out of range integral type conversion attempted".
[[noreturn]] void raise_integer_range_error();

std::uint8_t to_u8(PyObject* value);
std::uint16_t to_u16(PyObject* value);
std::uint32_t to_u32(PyObject* value);
std::uint64_t to_u64(PyObject* value);
std::size_t to_usize(PyObject* value);
std::int8_t to_i8(PyObject* value);
std::int64_t to_i64(PyObject* value);

double float_slow_path(PyObject* value);

inline double to_f64(PyObject* value) {
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
  return float_slow_path(value);
}

// The double rounded to the nearest f32 (IEEE: beyond the range gives an
// infinity, NaN stays NaN).
inline float to_f32(PyObject* value) { return static_cast<float>(to_f64(value)); }

bool to_bool(PyObject* value);
std::string_view to_text(PyObject* value);
std::string to_string(PyObject* value);
std::span<const std::uint8_t> to_bytes(PyObject* value);
std::vector<std::uint8_t> to_artifact_bytes(PyObject* value);
PyRef to_dict(PyObject* value);
PyRef to_object(PyObject* value);

namespace detail {

// Refuses what a list kind refuses: a str, and anything that is not a sequence.
void check_list_source(PyObject* value);
// Expected element count for reserving; errors of __len__ are discarded, and a
// count that only a custom __len__ claims is capped (the vector still grows).
std::size_t reserve_hint(PyObject* value);

// Calls visit(item) for every item in iteration order. Lists and tuples are
// walked by index with the length re-read each step (what their iterators
// do), keeping each item alive while it is converted.
template <typename Visit>
void for_each_item(PyObject* value, Visit&& visit) {
  if (PyList_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(value, i));
      visit(item.get());
    }
    return;
  }
  if (PyTuple_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) visit(PyTuple_GET_ITEM(value, i));
    return;
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) throw PythonErrorAlreadySet{};
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) visit(item.get());
  if (PyErr_Occurred()) throw PythonErrorAlreadySet{};
}

template <typename T>
inline constexpr bool is_lent_v = std::is_same_v<T, std::string_view> || std::is_same_v<T, std::span<const std::uint8_t>>;

}  // namespace detail

template <auto Element>
auto to_list(PyObject* value) {
  using T = std::decay_t<decltype(Element(value))>;
  static_assert(!detail::is_lent_v<T>, "list elements must be owned: use to_string instead of to_text");
  detail::check_list_source(value);
  std::vector<T> out;
  out.reserve(detail::reserve_hint(value));
  detail::for_each_item(value, [&](PyObject* item) { out.push_back(Element(item)); });
  return out;
}

// An element that may be None (absent) or a value of the element's kind.
template <auto Element>
auto or_none(PyObject* value) {
  using T = std::decay_t<decltype(Element(value))>;
  static_assert(!detail::is_lent_v<T>, "optional list elements must be owned");
  if (value == Py_None) return std::optional<T>();
  return std::optional<T>(Element(value));
}

}  // namespace quorlane::py
