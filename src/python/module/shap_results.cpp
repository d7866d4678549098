#include "python/module/shap_results.h"

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "python/binding/errors.h"
#include "python/binding/to_python.h"

namespace quorlane::module {
namespace {

// A new list of `count` floats holding exactly the f32 values. On a failed
// allocation the partly filled list is released (its empty slots are NULL,
// which list deallocation skips).
//
// Every +0.0 is one shared float object: floats are immutable, so sharing is
// invisible but for `is`, and interaction matrices are mostly zeros (99.6% for
// 20 trees of depth 4 over 100 features), where allocating one object per
// entry was 80-90% of the call. -0.0 keeps its own objects.
PyObject* new_float_list(const float* values, std::size_t count, PyObject* zero) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) throw py::PythonErrorAlreadySet{};
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item;
    if (std::bit_cast<std::uint32_t>(values[i]) == 0) {
      Py_INCREF(zero);
      item = zero;
    } else {
      item = PyFloat_FromDouble(static_cast<double>(values[i]));
      if (item == nullptr) {
        Py_DECREF(list);
        throw py::PythonErrorAlreadySet{};
      }
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// A new list of `count` items made by make(i) (a new reference or a throw).
template <typename Make>
py::PyRef new_list(std::size_t count, Make&& make) {
  py::PyRef list = py::checked(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(i));
  }
  return list;
}

py::PyRef rows_list(const std::vector<std::vector<float>>& rows) {
  const py::PyRef zero = py::py_float(0.0);
  return new_list(rows.size(),
                  [&](std::size_t r) { return new_float_list(rows[r].data(), rows[r].size(), zero.get()); });
}

// Each row's flat F x F matrix as F lists of F floats.
py::PyRef matrices_list(const ShapInteractionBatch& batch) {
  const std::size_t f = batch.feature_count;
  const py::PyRef zero = py::py_float(0.0);
  return new_list(batch.values.size(), [&](std::size_t r) {
    const std::vector<float>& matrix = batch.values[r];
    if (matrix.size() != f * f) {
      throw std::logic_error("interaction matrix of " + std::to_string(matrix.size()) + " values for " +
                             std::to_string(f) + " features");
    }
    return new_list(f, [&](std::size_t i) { return new_float_list(matrix.data() + i * f, f, zero.get()); }).release();
  });
}

py::PyRef expected_values_list(const auto& batches) {
  return new_list(batches.size(), [&](std::size_t k) { return py::py_float(batches[k].expected_value).release(); });
}

}  // namespace

py::PyRef shap_rows_result(const ShapExplanationBatch& batch) {
  return py::py_tuple(py::py_float(batch.expected_value), rows_list(batch.values));
}

py::PyRef shap_interactions_result(const ShapInteractionBatch& batch) {
  return py::py_tuple(py::py_float(batch.expected_value), matrices_list(batch));
}

py::PyRef shap_rows_per_output_result(const std::vector<ShapExplanationBatch>& batches) {
  return py::py_tuple(expected_values_list(batches),
                      new_list(batches.size(), [&](std::size_t k) { return rows_list(batches[k].values).release(); }));
}

py::PyRef shap_interactions_per_output_result(const std::vector<ShapInteractionBatch>& batches) {
  return py::py_tuple(expected_values_list(batches),
                      new_list(batches.size(), [&](std::size_t k) { return matrices_list(batches[k]).release(); }));
}

py::PyRef shap_importance_result(const std::vector<FeatureImportance>& importances) {
  return new_list(importances.size(), [&](std::size_t i) {
    return py::py_tuple(py::py_str(importances[i].first), py::py_float(importances[i].second)).release();
  });
}

}  // namespace quorlane::module
