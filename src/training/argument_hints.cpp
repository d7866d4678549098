/*
 * Maps driver error texts to hints that name the caller's argument, then runs the driver and
 * rethrows matching errors with the hint appended. length_error_hints predicts, from the call's
 * lengths alone, the exact text each driver length check would produce and files it under the
 * argument as the form spells it. add_missing_parameter_hint does the same for an objective
 * needing a parameter the form lacks. Entries are keyed by their whole text, so two inputs that
 * give the same text share one entry and are named together. All entries must be added before
 * train runs, which only reads them.
 */
#include "training/argument_hints.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "binning/categorical_encoding.h"
#include "binning/training_matrices.h"
#include "core/dataset.h"
#include "core/format.h"
#include "core/training_parameters.h"
#include "model/error.h"
#include "training/objective_registry.h"
#include "training/training_driver.h"

namespace quorlane {
namespace {

// Widened to 128 bits so the product cannot wrap before it is compared with a size: 2^33 rows by
// 2^32 features would wrap to 0 in 64 bits and match an empty values span.
unsigned __int128 cells(std::size_t rows, std::size_t features) {
  return static_cast<unsigned __int128>(rows) * features;
}

// The parameter `objective` needs; empty for one that needs none.
std::string_view needed_parameter(std::string_view objective) {
  // The first choice with that exact name wins; an unknown objective yields the empty view, so no
  // hint is added for it.
  for (const ObjectiveChoice& choice : kObjectiveChoices) {
    if (choice.name == objective) return choice.needs;
  }
  return {};
}

// One set's per-row vectors beside its values and targets.
struct RowVectors {
  // Each field holds a vector's length, absent when the call gave no such vector, and then that
  // vector is not checked.
  std::optional<std::size_t> sample_weights;
  std::optional<std::size_t> time_index;
  std::optional<std::size_t> group_id;
};

template <typename T>
std::optional<std::size_t> length_of(const std::optional<std::vector<T>>& values) {
  if (!values) return std::nullopt;
  return values->size();
}

// The per-row vectors of a set of `rows` rows. Sample weights meet two checks
// (the dataset's and the objectives'); whichever runs first refuses them.
// `prefix` is "" for the training set, "validation_" for the validation set;
// the training texts name their vectors already, except the objectives'
// "weights".
void add_row_vectors(DriverErrorHints& hints, const RowVectors& vectors, std::size_t rows, std::string_view prefix) {
  const bool training = prefix.empty();
  const auto add = [&](std::string_view field, std::optional<std::size_t> length) {
    if (!length || *length == rows) return;
    const std::string argument = std::string(prefix) + std::string(field);
    // Only training-set texts name the vector themselves, so only there is the argument marked
    // named_by_text and left out of a lone hint.
    hints.add_argument(row_length_mismatch(field, *length, rows), argument, training);
    if (field == "sample_weights") {
      // This text counts "weights" rather than naming sample_weights, so it names its argument
      // with the default false, for both sets.
      hints.add_argument(objective_checks::weights_length_mismatch(*length, rows), argument);
    }
  };
  add("sample_weights", vectors.sample_weights);
  add("time_index", vectors.time_index);
  add("group_id", vectors.group_id);
}

}  // namespace

std::string naming_argument(std::string message, std::string_view argument) {
  message += "; the argument at fault is ";
  message += argument;
  return message;
}

// Lookup is by exact text; a new entry starts with no arguments and no ending. The returned
// reference points into entries_, so a later push_back can invalidate it; callers use it before
// adding another entry.
DriverErrorHints::Entry& DriverErrorHints::entry_of(std::string message) {
  const auto same = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& other) { return other.message == message; });
  if (same != entries_.end()) return *same;
  entries_.push_back(Entry{std::move(message), {}, {}});
  return entries_.back();
}

void DriverErrorHints::add_argument(std::string message, std::string_view argument, bool named_by_text,
                                    std::string ending) {
  Entry& entry = entry_of(std::move(message));
  const bool known = std::any_of(entry.arguments.begin(), entry.arguments.end(),
                                 [&](const Argument& other) { return other.name == argument; });
  // An argument registered twice for one text is listed once, so the hint never repeats a name.
  if (!known) entry.arguments.push_back(Argument{std::string(argument), named_by_text});
  // The first non-empty ending is kept; later endings for the same text are ignored.
  if (entry.ending.empty()) entry.ending = std::move(ending);
}

void DriverErrorHints::add(std::string message, std::string hint) {
  // Replaces any ending but keeps the arguments already listed.
  entry_of(std::move(message)).ending = std::move(hint);
}

std::string DriverErrorHints::Entry::hint() const {
  // A lone argument the text does not name gives "; the argument at fault is values" plus the
  // ending.
  if (arguments.size() == 1 && !arguments.front().named_by_text) {
    return naming_argument({}, arguments.front().name) + ending;
  }
  // No arguments, or one the text names already, leave only the ending, which may be empty so that
  // train rethrows unchanged.
  if (arguments.size() < 2) return ending;
  std::string names;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Commas between names and " and " before the last: three arguments a, b, c give "a, b and c".
    if (i > 0) names += i + 1 == arguments.size() ? " and " : ", ";
    names += arguments[i].name;
  }
  return "; the arguments at fault are " + names + ending;
}

