/*
 * Converts borrowed Python objects into C++ values. A failure either throws PyError with
 * interpreter-style TypeError or OverflowError text, or throws PythonErrorAlreadySet when a C-API
 * call has already set the error. Integers go through __index__ and then a range check for the
 * target width. The detail helpers vet sequence sources and estimate a reserve size for them.
 */
#include "python/binding/convert.h"

#include <limits>

#include "python/binding/numpy_bridge.h"

namespace quorlane::py {
namespace {

// A count claimed by a custom __len__ reserves at most this many elements up
// front, so that a lying length cannot allocate memory the data never fills.
constexpr std::size_t kUntrustedReserveCap = std::size_t{1} << 16;

// PyNumber_Index accepts ints and __index__ objects and rejects floats with its own TypeError. A
// result of -1 is a valid value, so only PyErr_Occurred tells it apart from an overflow.
long long index_as_long_long(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) throw PythonErrorAlreadySet{};
  const long long result = PyLong_AsLongLong(index.get());
  if (result == -1 && PyErr_Occurred()) throw PythonErrorAlreadySet{};
  return result;
}

template <typename Int>
Int narrow_index(PyObject* value) {
  // Values beyond long long already fail inside PyLong_AsLongLong with the interpreter's
  // OverflowError. Narrower targets are checked here: to_u8(300) exceeds 255, and to_i8(-129)
  // falls below -128.
  const long long wide = index_as_long_long(value);
  if (wide < static_cast<long long>(std::numeric_limits<Int>::min()) ||
      wide > static_cast<long long>(std::numeric_limits<Int>::max())) {
    raise_integer_range_error();
  }
  return static_cast<Int>(wide);
}

[[noreturn]] void raise_str_to_vec() { throw PyError(PyExc_TypeError, "Can't extract `str` to `Vec`"); }

}  // namespace

void raise_cast_error(PyObject* value, const char* target) {
  if (value == Py_None) throw PyError(PyExc_TypeError, std::string("'None' is not an instance of '") + target + "'");
  throw PyError(PyExc_TypeError,
                "'" + type_qualified_name(value) + "' object is not an instance of '" + target + "'");
}

void raise_integer_range_error() {
  throw PyError(PyExc_OverflowError, "out of range integral type conversion attempted");
}

std::uint8_t to_u8(PyObject* value) { return narrow_index<std::uint8_t>(value); }
std::uint16_t to_u16(PyObject* value) { return narrow_index<std::uint16_t>(value); }
std::uint32_t to_u32(PyObject* value) { return narrow_index<std::uint32_t>(value); }
std::int8_t to_i8(PyObject* value) { return narrow_index<std::int8_t>(value); }
std::int64_t to_i64(PyObject* value) { return index_as_long_long(value); }

// Negative ints raise the interpreter's OverflowError here. An all-ones result is a legitimate
// value, so PyErr_Occurred decides whether it was an error.
std::uint64_t to_u64(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) throw PythonErrorAlreadySet{};
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorAlreadySet{};
  return result;
}

std::size_t to_usize(PyObject* value) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "machine words are 64 bits wide");
  return static_cast<std::size_t>(to_u64(value));
}

double float_slow_path(PyObject* value) {
  // PyFloat_AsDouble also accepts objects with __float__ or __index__, and -1.0 is ambiguous in
  // the same way as above.
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred()) throw PythonErrorAlreadySet{};
  return result;
}

// Only True, False and numpy bool scalars are accepted; an int such as 1 gets the cast error.
bool to_bool(PyObject* value) {
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  if (is_numpy_bool_scalar(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) throw PythonErrorAlreadySet{};
    return truth == 1;
  }
  raise_cast_error(value, "bool");
}

std::string_view to_text(PyObject* value) {
  if (!PyUnicode_Check(value)) raise_cast_error(value, "str");
  Py_ssize_t size = 0;
  // The view points into the UTF-8 buffer that CPython caches on the str, so it is valid only as
  // long as value is alive.
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) throw PythonErrorAlreadySet{};
  return {text, static_cast<std::size_t>(size)};
}

std::string to_string(PyObject* value) { return std::string(to_text(value)); }

std::span<const std::uint8_t> to_bytes(PyObject* value) {
  // Returns a lent view of the bytes object's buffer without copying. A bytearray is rejected
  // here.
  if (!PyBytes_Check(value)) raise_cast_error(value, "bytes");
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(value))};
}

std::vector<std::uint8_t> to_artifact_bytes(PyObject* value) {
  // A str is rejected first because it also passes as a sequence. Bytes and bytearray are copied
  // directly, and any other sequence is taken element by element, each in 0..255.
  if (PyUnicode_Check(value)) raise_str_to_vec();
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(value));
  }
  if (PyByteArray_Check(value)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
    return std::vector<std::uint8_t>(data, data + PyByteArray_GET_SIZE(value));
  }
  return to_list<to_u8>(value);
}

PyRef to_dict(PyObject* value) {
  if (!PyDict_Check(value)) raise_cast_error(value, "dict");
  return PyRef::borrow(value);
}

PyRef to_object(PyObject* value) { return PyRef::borrow(value); }

namespace detail {

void check_list_source(PyObject* value) {
  // Same str-first order as above, since a str is itself a sequence.
  if (PyUnicode_Check(value)) raise_str_to_vec();
  if (!PySequence_Check(value)) raise_cast_error(value, "Sequence");
}

std::size_t reserve_hint(PyObject* value) {
  // Exact lists and tuples report their true size. Any other length goes through __len__, a
  // failure there is cleared and counts as 0, and a claim of, say, 10^9 reserves only 65536.
  if (PyList_CheckExact(value)) return static_cast<std::size_t>(PyList_GET_SIZE(value));
  if (PyTuple_CheckExact(value)) return static_cast<std::size_t>(PyTuple_GET_SIZE(value));
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) {
    PyErr_Clear();
    return 0;
  }
  return std::min(static_cast<std::size_t>(size), kUntrustedReserveCap);
}

}  // namespace detail
}  // namespace quorlane::py
