/*
 * Runs the single-output training functions from their converted arguments. The short forms take
 * rows or dense values and return artifact bytes; the summary forms take rows, dense values or raw
 * f32 bytes and return the full result. Each form parses the text settings into the TrainParams
 * record and a ParsedSettings, fills a TrainingDriverInputs, and trains through the length-error
 * hints. The short and summary forms parse in different orders, so when several arguments are bad
 * the first refusal can differ. The byte form decodes its inputs before any parsing and keeps the
 * decoded buffers alive until training returns.
 */
#include "training/training_bodies.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binning/categorical_specs.h"
#include "binning/rows.h"
#include "binning/training_matrices.h"
#include "core/dataset.h"
#include "core/format.h"
#include "model/error.h"
#include "training/argument_hints.h"
#include "training/parameter_parsing.h"
#include "training/training_driver.h"

namespace quorlane {
namespace {

// Zero is refused, and larger values are clamped to kMaxTrainingRounds rather than refused.
std::size_t checked_rounds(std::uint64_t rounds) {
  if (rounds == 0) throw EngineError::invalid_config("rounds must be greater than 0");
  return static_cast<std::size_t>(std::min(rounds, kMaxTrainingRounds));
}

// What the parse gives beside the settings it writes into the record.
struct ParsedSettings {
  // Taken from the arguments here and moved into the driver inputs by common_inputs.
  std::optional<FactorExposureMatrix> factor_exposures;
  std::size_t rounds = 0;
  TrainingPolicy training_policy = TrainingPolicy::Auto;
  ContinuousBinningStrategy binning_strategy = ContinuousBinningStrategy::Linear;
};

// Morph, leaf model and solver, DRO, neutralisation and its leaf-model
// check, factor exposures: the run both orders share. The record's settings
// go straight into it.
void parse_model_settings(TrainingArguments& t, ParsedSettings& s) {
  TrainParams& p = t.params;
  // The morph reader runs first in this sequence, so a failing morph config is reported before any
  // leaf setting.
  p.morph_config = take_morph_config(t);
  p.leaf_model = parse_leaf_model(t.leaf_model);
  p.leaf_solver = parse_leaf_solver(t.leaf_solver);
  // Needs the solver parsed above.
  p.dro_config = parse_dro_config(p.leaf_solver, t.dro_radius, t.dro_metric);
  p.neutralization_config =
      parse_neutralization_config(t.neutralization, t.factor_neutralization_lambda, t.factor_penalty);
  // Needs both the neutralisation config and the leaf model parsed above.
  validate_neutralization_leaf_model(p.neutralization_config, p.leaf_model);
  s.factor_exposures = parse_factor_exposure_matrix(std::move(t.factor_exposure_values), t.factor_exposure_row_count,
                                                    t.factor_exposure_factor_count);
}

// The inputs every form passes the same way.
TrainingDriverInputs common_inputs(TrainingArguments& t, ParsedSettings& s) {
  TrainingDriverInputs in;
  in.factor_exposures = std::move(s.factor_exposures);
  // t.params is moved out here, so every write to the record must come before this call.
  in.params = std::move(t.params);
  in.rounds = s.rounds;
  in.time_index = std::move(t.time_index);
  in.training_policy = s.training_policy;
  in.store_node_stats = t.store_node_stats;
  in.continuous_binning_strategy = s.binning_strategy;
  in.continuous_binning_max_bins = static_cast<std::size_t>(t.continuous_binning_max_bins);
  in.objective = t.objective;
  return in;
}

template <typename T>
std::optional<std::span<const T>> optional_span(const std::optional<std::vector<T>>& values) {
  if (!values) return std::nullopt;
  return std::span<const T>(*values);
}

}  // namespace

// Builds each float from four bytes, the first byte being the least significant, so the result is
// the same on any host. For example, 12 bytes give 3 floats, and 10 bytes are refused.
std::vector<float> bytes_to_f32_vec(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) throw EngineError::invalid_config("values_bytes length must be a multiple of 4 (f32)");
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) | (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
                         (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
                         (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::span<const float> f32_values_of(std::span<const std::uint8_t> bytes, std::vector<float>& storage) {
  if (bytes.size() % 4 != 0) throw EngineError::invalid_config("values_bytes length must be a multiple of 4 (f32)");
  // The bytes are read in place only on little-endian hosts with a float-aligned buffer; otherwise
  // they are decoded into storage.
  const bool in_place = std::endian::native == std::endian::little &&
                        reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0;
  // The span points into the caller's bytes, which must outlive it.
  if (in_place) return {reinterpret_cast<const float*>(bytes.data()), bytes.size() / 4};
  storage = bytes_to_f32_vec(bytes);
  // The span views storage, so storage must stay alive and unchanged while the span is used.
  return storage;
}

namespace {

// The byte form's four inputs as f32 values: read in place where the bytes
// allow it (a copy of a large training matrix would double its memory),
// else decoded into the storage here. Moving keeps the storage's buffers
// and so the views; a copy would not.
struct DecodedBytes {
  DecodedBytes() = default;
  DecodedBytes(DecodedBytes&&) = default;
  DecodedBytes(const DecodedBytes&) = delete;

  // Indexed 0 for values, 1 for targets, 2 for validation values and 3 for validation targets, as
  // decode_byte_inputs fills them.
  std::vector<float> storage[4];
  std::span<const float> values;
  std::span<const float> targets;
  std::optional<std::span<const float>> validation_values;
  std::optional<std::span<const float>> validation_targets;
};

// One byte input as f32 values. The refusal of a length that is no multiple
// of 4 keeps the one text for every input and says which `argument` it is;
// half or a quarter of the bytes that `expected_values` call for is seldom a
// multiple of 4, and such a refusal also says which widths give it.
std::span<const float> decode_byte_input(std::span<const std::uint8_t> bytes, const char* argument,
                                         std::optional<unsigned __int128> expected_values, std::vector<float>& storage) {
  try {
    return f32_values_of(bytes, storage);
  } catch (const EngineError& error) {
    std::string message = error.message();
    // values_bytes keeps the plain message, which already names it; every other input gets its
    // argument name added.
    if (std::string_view(argument) != "values_bytes") message = naming_argument(std::move(message), argument);
    // The hint compares the byte length with the expected bytes, four per value; for example, 100
    // rows of 3 features expect 1200 bytes.
    if (expected_values) message += float32_input_hint(bytes.size(), *expected_values * 4);
    // Rethrown with the original error kind and the extended message.
    throw EngineError(error.kind(), message);
  }
}

DecodedBytes decode_byte_inputs(const TrainingArguments& t) {
  DecodedBytes out;
  // Widened to 128 bits so that rows times feature_count cannot overflow before the hint uses it.
  const unsigned __int128 rows = t.row_count;
  std::optional<unsigned __int128> validation_rows;
  if (t.validation_row_count) validation_rows = *t.validation_row_count;
  out.values = decode_byte_input(t.values_bytes, "values_bytes", rows * t.feature_count, out.storage[0]);
  out.targets = decode_byte_input(t.targets_bytes, "targets_bytes", rows, out.storage[1]);
  if (t.validation_values_bytes) {
    std::optional<unsigned __int128> cells;
    // Without validation_row_count there is no expected size, so no hint is added.
    if (validation_rows) cells = *validation_rows * t.feature_count;
    out.validation_values =
        decode_byte_input(*t.validation_values_bytes, "validation_values_bytes", cells, out.storage[2]);
  }
  if (t.validation_targets_bytes) {
    out.validation_targets =
        decode_byte_input(*t.validation_targets_bytes, "validation_targets_bytes", validation_rows, out.storage[3]);
  }
  return out;
}

// The row form's training and validation rows, flattened.
struct FlatTrainingRows {
  FlatRows training;
  std::optional<FlatRows> validation;
};

// The refusals of validation_rows are those of rows: they name the argument.
FlatRows flatten_validation_rows(std::span<const std::vector<float>> rows) {
  try {
    return flatten_rows(rows);
  } catch (const EngineError& error) {
    throw EngineError(error.kind(), naming_argument(error.message(), "validation_rows"));
  }
}

FlatTrainingRows flatten_training_rows(const TrainingArguments& t) {
  FlatTrainingRows out;
  // The training rows are flattened first, so their refusals come before any refusal of
  // validation_rows.
  out.training = flatten_rows(t.rows);
  if (t.validation_rows) {
    out.validation = flatten_validation_rows(*t.validation_rows);
    // For example, training rows of 4 values with validation rows of 3 values are refused.
    if (out.validation->feature_count != out.training.feature_count) {
      throw EngineError::invalid_config("validation feature_count must match training feature_count");
    }
  }
  return out;
}

// The training and validation data of a summary form, as the form gives them.
void set_data_inputs(TrainingDriverInputs& in, TrainingForm form, const TrainingArguments& t,
                     const FlatTrainingRows& rows, const DecodedBytes& bytes) {
  // The RowsWithSummary case returns inside its branch with the counts of the flattened rows; the
  // dense and byte forms break out and take their counts from the arguments.
  switch (form) {
    case TrainingForm::RowsWithSummary:
      in.values = rows.training.values;
      in.row_count = rows.training.row_count;
      in.feature_count = rows.training.feature_count;
      in.targets = t.targets;
      if (rows.validation) {
        in.validation_values = std::span<const float>(rows.validation->values);
        in.validation_row_count = rows.validation->row_count;
      }
      in.validation_targets = optional_span(t.validation_targets);
      return;
    case TrainingForm::DenseWithSummary:
      in.values = t.values;
      in.targets = t.targets;
      in.validation_values = optional_span(t.validation_values);
      in.validation_targets = optional_span(t.validation_targets);
      break;
    // Covers BytesWithSummary; the short forms do not call this.
    default:
      in.values = bytes.values;
      in.targets = bytes.targets;
      in.validation_values = bytes.validation_values;
      in.validation_targets = bytes.validation_targets;
      break;
  }
  in.row_count = static_cast<std::size_t>(t.row_count);
  in.feature_count = static_cast<std::size_t>(t.feature_count);
  if (t.validation_row_count) in.validation_row_count = static_cast<std::size_t>(*t.validation_row_count);
}

// What the summary forms pass beside the data and the common inputs.
void move_summary_inputs(TrainingDriverInputs& in, TrainingArguments& t, ResolvedCategoricalSpecs& categorical) {
  in.sample_weights = std::move(t.sample_weights);
  in.group_id = std::move(t.group_id);
  in.validation_sample_weights = std::move(t.validation_sample_weights);
  in.validation_group_id = std::move(t.validation_group_id);
  in.validation_time_index = std::move(t.validation_time_index);
  in.categorical_specs = std::move(categorical.specs);
  in.validation_categorical_values = std::move(categorical.validation_values);
  // A view of the argument's bytes, which stay in t for the whole call.
  if (t.init_artifact_bytes) in.init_artifact_bytes = std::span<const std::uint8_t>(*t.init_artifact_bytes);
  if (t.num_classes) in.num_classes = static_cast<std::size_t>(*t.num_classes);
  in.custom_objective = std::move(t.custom_objective);
  in.custom_metric = std::move(t.custom_metric);
  in.max_cat_threshold = static_cast<std::size_t>(t.max_cat_threshold);
}

}  // namespace

std::vector<std::uint8_t> train_short_form(TrainingArguments& t, TrainingForm form) {
  // This form parses the model settings before the rounds and policy, the reverse of the summary
  // forms' order.
  ParsedSettings s;
  parse_model_settings(t, s);
  s.rounds = checked_rounds(t.rounds);
  s.training_policy = parse_training_policy(t.training_policy);
  s.binning_strategy = parse_continuous_binning_strategy(t.continuous_binning_strategy);
  // Written before common_inputs moves params out.
  t.params.boosting_mode = boosting_mode_of(t);

  const bool row_form = form == TrainingForm::Rows;
  // The row form counts the rows it was given; this count goes to the categorical spec resolution.
  const std::uint64_t row_count = row_form ? t.rows.size() : t.row_count;
  std::optional<CategoricalTargetEncodingSpec> spec =
      resolve_categorical_spec(t.categorical_feature_index, std::move(t.categorical_feature_values),
                               t.categorical_smoothing, t.categorical_min_samples_leaf, t.categorical_time_aware, row_count);
  FlatRows flat;
  // flat owns the flattened values that in.values is set from, and it lives until training
  // returns.
  if (row_form) flat = flatten_rows(t.rows);

  TrainingDriverInputs in = common_inputs(t, s);
  if (row_form) {
    in.values = flat.values;
    in.row_count = flat.row_count;
    in.feature_count = flat.feature_count;
  } else {
    in.values = t.values;
    in.row_count = static_cast<std::size_t>(t.row_count);
    in.feature_count = static_cast<std::size_t>(t.feature_count);
  }
  in.targets = t.targets;
  // The short forms pass at most one categorical column.
  if (spec) in.categorical_specs.push_back(std::move(*spec));
  DriverErrorHints hints = length_error_hints(in, data_argument_names(form, false));
  add_missing_parameter_hint(hints, in.objective, form);
  NativeTrainingResult result = hints.train(std::move(in));
  // Only the artifact bytes are returned; the rest of the result is dropped.
  return std::move(result.artifact_bytes);
}

NativeTrainingResult train_summary_form(TrainingArguments& t, TrainingForm form) {
  // Decoded first, so a byte-length refusal comes before any setting is checked; the other forms
  // get empty storage.
  const DecodedBytes bytes = form == TrainingForm::BytesWithSummary ? decode_byte_inputs(t) : DecodedBytes{};
  ParsedSettings s;
  s.rounds = checked_rounds(t.rounds);
  s.training_policy = parse_training_policy(t.training_policy);
  s.binning_strategy = parse_continuous_binning_strategy(t.continuous_binning_strategy);
  // Only the summary forms parse tree_growth; the short forms keep the record's value.
  t.params.tree_growth = parse_tree_growth(t.tree_growth);
  parse_model_settings(t, s);
  t.params.boosting_mode = boosting_mode_of(t);

  const bool row_form = form == TrainingForm::RowsWithSummary;
  const std::uint64_t row_count = row_form ? t.rows.size() : t.row_count;
  // The names depend on whether the list-valued categorical arguments were given.
  const DataArgumentNames names =
      data_argument_names(form, t.categorical_feature_indices || t.categorical_feature_values_list);
  ResolvedCategoricalSpecs categorical = resolve_categorical_specs_from_params(
      t.categorical_feature_index, std::move(t.categorical_feature_values), std::move(t.categorical_feature_indices),
      std::move(t.categorical_feature_values_list), t.categorical_smoothing,
      std::move(t.validation_categorical_feature_values), std::move(t.validation_categorical_feature_values_list),
      t.categorical_min_samples_leaf, t.categorical_time_aware, row_count);
  const FlatTrainingRows rows = row_form ? flatten_training_rows(t) : FlatTrainingRows{};

  TrainingDriverInputs in = common_inputs(t, s);
  set_data_inputs(in, form, t, rows, bytes);
  move_summary_inputs(in, t, categorical);
  // bytes, rows and categorical live to the end of this call, so they cover the training that
  // reads them.
  return length_error_hints(in, names).train(std::move(in));
}

}  // namespace quorlane
