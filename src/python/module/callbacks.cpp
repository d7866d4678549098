/*
 * Runs Python objectives and per-round metrics for the engine. Each call enters the interpreter
 * through InterpreterEntry and passes copies of targets and predictions, in that order, as new
 * float32 NumPy arrays. It then checks the returned tuple item by item. Every step that can raise
 * runs through python_step, which turns a Python exception into an EngineError contract violation
 * with a step prefix; KeyboardInterrupt and SystemExit are left pending and rethrown. Returned
 * arrays are copied straight from their buffer when they are 1-D native float32 or float64, and go
 * through the sequence converter otherwise.
 */
#include "python/module/callbacks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "model/error.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/numpy_bridge.h"

namespace quorlane::module {
namespace {

using py::PyRef;

[[noreturn]] void contract_violation(std::string message) {
  throw EngineError::contract_violation(std::move(message));
}

// The nested interpreter entry of a callback. The training call holds the
// lock on this thread; on any other thread the entry would wait for a lock
// that is never released while the training thread waits for its workers.
class InterpreterEntry {
 public:
  InterpreterEntry() {
    // PyGILState_Check is nonzero only when this thread already holds the interpreter lock, so the
    // Ensure below is a nested acquisition that returns at once.
    if (PyGILState_Check() == 0) {
      contract_violation("python callbacks must run on the thread that started training");
    }
    state_ = PyGILState_Ensure();
  }
  // Each method declares the entry before its PyRefs, so it is destroyed after them and their
  // reference drops still run with the lock held.
  ~InterpreterEntry() { PyGILState_Release(state_); }
  InterpreterEntry(const InterpreterEntry&) = delete;
  InterpreterEntry& operator=(const InterpreterEntry&) = delete;

 private:
  PyGILState_STATE state_;
};

// The pending Python error described as "{type}: {text}" (and cleared).
std::string pending_error_description() { return py::take_python_error_description(); }

// KeyboardInterrupt (Ctrl-C during a callback) and SystemExit (sys.exit in
// one) end the call as they are, never as a training error.
bool pending_error_ends_the_call() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0 || PyErr_ExceptionMatches(PyExc_SystemExit) != 0;
}

// Runs a step that may raise a Python exception; a failure becomes the
// contract violation `prefix` + the exception's description, except for the
// exceptions above, which stay set and unwind the call.
template <typename Step>
auto python_step(const char* prefix, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const py::PythonErrorAlreadySet&) {
    if (pending_error_ends_the_call()) throw;
    contract_violation(prefix + pending_error_description());
  } catch (const py::PyError& error) {
    // restore() makes the native error the pending Python error, so it is described the same way.
    // This branch does not test for interrupt or exit.
    error.restore();
    contract_violation(prefix + pending_error_description());
  }
}

// True when the type or one of its bases is numpy.ndarray. Checks the type
// name only, so NumPy is never imported for a value that is not an array.
bool is_numpy_array(PyObject* object) {
  // Follows only the tp_base chain and matches by name, so subclasses of ndarray are accepted
  // without touching NumPy.
  for (PyTypeObject* type = Py_TYPE(object); type != nullptr; type = type->tp_base) {
    if (std::strcmp(type->tp_name, "numpy.ndarray") == 0) return true;
  }
  return false;
}

