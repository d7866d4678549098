#include "python/module/training_parameters.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/binding/convert.h"
#include "python/binding/py_ref.h"
#include "python/module/callbacks.h"
#include "python/module/morph_config.h"

namespace quorlane::module {
namespace {

using py::BoundArgs;

// The converted arguments, and the Python callables until the conversion
// is done and they become the call's objective and metric.
struct ConvertedTraining {
  TrainingArguments training;
  std::optional<py::PyRef> custom_objective_fn;
  std::optional<py::PyRef> custom_loss_fn;
  std::optional<py::PyRef> custom_metric_fn;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// One argument into its field, by how the function takes it: required (an
// optional field then takes None as absent), a default that refuses None,
// or an optional value that takes None as absent.
template <auto Convert, class Field>
void convert_field(BoundArgs& a, std::size_t i, ParameterUse use, Field& field) {
  if constexpr (kIsOptional<Field>) {
    const auto present = [](PyObject* value) { return Field(Convert(value)); };
    if (use == ParameterUse::Required) {
      field = a.required(i, [&](PyObject* value) { return value == Py_None ? Field() : present(value); });
    } else if (use == ParameterUse::EmptyList) {
      field = a.value_or(i, present, std::move(field));
    } else {
      field = a.optional(i, Convert);
    }
  } else if (use == ParameterUse::Required) {
    field = a.required(i, Convert);
  } else {
    field = a.value_or(i, Convert, std::move(field));
  }
}

// The binding layer's conversion of each kind.
#define QL_CONVERT_F32 py::to_f32
#define QL_CONVERT_F64 py::to_f64
#define QL_CONVERT_U16 py::to_u16
#define QL_CONVERT_U32 py::to_u32
#define QL_CONVERT_U64 py::to_u64
#define QL_CONVERT_BOOL py::to_bool
#define QL_CONVERT_TEXT py::to_text
#define QL_CONVERT_BYTES py::to_bytes
#define QL_CONVERT_LIST_F32 py::to_list<py::to_f32>
#define QL_CONVERT_LIST_I8 py::to_list<py::to_i8>
#define QL_CONVERT_LIST_STRING py::to_list<py::to_string>
#define QL_CONVERT_LIST_LIST_F32 py::to_list<py::to_list<py::to_f32>>
#define QL_CONVERT_LIST_LIST_U32 py::to_list<py::to_list<py::to_u32>>
#define QL_CONVERT_OPT_F32 py::to_f32
#define QL_CONVERT_OPT_U16 py::to_u16
#define QL_CONVERT_OPT_U64 py::to_u64
#define QL_CONVERT_OPT_TEXT py::to_text
#define QL_CONVERT_OPT_BYTES py::to_bytes
#define QL_CONVERT_OPT_ARTIFACT py::to_artifact_bytes
#define QL_CONVERT_OPT_LIST_F32 py::to_list<py::to_f32>
#define QL_CONVERT_OPT_LIST_U32 py::to_list<py::to_u32>
#define QL_CONVERT_OPT_LIST_U64 py::to_list<py::to_u64>
#define QL_CONVERT_OPT_LIST_I64 py::to_list<py::to_i64>
#define QL_CONVERT_OPT_LIST_STRING py::to_list<py::to_string>
#define QL_CONVERT_OPT_LIST_LIST_F32 py::to_list<py::to_list<py::to_f32>>
#define QL_CONVERT_OPT_LIST_LIST_STRING py::to_list<py::to_list<py::to_string>>

// Where each holder's argument goes.
#define QL_CONVERTER_RECORD(name, kind) convert_field<QL_CONVERT_##kind>(a, i, use, t.training.params.name);
#define QL_CONVERTER_RECORD_VALUE(name, kind) \
  if (auto value = a.optional(i, QL_CONVERT_##kind)) t.training.params.name = *value;
#define QL_CONVERTER_ARGUMENT(name, kind) convert_field<QL_CONVERT_##kind>(a, i, use, t.training.name);
#define QL_CONVERTER_READER(name, kind) \
  if (auto dict = a.optional(i, py::to_dict)) t.training.name = morph_config_reader(std::move(*dict));
#define QL_CONVERTER_CALLABLE(name, kind) t.name = a.optional(i, py::to_object);
#define QL_CONVERTER(name, kind, default_value, holder, ...)                                              \
  [](BoundArgs& a, std::size_t i, [[maybe_unused]] ParameterUse use, ConvertedTraining& t) { \
    QL_CONVERTER_##holder(name, kind)                                                                     \
  },

using Converter = void (*)(BoundArgs&, std::size_t, ParameterUse, ConvertedTraining&);

// One converter per row of the table, in table order.
const Converter kConverters[] = {QUORLANE_TRAINING_PARAMETERS(QL_CONVERTER)};
static_assert(std::size(kConverters) == std::size(kTrainingParameters));

// The custom objective (with its loss) and the custom metric of the call.
void attach_python_callables(ConvertedTraining& t) {
  if (t.custom_objective_fn) {
    t.training.custom_objective =
        std::make_shared<CustomPythonObjective>(std::move(*t.custom_objective_fn), std::move(t.custom_loss_fn));
  }
  if (t.custom_metric_fn) t.training.custom_metric = python_metric_factory(std::move(*t.custom_metric_fn));
}

// Each row's default as Python writes it, kept for the signatures, which
// hold the texts by pointer.
const std::string& python_default_text(std::size_t row) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const TrainingParameter& parameter : kTrainingParameters) out.push_back(parameter.python_default());
    return out;
  }();
  return texts[row];
}

// The default the documentation states.
std::string documented_default(const FunctionParameter& p) {
  return p.use == ParameterUse::EmptyList ? std::string("[]") : python_default_text(p.row);
}

// Whether the function of `parameters` takes the parameter `name`.
bool takes(std::span<const FunctionParameter> parameters, std::string_view name) {
  return std::any_of(parameters.begin(), parameters.end(),
                     [&](const FunctionParameter& p) { return kTrainingParameters[p.row].name == name; });
}

// The form bits of the functions that take the parameter `name`.
std::uint8_t forms_taking(std::string_view name) {
  for (const TrainingParameter& parameter : kTrainingParameters) {
    if (parameter.name == name) return parameter.forms;
  }
  return 0;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The objectives the function of `parameters` trains, in runs of the same
// needed parameter: "\"binary_crossentropy\", ... and \"quantile\";
// \"multiclass_softmax\" (with num_classes); ...". The objectives whose
// parameter it lacks follow with the functions that train them, so the text
// names only parameters the function has.
std::string objectives_text(std::span<const FunctionParameter> parameters) {
  std::vector<std::string> runs;
  std::vector<std::string> run;
  std::string_view run_needs;
  const auto close_run = [&] {
    if (run.empty()) return;
    std::string text = listed(run);
    if (!run_needs.empty()) text.append(" (with ").append(run_needs).append(")");
    runs.push_back(std::move(text));
    run.clear();
  };
  std::vector<std::string> elsewhere;
  std::uint8_t elsewhere_forms = kAllForms;
  for (const ObjectiveChoice& choice : kObjectiveChoices) {
    std::string quoted = "\"";
    quoted.append(choice.name).append("\"");
    if (!choice.needs.empty() && !takes(parameters, choice.needs)) {
      elsewhere.push_back(std::move(quoted));
      elsewhere_forms &= forms_taking(choice.needs);
      continue;
    }
    if (choice.needs != run_needs) close_run();
    run_needs = choice.needs;
    run.push_back(std::move(quoted));
  }
  close_run();
  std::string text;
  for (const std::string& r : runs) {
    if (!text.empty()) text += "; ";
    text += r;
  }
  if (elsewhere.empty()) return text;
  std::vector<std::string> functions;
  for (std::size_t bit = 0; bit < std::size(kFormFunctionNames); ++bit) {
    if ((elsewhere_forms >> bit) & 1u) functions.emplace_back(kFormFunctionNames[bit]);
  }
  text.append("; ").append(listed(elsewhere)).append(" are trained by ").append(listed(functions));
  return text;
}

// The meaning with its "{}" replaced by the default value and its
// "{objectives}" by the objectives of the function of `parameters`.
std::string meaning_text(const TrainingParameter& parameter, const char* meaning,
                         std::span<const FunctionParameter> parameters) {
  std::string text(meaning);
  if (const std::size_t at = text.find("{}"); at != std::string::npos) {
    text.replace(at, 2, parameter.default_value_text());
  }
  constexpr std::string_view kObjectives = "{objectives}";
  if (const std::size_t at = text.find(kObjectives); at != std::string::npos) {
    text.replace(at, kObjectives.size(), objectives_text(parameters));
  }
  return text;
}

// Breaks a line at spaces so that no piece but an unbreakable word passes
// `width`; the pieces after the first are indented by four spaces.
std::string wrapped(const std::string& line, std::size_t width) {
  if (width == 0 || line.size() <= width) return line;
  std::string out;
  std::string current;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = line.find(' ', start + 1);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(start, end - start);
    if (!current.empty() && current.size() + word.size() > width) {
      out += current + "\n";
      current = "    " + word.substr(1);
    } else {
      current += word;
    }
    start = end;
  }
  return out + current;
}

}  // namespace

std::vector<FunctionParameter> single_output_parameters(std::uint8_t form) {
  std::vector<FunctionParameter> out;
  for (std::size_t row = 0; row < std::size(kTrainingParameters); ++row) {
    const TrainingParameter& parameter = kTrainingParameters[row];
    if ((parameter.forms & form) != 0) out.push_back({row, parameter.single_use});
  }
  return out;
}

std::vector<FunctionParameter> joint_parameters() {
  std::vector<FunctionParameter> out;
  for (std::size_t row = 0; row < std::size(kTrainingParameters); ++row) {
    const TrainingParameter& parameter = kTrainingParameters[row];
    if (parameter.joint_position != 0) out.push_back({row, parameter.joint_use});
  }
  std::sort(out.begin(), out.end(), [](const FunctionParameter& a, const FunctionParameter& b) {
    return kTrainingParameters[a.row].joint_position < kTrainingParameters[b.row].joint_position;
  });
  return out;
}

std::vector<py::Param> signature_params(std::span<const FunctionParameter> parameters) {
  std::vector<py::Param> out;
  for (const FunctionParameter& p : parameters) {
    const char* name = kTrainingParameters[p.row].name.data();
    if (p.use == ParameterUse::Required) {
      out.push_back({name});
    } else if (p.use == ParameterUse::Shown) {
      out.push_back({name, python_default_text(p.row).c_str()});
    } else {
      out.push_back({name, "..."});
    }
  }
  return out;
}

TrainingArguments convert_training_arguments(BoundArgs& bound, std::span<const FunctionParameter> parameters) {
  ConvertedTraining converted;
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    kConverters[parameters[index].row](bound, index, parameters[index].use, converted);
  }
  attach_python_callables(converted);
  return std::move(converted.training);
}

std::string documented_defaults(std::span<const FunctionParameter> parameters, bool joint, std::size_t wrap_width) {
  std::string doc;
  for (const FunctionParameter& p : parameters) {
    if (p.use == ParameterUse::Required) continue;
    const TrainingParameter& parameter = kTrainingParameters[p.row];
    const char* meaning = joint && parameter.joint_meaning != nullptr ? parameter.joint_meaning : parameter.meaning;
    std::string line = "  " + std::string(parameter.name) + "=" + documented_default(p);
    if (meaning != nullptr) line += ": " + meaning_text(parameter, meaning, parameters);
    doc += wrapped(line, wrap_width) + "\n";
  }
  return doc;
}

}  // namespace quorlane::module
