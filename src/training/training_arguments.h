// The arguments of the training functions, converted to native values.
//
// Every function fills one TrainingArguments from its arguments, in its
// parameter order; a parameter a function lacks keeps its default, the
// value the function's body would fill in for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/train_params.h"
#include "core/training_parameters.h"
#include "engine/objectives/objective.h"
#include "training/driver_inputs.h"

namespace quorlane {

// Reads the adaptive-rate settings from the caller's configuration; called
// once, at its place in the parse order, and may fail.
using MorphConfigReader = std::function<MorphConfig()>;

struct TrainingArguments {
  // The parameters the record holds, converted straight into it; the others
  // are fields of their own (training_parameters.h: kind and default).
  TrainParams params;
#define QUORLANE_ARGUMENT_FIELD_RECORD(name, kind, default_value)
#define QUORLANE_ARGUMENT_FIELD_RECORD_VALUE(name, kind, default_value)
#define QUORLANE_ARGUMENT_FIELD_ARGUMENT(name, kind, default_value) QUORLANE_TYPE_##kind name = default_value;
#define QUORLANE_ARGUMENT_FIELD_READER(name, kind, default_value) std::optional<MorphConfigReader> name;
#define QUORLANE_ARGUMENT_FIELD_CALLABLE(name, kind, default_value)
#define QUORLANE_ARGUMENT_FIELD(name, kind, default_value, holder, ...) \
  QUORLANE_ARGUMENT_FIELD_##holder(name, kind, default_value)
  QUORLANE_TRAINING_PARAMETERS(QUORLANE_ARGUMENT_FIELD)
#undef QUORLANE_ARGUMENT_FIELD
#undef QUORLANE_ARGUMENT_FIELD_RECORD
#undef QUORLANE_ARGUMENT_FIELD_RECORD_VALUE
#undef QUORLANE_ARGUMENT_FIELD_ARGUMENT
#undef QUORLANE_ARGUMENT_FIELD_READER
#undef QUORLANE_ARGUMENT_FIELD_CALLABLE

  // The caller's objective (custom_objective_fn with custom_loss_fn) and
  // metric (custom_metric_fn).
  std::shared_ptr<const ObjectiveOps> custom_objective;
  MetricFactory custom_metric;
};

// Reads the morph settings, dropping the reader (and what it holds of the
// caller's configuration) right after, also when the read fails; none
// without a morph_config.
std::optional<MorphConfig> take_morph_config(TrainingArguments& arguments);

// boosting_mode with its GOSS and DART options (parse_boosting_mode).
BoostingMode boosting_mode_of(const TrainingArguments& arguments);

// The five single-output training functions; which input form they take.
enum class TrainingForm {
  Rows,               // train_regression_artifact
  Dense,              // train_regression_artifact_dense
  RowsWithSummary,    // train_regression_artifact_with_summary
  DenseWithSummary,   // train_regression_artifact_dense_with_summary
  BytesWithSummary,   // train_regression_artifact_dense_with_summary_bytes
};

// The Python name of the function of a form.
std::string_view training_function_name(TrainingForm form);

}  // namespace quorlane
