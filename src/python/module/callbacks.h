// Objectives and per-round metrics written in Python.
//
// The engine calls these objects only on the thread that runs the training
// call, which holds the interpreter lock for the whole call; entering the
// interpreter is then a nested acquisition that cannot block. A call from any
// other thread is refused with a contract violation instead of waiting for a
// lock the training thread never gives up. Every failure is an
// EngineError::ContractViolation whose message names the failing step and
// embeds the Python exception as "{type}: {text}".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/objectives/objective.h"
#include "engine/trainer/metric_callback.h"
#include "python/binding/py_ref.h"
#include "training/driver_inputs.h"

namespace quorlane::module {

// Two new one-dimensional float32 arrays holding copies of the slices.
std::pair<py::PyRef, py::PyRef> make_numpy_f32_pair(std::span<const float> first, std::span<const float> second);

// A 1-D float32 array (aligned, contiguous) is copied in one block, a 1-D
// float64 one converted in one pass; anything else is read as a sequence of
// floats (a str is refused). A failure is the contract violation
// "failed to extract array as Vec<f32>: {exception}".
std::vector<float> extract_f32_array(PyObject* object);

// The objective "custom": gradients from the Python objective callable
// (targets, predictions) -> (gradient, hessian), the loss from the optional
// Python loss callable, or the mean squared error without one.
class CustomPythonObjective final : public ObjectiveOps {
 public:
  CustomPythonObjective(py::PyRef objective_fn, std::optional<py::PyRef> loss_fn)
      : objective_fn_(std::move(objective_fn)), loss_fn_(std::move(loss_fn)) {}

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  // The weights are not used.
  float loss(std::span<const float> predictions, std::span<const float> targets, WeightsView weights) const override;

 private:
  py::PyRef objective_fn_;
  std::optional<py::PyRef> loss_fn_;
};

// The result of one metric call.
struct PythonMetricValue {
  std::string name;
  float value = 0.0f;
  bool higher_is_better = false;
};

// The per-round metric on a Python callable (targets, predictions) ->
// (name, value, higher_is_better). Name and direction come from one probe
// call at construction and never change.
class CustomPythonMetricCallback final : public PerRoundMetricCallback {
 public:
  // Probes the callable with two float32 arrays [0, 0]; the probe's error is
  // thrown (and the callable released) when it fails.
  static CustomPythonMetricCallback create(py::PyRef callable);

  static PythonMetricValue call_python_static(PyObject* callable, std::span<const float> predictions,
                                              std::span<const float> targets);

  // The weights are not used; the name and direction of this call are ignored.
  float evaluate(std::span<const float> predictions, std::span<const float> targets,
                 std::optional<std::span<const float>> weights) const override;
  bool higher_is_better() const override { return higher_is_better_; }
  std::string_view metric_name() const override { return name_; }

 private:
  CustomPythonMetricCallback(std::string name, py::PyRef callable, bool higher_is_better)
      : name_(std::move(name)), callable_(std::move(callable)), higher_is_better_(higher_is_better) {}

  std::string name_;
  py::PyRef callable_;
  bool higher_is_better_;
};

// Makes the metric of a callable when a training call asks for it (the probe
// call runs then).
MetricFactory python_metric_factory(py::PyRef callable);

}  // namespace quorlane::module
