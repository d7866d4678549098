/*
 * Helpers over the converted training arguments: they read the morph configuration exactly once,
 * build a BoostingMode from the boosting fields, and give each input form the Python name of its
 * function.
 */
#include "training/training_arguments.h"

#include <utility>

#include "training/parameter_parsing.h"

namespace quorlane {

std::optional<MorphConfig> take_morph_config(TrainingArguments& arguments) {
  if (!arguments.morph_config) return std::nullopt;
  // The reader is moved out and the optional reset before the call, so the reader is dropped even
  // if read() throws.
  const MorphConfigReader read = std::move(*arguments.morph_config);
  arguments.morph_config.reset();
  return read();
}

BoostingMode boosting_mode_of(const TrainingArguments& t) {
  return parse_boosting_mode({t.boosting_mode, t.goss_top_rate, t.goss_other_rate, t.dart_drop_rate, t.dart_max_drop,
                              t.dart_normalize_type, t.dart_sample_type});
}

std::string_view training_function_name(TrainingForm form) {
  switch (form) {
    case TrainingForm::Rows: return kFormFunctionNames[0];
    case TrainingForm::Dense: return kFormFunctionNames[1];
    case TrainingForm::RowsWithSummary: return kFormFunctionNames[2];
    case TrainingForm::DenseWithSummary: return kFormFunctionNames[3];
    case TrainingForm::BytesWithSummary: return kFormFunctionNames[4];
  }
  // Reached only for a value outside the enum, and gives an empty name.
  return {};
}

}  // namespace quorlane
