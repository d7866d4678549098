/*
 * Bridges NumPy arrays and native float buffers. It checks a caller's 2-D float32 or float64 array
 * and views its data in place, and it builds 1-D float32 arrays either by copying a span or by
 * taking over a vector. NumPy's C API is loaded through ensure_numpy_api before any array macro is
 * used. The read paths first look whether numpy is already in sys.modules, so checking an argument
 * never makes a program import NumPy.
 */
#include "python/binding/numpy_bridge.h"

#define PY_ARRAY_UNIQUE_SYMBOL quorlane_numpy_array_api
#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "python/binding/convert.h"
#include "python/binding/errors.h"

namespace quorlane::py {
namespace {

// Looks in sys.modules only: if numpy was never loaded, no argument can be one of its arrays, and
// nothing is imported to find that out.
bool numpy_is_loaded() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  return modules != nullptr && PyDict_GetItemString(modules, "numpy") != nullptr;
}

const char kCapsuleName[] = "quorlane.f32_vector";

// Capsule destructor: frees the vector that new_f32_array_owning gave the capsule, which is the
// array's base object, when the capsule's last reference goes.
void release_vector_capsule(PyObject* capsule) {
  delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

template <typename T>
constexpr int numpy_type_number();
template <>
constexpr int numpy_type_number<float>() { return NPY_FLOAT32; }
template <>
constexpr int numpy_type_number<double>() { return NPY_FLOAT64; }

template <typename T>
const char* dtype_name();
template <>
const char* dtype_name<float>() { return "float32"; }
template <>
const char* dtype_name<double>() { return "float64"; }

}  // namespace

void ensure_numpy_api() {
  if (PyArray_ImportNumPyAPI() < 0) throw PythonErrorAlreadySet{};
}

bool is_numpy_bool_scalar(PyObject* value) {
  if (!numpy_is_loaded()) return false;
  ensure_numpy_api();
  return PyArray_IsScalar(value, Bool);
}

template <typename T>
std::span<const T> NumpyMatrixView<T>::values() const {
  // Reads the aligned copy when to_numpy_matrix made one, else the caller's buffer, which the view
  // keeps alive through its reference to the array.
  if (!aligned_copy_.empty()) return {aligned_copy_.data(), aligned_copy_.size()};
  return {data_, rows_ * cols_};
}

template <typename T>
NumpyMatrixView<T> to_numpy_matrix(PyObject* value) {
  if (!numpy_is_loaded()) raise_cast_error(value, "ndarray");
  ensure_numpy_api();
  if (!PyArray_Check(value)) raise_cast_error(value, "ndarray");
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  const int ndim = PyArray_NDIM(array);
  if (ndim != 2) {
    throw PyError(PyExc_TypeError, "expected a 2-dimensional array, got " + std::to_string(ndim) + " dimensions");
  }
  PyArray_Descr* descr = PyArray_DESCR(array);
  // Refuses other dtypes and non-native byte order, since the values are read directly from the
  // buffer as T.
  if (PyArray_TYPE(array) != numpy_type_number<T>() || !PyArray_ISNBO(descr->byteorder)) {
    PyRef dtype_text = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
    const char* text = dtype_text ? PyUnicode_AsUTF8(dtype_text.get()) : nullptr;
    if (text == nullptr) PyErr_Clear();
    throw PyError(PyExc_TypeError, std::string("expected an array of dtype ") + dtype_name<T>() + ", got " +
                                       (text != nullptr ? text : "another dtype"));
  }
  NumpyMatrixView<T> view;
  view.array_ = PyRef::borrow(value);
  view.rows_ = static_cast<std::size_t>(PyArray_DIM(array, 0));
  view.cols_ = static_cast<std::size_t>(PyArray_DIM(array, 1));
  const npy_intp row_stride = PyArray_STRIDE(array, 0);
  const npy_intp col_stride = PyArray_STRIDE(array, 1);
  const auto element = static_cast<npy_intp>(sizeof(T));
  // Row-major contiguity, where a dimension of size 1 is exempt from its stride check: a 3x4
  // float32 array needs col_stride 4 and row_stride 16, while a 1x4 row or a 3x1 column passes
  // whatever its other stride is.
  view.c_contiguous_ = view.rows_ == 0 || view.cols_ == 0 ||
                       ((col_stride == element || view.cols_ == 1) &&
                        (row_stride == element * static_cast<npy_intp>(view.cols_) || view.rows_ == 1));
  view.data_ = static_cast<const T*>(PyArray_DATA(array));
  const std::size_t count = view.rows_ * view.cols_;
  if (view.c_contiguous_ && count > 0 && reinterpret_cast<std::uintptr_t>(view.data_) % alignof(T) != 0) {
    // A misaligned buffer (a view into a byte string, say) is read once into
    // aligned storage rather than through misaligned pointers.
    view.aligned_copy_.resize(count);
    std::memcpy(view.aligned_copy_.data(), view.data_, count * sizeof(T));
  }
  return view;
}

template class NumpyMatrixView<float>;
template class NumpyMatrixView<double>;
template NumpyMatrixView<float> to_numpy_matrix<float>(PyObject*);
template NumpyMatrixView<double> to_numpy_matrix<double>(PyObject*);

PyRef new_f32_array_owning(std::vector<float>&& values) {
  ensure_numpy_api();
  // The vector sits in a unique_ptr until the capsule exists, so a failed PyCapsule_New still
  // frees it; after release the capsule's destructor is its only owner, and the array's data
  // pointer stays valid because the vector is never resized.
  auto owned = std::make_unique<std::vector<float>>(std::move(values));
  npy_intp length = static_cast<npy_intp>(owned->size());
  PyRef capsule = PyRef::steal(PyCapsule_New(owned.get(), kCapsuleName, release_vector_capsule));
  if (!capsule) throw PythonErrorAlreadySet{};
  std::vector<float>* vector = owned.release();  // the capsule owns it now
  PyRef array = PyRef::steal(PyArray_SimpleNewFromData(1, &length, NPY_FLOAT32, vector->data()));
  if (!array) throw PythonErrorAlreadySet{};
  // SetBaseObject steals the capsule reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw PythonErrorAlreadySet{};
  }
  return array;
}

PyRef new_f32_array_copy(std::span<const float> values) {
  ensure_numpy_api();
  npy_intp length = static_cast<npy_intp>(values.size());
  PyRef array = PyRef::steal(PyArray_SimpleNew(1, &length, NPY_FLOAT32));
  if (!array) throw PythonErrorAlreadySet{};
  // The copy is skipped for an empty span, so its possibly null data pointer never reaches memcpy.
  if (!values.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                values.size() * sizeof(float));
  }
  return array;
}

}  // namespace quorlane::py