// A buffer view released on scope exit.
class BufferView {
 public:
  explicit BufferView(PyObject* object) {
    // A value that cannot export a strided buffer is not an error here: the error is cleared and
    // get() returns nullptr, so the caller falls back to the sequence path.
    ok_ = PyObject_GetBuffer(object, &view_, PyBUF_STRIDES | PyBUF_FORMAT) == 0;
    if (!ok_) PyErr_Clear();
  }
  ~BufferView() {
    if (ok_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const Py_buffer* get() const { return ok_ ? &view_ : nullptr; }

 private:
  Py_buffer view_{};
  bool ok_ = false;
};

// The element format of a native-order buffer: 'f' (float32), 'd' (float64) or 0.
char native_float_format(const Py_buffer& view) {
  // A missing format means unsigned bytes under the buffer protocol, which never matches. Only the
  // '<', '=' and '@' prefixes are skipped, so for example ">f" gives 0, while "<f" with itemsize 4
  // gives 'f'.
  const char* format = view.format != nullptr ? view.format : "B";
  if (format[0] == '<' || format[0] == '=' || format[0] == '@') ++format;
  // Exactly one type code must remain; a repeat such as "2f" is refused.
  if (format[1] != '\0') return 0;
  if (format[0] == 'f' && view.itemsize == 4) return 'f';
  if (format[0] == 'd' && view.itemsize == 8) return 'd';
  return 0;
}

// Reads a one-dimensional float32 or float64 NumPy array that is aligned and
// contiguous; std::nullopt for anything else (read as a sequence then).
std::optional<std::vector<float>> read_float_array(PyObject* object) {
  if (!is_numpy_array(object)) return std::nullopt;
  BufferView buffer(object);
  const Py_buffer* view = buffer.get();
  if (view == nullptr || view->ndim != 1) return std::nullopt;
  const char format = native_float_format(*view);
  if (format == 0) return std::nullopt;
  const auto count = static_cast<std::size_t>(view->shape[0]);
  // An empty array gives an empty vector before any stride or alignment test.
  if (count == 0) return std::vector<float>();
  // A single element is contiguous whatever its stride. Otherwise the stride must equal the item
  // size, so reversed or sliced views such as a[::2] go to the sequence path.
  const bool contiguous = count == 1 || view->strides[0] == view->itemsize;
  // Alignment is to the element size, so a float64 buffer at an address that is a multiple of 4
  // but not 8 is refused.
  const bool aligned = reinterpret_cast<std::uintptr_t>(view->buf) % static_cast<std::uintptr_t>(view->itemsize) == 0;
  if (!contiguous || !aligned) return std::nullopt;
  // The copy is made while the buffer export is still held; the export is released when `buffer`
  // goes out of scope.
  std::vector<float> out(count);
  if (format == 'f') {
    std::memcpy(out.data(), view->buf, count * sizeof(float));
  } else {
    const auto* source = static_cast<const double*>(view->buf);
    // Each float64 is rounded to the nearest float32.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(source[i]);
  }
  return out;
}

}  // namespace

std::pair<PyRef, PyRef> make_numpy_f32_pair(std::span<const float> first, std::span<const float> second) {
  PyRef a = py::new_f32_array_copy(first);
  PyRef b = py::new_f32_array_copy(second);
  return {std::move(a), std::move(b)};
}

std::vector<float> extract_f32_array(PyObject* object) {
  if (auto array = read_float_array(object)) return std::move(*array);
  // Anything the buffer path declines, including non-arrays and unaligned or strided arrays, is
  // converted element by element.
  return python_step("failed to extract array as Vec<f32>: ", [&] { return py::to_list<py::to_f32>(object); });
}

std::vector<GradientPair> CustomPythonObjective::compute_gradients(std::span<const float> predictions,
                                                                   std::span<const float> targets,
                                                                   WeightsView weights) const {
  InterpreterEntry entry;
  PyRef result = python_step("custom objective callable failed: ", [&] {
    // Targets go first to match the callable's (targets, predictions) signature.
    auto [target_array, prediction_array] = make_numpy_f32_pair(targets, predictions);
    PyRef called = PyRef::steal(
        PyObject_CallFunctionObjArgs(objective_fn_.get(), target_array.get(), prediction_array.get(), nullptr));
    if (!called) throw py::PythonErrorAlreadySet{};
    return called;
  });
  // PyTuple_Check also accepts tuple subclasses.
  if (!PyTuple_Check(result.get())) contract_violation("custom objective must return a tuple of (gradient, hessian)");
  const Py_ssize_t length = PyTuple_GET_SIZE(result.get());
  if (length != 2) contract_violation("custom objective must return exactly 2 arrays, got " + std::to_string(length));
  PyRef gradient_item = python_step("failed to get gradient array: ", [&] {
    // The items are borrowed from `result` and given their own reference, so they stay valid for
    // the extraction below.
    PyObject* item = PyTuple_GetItem(result.get(), 0);
    if (item == nullptr) throw py::PythonErrorAlreadySet{};
    return PyRef::borrow(item);
  });
  PyRef hessian_item = python_step("failed to get hessian array: ", [&] {
    PyObject* item = PyTuple_GetItem(result.get(), 1);
    if (item == nullptr) throw py::PythonErrorAlreadySet{};
    return PyRef::borrow(item);
  });
  const std::vector<float> gradient = extract_f32_array(gradient_item.get());
  const std::vector<float> hessian = extract_f32_array(hessian_item.get());
  // Both lengths are checked against the targets, not the predictions.
  if (gradient.size() != targets.size()) {
    contract_violation("gradient array length " + std::to_string(gradient.size()) + " does not match target length " +
                       std::to_string(targets.size()));
  }
  if (hessian.size() != targets.size()) {
    contract_violation("hessian array length " + std::to_string(hessian.size()) + " does not match target length " +
                       std::to_string(targets.size()));
  }
  // Each pair is scaled by its row weight; for example, gradient 0.5 and hessian 1 with weight 2
  // give (1, 2). Extra weights beyond the targets are never read.
  std::vector<GradientPair> pairs(targets.size());
  if (weights) {
    // The fit has checked that the weights have one entry per target; a
    // shorter list is still never read past its end.
    const std::span<const float> w = *weights;
    if (w.size() < targets.size()) {
      contract_violation(objective_checks::weights_length_mismatch(w.size(), targets.size()));
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = GradientPair{gradient[i] * w[i], hessian[i] * w[i]};
  } else {
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = GradientPair{gradient[i], hessian[i]};
  }
  return pairs;
}

float CustomPythonObjective::loss(std::span<const float> predictions, std::span<const float> targets,
                                  WeightsView) const {
  if (!loss_fn_) {
    // Without a loss callable, no Python is touched and no interpreter entry is made. The mean
    // squared error of predictions [1, 3] against targets [0, 1] is (1 + 4) / 2 = 2.5.
    if (predictions.empty()) return 0.0f;
    const std::size_t n = std::min(predictions.size(), targets.size());
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(predictions[i] - targets[i]);
      sum += d * d;
    }
    return static_cast<float>(sum / static_cast<double>(predictions.size()));
  }
  InterpreterEntry entry;
  PyRef result = python_step("custom loss callable failed: ", [&] {
    auto [target_array, prediction_array] = make_numpy_f32_pair(targets, predictions);
    PyRef called = PyRef::steal(
        PyObject_CallFunctionObjArgs(loss_fn_->get(), target_array.get(), prediction_array.get(), nullptr));
    if (!called) throw py::PythonErrorAlreadySet{};
    return called;
  });
  const double value = python_step("custom loss must return a float, got: ", [&] {
    // PyFloat_AsDouble also accepts objects with __float__ or __index__. Because -1.0 is a valid
    // result, only -1.0 with an error set counts as failure.
    const double v = PyFloat_AsDouble(result.get());
    if (v == -1.0 && PyErr_Occurred()) throw py::PythonErrorAlreadySet{};
    return v;
  });
  return static_cast<float>(value);
}

// Static, so that create() can probe the callable before an instance exists.
PythonMetricValue CustomPythonMetricCallback::call_python_static(PyObject* callable, std::span<const float> predictions,
                                                                 std::span<const float> targets) {
  InterpreterEntry entry;
  PyRef result = python_step("custom eval metric callable failed: ", [&] {
    auto [target_array, prediction_array] = make_numpy_f32_pair(targets, predictions);
    PyRef called =
        PyRef::steal(PyObject_CallFunctionObjArgs(callable, target_array.get(), prediction_array.get(), nullptr));
    if (!called) throw py::PythonErrorAlreadySet{};
    return called;
  });
  if (!PyTuple_Check(result.get())) {
    contract_violation("custom eval metric must return a tuple of (name, value, higher_is_better)");
  }
  const Py_ssize_t length = PyTuple_GET_SIZE(result.get());
  if (length != 3) {
    contract_violation("custom eval metric must return exactly 3 values (name, value, higher_is_better), got " +
                       std::to_string(length));
  }
  auto item = [&](Py_ssize_t index, const char* prefix) {
    return python_step(prefix, [&] {
      PyObject* value = PyTuple_GetItem(result.get(), index);
      if (value == nullptr) throw py::PythonErrorAlreadySet{};
      return PyRef::borrow(value);
    });
  };
  PythonMetricValue out;
  // The three items are read and converted in order. The first failure stops the call with that
  // item's own prefix.
  PyRef name = item(0, "failed to get metric name: ");
  out.name = python_step("metric name must be a string: ", [&] { return py::to_string(name.get()); });
  PyRef value = item(1, "failed to get metric value: ");
  out.value = static_cast<float>(python_step("metric value must be a float: ", [&] { return py::to_f64(value.get()); }));
  PyRef direction = item(2, "failed to get higher_is_better: ");
  out.higher_is_better = python_step("higher_is_better must be a bool: ", [&] { return py::to_bool(direction.get()); });
  return out;
}

CustomPythonMetricCallback CustomPythonMetricCallback::create(PyRef callable) {
  // Both predictions and targets are the same array [0, 0]. Only the probe's name and direction
  // are kept, and its value is discarded.
  const std::vector<float> zeros(2, 0.0f);
  // If the probe throws, `callable`, taken by value, is destroyed and its reference released. The
  // probe enters the interpreter, so create must also run on the training thread.
  PythonMetricValue probe = call_python_static(callable.get(), zeros, zeros);
  return CustomPythonMetricCallback(std::move(probe.name), std::move(callable), probe.higher_is_better);
}

float CustomPythonMetricCallback::evaluate(std::span<const float> predictions, std::span<const float> targets,
                                           std::optional<std::span<const float>>) const {
  // Every round calls the Python function again and keeps only the value; the name and direction
  // returned by that call are dropped.
  return call_python_static(callable_.get(), predictions, targets).value;
}

MetricFactory python_metric_factory(PyRef callable) {
  // The factory owns the callable. Each invocation passes a copy to create(), so each new metric
  // runs its own probe and holds its own reference.
  return [callable = std::move(callable)]() -> std::unique_ptr<PerRoundMetricCallback> {
    return std::make_unique<CustomPythonMetricCallback>(CustomPythonMetricCallback::create(callable));
  };
}

}  // namespace quorlane::module
