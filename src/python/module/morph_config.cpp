#include "python/module/morph_config.h"

#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"

namespace quorlane::module {
namespace {

// The converters of the morph_config keys' kinds.
constexpr auto kConvertF32 = [](PyObject* value) { return py::to_f32(value); };
constexpr auto kConvertU32 = [](PyObject* value) { return py::to_u32(value); };
constexpr auto kConvertBOOL = [](PyObject* value) { return py::to_bool(value); };

// The value of `key` in the dict (borrowed), nullptr when absent.
PyObject* dict_item(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

}  // namespace

MorphConfig parse_morph_config_from_pydict(PyObject* morph_config) {
  MorphConfig config;
  config.lr_schedule = LrSchedule::Constant{};

  // Each key in table order, from its default; each lookup keeps the value
  // alive while it converts (user __float__ / __index__ code may mutate the
  // dict).
  auto read = [&](const char* key, auto convert, auto& field, auto default_value) {
    field = default_value;
    py::PyRef value = py::PyRef::borrow(dict_item(morph_config, key));
    if (value) field = convert(value.get());
  };
#define QUORLANE_READ_MORPH_KEY(key, kind, python_default) \
  read(#key, kConvert##kind, config.key, morph_config_defaults::key);
  QUORLANE_MORPH_CONFIG_KEYS(QUORLANE_READ_MORPH_KEY)
#undef QUORLANE_READ_MORPH_KEY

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
    config.lr_schedule = LrSchedule::WarmupCosine{frac.value_or(morph_config_defaults::lr_warmup_frac)};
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
