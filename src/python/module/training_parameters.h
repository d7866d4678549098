// The training functions' parameters as the binding layer takes them: one
// converter for each row of the parameter table (core/training_parameters.h),
// each function's parameter list and signature from the table, and the
// documentation of their defaults.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/training_parameters.h"
#include "python/binding/arguments.h"
#include "training/training_arguments.h"

namespace quorlane::module {

// One parameter of a function: its row of the table and how the function
// takes it.
struct FunctionParameter {
  std::size_t row;
  ParameterUse use;
};

// The parameters of a single-output function (a form bit, kRows ...) in
// table order, and of the joint function in its own order.
std::vector<FunctionParameter> single_output_parameters(std::uint8_t form);
std::vector<FunctionParameter> joint_parameters();

// The signature's parameters: each name with its default as the text
// signature prints it (none when required, "..." when elided).
std::vector<py::Param> signature_params(std::span<const FunctionParameter> parameters);

// Converts the call's arguments in parameter order (a failure names the
// first bad parameter); the callables become the call's objective and metric.
TrainingArguments convert_training_arguments(py::BoundArgs& bound, std::span<const FunctionParameter> parameters);

// One line per parameter with a default, in order: "  name=default: meaning"
// (its default as Python writes it; the joint function's meaning where it
// has its own). Lines longer than `wrap_width` (0: never) continue on lines
// indented by four spaces.
std::string documented_defaults(std::span<const FunctionParameter> parameters, bool joint, std::size_t wrap_width);

}  // namespace quorlane::module