NativeTrainingResult DriverErrorHints::train(TrainingDriverInputs in) const {
  try {
    return train_regression_artifact_with_summary_dense_impl(std::move(in));
  } catch (const EngineError& error) {
    const std::optional<CoreError>& core = error.core();
    // When the error wraps a CoreError, its message is the text that the entries were keyed by.
    const std::string& text = core ? core->message() : error.message();
    const auto entry =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& other) { return other.message == text; });
    const std::string hint = entry == entries_.end() ? std::string() : entry->hint();
    // A bare throw rethrows the original object, keeping its dynamic type.
    if (hint.empty()) throw;
    // Rebuilt around the same core kind so callers that branch on it see no change.
    if (core) throw EngineError(CoreError(core->kind(), text + hint));
    throw EngineError(error.kind(), text + hint);
  }
}

DataArgumentNames data_argument_names(TrainingForm form, bool categorical_lists) {
  const std::string_view categories =
      categorical_lists ? "validation_categorical_feature_values_list" : "validation_categorical_feature_values";
  switch (form) {
    case TrainingForm::Rows:
    case TrainingForm::RowsWithSummary:
      return {"rows", "targets", "validation_rows", "validation_targets", categories, false};
    case TrainingForm::Dense:
    case TrainingForm::DenseWithSummary:
      return {"values", "targets", "validation_values", "validation_targets", categories, false};
    case TrainingForm::BytesWithSummary:
      return {"values_bytes", "targets_bytes", "validation_values_bytes", "validation_targets_bytes", categories, true};
  }
  // Reached only for a value outside the listed forms; it gives empty names.
  return {};
}

DriverErrorHints length_error_hints(const TrainingDriverInputs& in, const DataArgumentNames& names) {
  DriverErrorHints hints;
  // A data input of `given` values where `expected` belong.
  const auto add_data = [&](std::string message, std::string_view argument, std::size_t given,
                            unsigned __int128 expected) {
    std::string ending;
    // Only the bytes form adds the widths ending; the other forms append nothing after the name.
    if (names.float32_bytes) ending = float32_input_hint(given, expected);
    hints.add_argument(std::move(message), argument, false, std::move(ending));
  };
  if (cells(in.row_count, in.feature_count) != in.values.size()) {
    add_data(matrix_length_mismatch(in.values.size(), in.row_count, in.feature_count), names.values,
             in.values.size(), cells(in.row_count, in.feature_count));
  }
  if (in.targets.size() != in.row_count) {
    add_data(targets_length_mismatch(in.row_count, in.targets.size()), names.targets, in.targets.size(),
             in.row_count);
  }
  add_row_vectors(hints, {length_of(in.sample_weights), length_of(in.time_index), length_of(in.group_id)},
                  in.row_count, "");
  // Without a validation row count none of the validation inputs are checked, even when they were
  // given.
  if (!in.validation_row_count) return hints;

  const std::size_t rows = *in.validation_row_count;
  if (in.validation_values && cells(rows, in.feature_count) != in.validation_values->size()) {
    add_data(matrix_length_mismatch(in.validation_values->size(), rows, in.feature_count), names.validation_values,
             in.validation_values->size(), cells(rows, in.feature_count));
  }
  if (in.validation_targets && in.validation_targets->size() != rows) {
    add_data(targets_length_mismatch(rows, in.validation_targets->size()), names.validation_targets,
             in.validation_targets->size(), rows);
  }
  add_row_vectors(hints,
                  {length_of(in.validation_sample_weights), length_of(in.validation_time_index),
                   length_of(in.validation_group_id)},
                  rows, "validation_");
  // Every column whose length is wrong in the same way yields the same text, so they collapse into
  // one entry that names the argument once.
  for (const std::vector<std::string>& strings : in.validation_categorical_values) {
    if (strings.size() == rows) continue;
    hints.add_argument(categorical_values_length_mismatch(strings.size(), rows), names.validation_categorical_values);
  }
  return hints;
}

void add_missing_parameter_hint(DriverErrorHints& hints, std::string_view objective, TrainingForm form) {
  const std::string_view parameter = needed_parameter(objective);
  if (parameter.empty()) return;
  std::string hint = "; " + std::string(training_function_name(form)) + " takes no " + std::string(parameter) +
                     ": call ";
  // Rows points only to its own summary form; every other form points to both the dense and the
  // bytes summary forms.
  if (form == TrainingForm::Rows) {
    hint += training_function_name(TrainingForm::RowsWithSummary);
  } else {
    hint += std::string(training_function_name(TrainingForm::DenseWithSummary)) + " or " +
            std::string(training_function_name(TrainingForm::BytesWithSummary));
  }
  hint += " with " + std::string(parameter);
  hints.add(missing_objective_input_message(objective), std::move(hint));
}

}  // namespace quorlane
