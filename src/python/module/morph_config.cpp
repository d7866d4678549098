#include "python/module/morph_config.h"

#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"

namespace quorlane::module {
namespace {

// The value of `key` in the dict (borrowed), nullptr when absent.
PyObject* dict_item(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

}  // namespace

MorphConfig parse_morph_config_from_pydict(PyObject* morph_config) {
  MorphConfig config;
  config.morph_rate = 0.1f;
  config.evolution_pressure = 0.2f;
  config.morph_warmup_iters = 5;
  config.info_score_weight = 0.3f;
  config.depth_penalty_base = 0.9f;
  config.balance_penalty = true;
  config.lr_schedule = LrSchedule::Constant{};

  // Each lookup keeps the value alive while it converts (user __float__ /
  // __index__ code may mutate the dict).
  auto read = [&](const char* key, auto convert, auto& field) {
    py::PyRef value = py::PyRef::borrow(dict_item(morph_config, key));
    if (value) field = convert(value.get());
  };
  read("morph_rate", py::to_f32, config.morph_rate);
  read("evolution_pressure", py::to_f32, config.evolution_pressure);
  read("morph_warmup_iters", py::to_u32, config.morph_warmup_iters);
  read("info_score_weight", py::to_f32, config.info_score_weight);
  read("depth_penalty_base", py::to_f32, config.depth_penalty_base);
  read("balance_penalty", py::to_bool, config.balance_penalty);

  py::PyRef warmup_frac = py::PyRef::borrow(dict_item(morph_config, "lr_warmup_frac"));
  py::PyRef schedule = py::PyRef::borrow(dict_item(morph_config, "lr_schedule"));
  if (!schedule) {
    if (warmup_frac) py::value_error("lr_warmup_frac requires lr_schedule=\"warmup_cosine\"");
    return config;
  }
  const std::string name = py::to_string(schedule.get());
  std::optional<float> frac;
  if (warmup_frac) frac = py::to_f32(warmup_frac.get());
  if (name == "warmup_cosine") {
    config.lr_schedule = LrSchedule::WarmupCosine{frac.value_or(0.1f)};
  } else if (name == "constant") {
    if (frac) py::value_error("lr_warmup_frac has no effect when lr_schedule=\"constant\"");
    config.lr_schedule = LrSchedule::Constant{};
  } else {
    py::value_error("unknown lr_schedule: " + debug_quote(name) + " (expected \"constant\" or \"warmup_cosine\")");
  }
  return config;
}

MorphConfigReader morph_config_reader(py::PyRef morph_config) {
  return [dict = std::move(morph_config)] { return parse_morph_config_from_pydict(dict.get()); };
}

}  // namespace quorlane::module
