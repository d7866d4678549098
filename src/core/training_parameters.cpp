#include "core/training_parameters.h"

namespace quorlane {

std::string TrainingParameter::python_default() const {
  if (style == DefaultStyle::None) return "None";
  if (style == DefaultStyle::EmptyList) return "[]";
  if (default_written == "false") return "False";
  if (default_written == "true") return "True";
  return default_value_text();
}

std::string TrainingParameter::default_value_text() const {
  std::string text(default_written);
  // A float written with its suffix (2.5f) prints as Python writes it (2.5).
  const bool numeric = !text.empty() && text.front() != '"';
  if (numeric && text.back() == 'f') text.pop_back();
  return text;
}

}  // namespace quorlane
