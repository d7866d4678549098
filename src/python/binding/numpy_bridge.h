// The NumPy C API, reached through the array-API capsule of the installed
// NumPy (1.x or 2.x). Only this file's .cpp includes the NumPy headers.
//
// The API is imported on first need. Checks that only ask "is this a NumPy
// object?" never import NumPy: when it is not in sys.modules, no value can be
// a NumPy object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <vector>

#include "python/binding/py_ref.h"

namespace quorlane::py {

// Imports NumPy's C API once; throws PythonErrorAlreadySet when it cannot.
void ensure_numpy_api();

// True for NumPy's boolean scalars (numpy.bool_ / numpy.bool).
bool is_numpy_bool_scalar(PyObject* value);

// A two-dimensional NumPy array of a fixed dtype, read in place. The view
// holds a reference to the array for its lifetime; nothing is copied unless
// the data pointer is misaligned for the element type.
template <typename T>
class NumpyMatrixView {
 public:
  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  // Row-major layout: unless a dimension is 0, the second dimension has a
  // stride of one element or length 1, and the first a stride of one row or
  // length 1.
  bool is_c_contiguous() const noexcept { return c_contiguous_; }
  // All rows * cols values in row-major order. Only for C-contiguous arrays.
  std::span<const T> values() const;

 private:
  template <typename U>
  friend NumpyMatrixView<U> to_numpy_matrix(PyObject* value);

  PyRef array_;
  const T* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  bool c_contiguous_ = false;
  std::vector<T> aligned_copy_;
};

using Float32Matrix = NumpyMatrixView<float>;
using Float64Matrix = NumpyMatrixView<double>;

// Converts a two-dimensional array of dtype float32 (resp. float64) in native
// byte order. Anything else (another dtype, another number of dimensions, a
// non-array) raises TypeError.
template <typename T>
NumpyMatrixView<T> to_numpy_matrix(PyObject* value);

inline Float32Matrix to_f32_matrix(PyObject* value) { return to_numpy_matrix<float>(value); }
inline Float64Matrix to_f64_matrix(PyObject* value) { return to_numpy_matrix<double>(value); }

// A new one-dimensional float32 array that takes over `values` without
// copying: the vector lives in a capsule that is the array's base object.
PyRef new_f32_array_owning(std::vector<float>&& values);

// A new one-dimensional float32 array holding a copy of `values`.
PyRef new_f32_array_copy(std::span<const float> values);

}  // namespace quorlane::py
