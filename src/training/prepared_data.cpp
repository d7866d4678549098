/*
 * Builds the matrices a training call runs on, in a fixed order: bin the training rows, optionally
 * residualise the targets, encode the categorical columns natively and by target encoding, then
 * bin and encode the validation rows. The validation side reuses the training side's bin metadata,
 * category mappings, targets and time index. The training targets and time index are copied after
 * neutralisation and before out.training is moved into the target encoder. The validation encoders
 * fit on those copies. The histogram layout is attached last, once no step can change the training
 * columns.
 */
#include "training/prepared_data.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "binning/categorical_encoding.h"
#include "core/error.h"
#include "core/histogram_layout.h"
#include "model/error.h"
#include "training/native_categories.h"
#include "training/pre_target_neutralization.h"

namespace quorlane {
namespace {

// Marked noreturn so callers can use it in place of a throw with no return after it.
[[noreturn]] void contract_violation(std::string message) { throw EngineError::contract_violation(std::move(message)); }

// A DatasetMatrix of a copy of the values; its CoreError becomes EngineError::Core.
DatasetMatrix raw_matrix(std::span<const float> values, std::size_t row_count, std::size_t feature_count) {
  try {
    // The span does not own its values, so they are copied into a vector the matrix can keep.
    return DatasetMatrix::create(row_count, feature_count, std::vector<float>(values.begin(), values.end()));
  } catch (const CoreError& error) {
    // Rethrown as an EngineError so callers see one error type.
    throw EngineError(error);
  }
}

// Raw values are kept for the target encoder, which reads its columns back.
bool keeps_raw_values(const TrainingDriverInputs& in) { return !in.categorical_specs.empty(); }

PreparedTrainingMatrices bin_training_rows(TrainingDriverInputs& in) {
  PreparedTrainingMatrices training = prepare_training_matrices_from_dense_values(
      in.values, in.row_count, in.feature_count, in.targets, std::move(in.time_index), std::move(in.sample_weights),
      std::move(in.group_id), in.continuous_binning_strategy, in.continuous_binning_max_bins, keeps_raw_values(in));
  // The exposures move onto the dataset, leaving in.factor_exposures moved-from; the pre-target
  // step reads them from here.
  training.dataset.factor_exposures = std::move(in.factor_exposures);
  // Only linear leaves replace dataset.matrix with the raw values; other leaf models keep what the
  // binning returned.
  if (in.params.leaf_model == LeafModel::Linear) {
    training.dataset.matrix = raw_matrix(in.values, in.row_count, in.feature_count);
  }
  return training;
}

// Pre-target neutralisation trains on the residuals of the targets, with
// neutralisation off for the fit itself.
void neutralize_targets_before_training(TrainingDriverInputs& in, PreparedTrainingMatrices& training) {
  // Returns early without a config or for another kind, so the bridge checks only run for
  // pre-target requests.
  if (!in.params.neutralization_config || in.params.neutralization_config->kind != NeutralizationKind::PreTarget) {
    return;
  }
  validate_bridge_pre_target_neutralization_support(in.params, in.objective, in.custom_objective != nullptr,
                                                    in.validation_targets.has_value());
  apply_bridge_pre_target_neutralization(training, *in.params.neutralization_config);
  // Skipped if the apply step throws, so in.params then keeps its config.
  in.params.neutralization_config.reset();
}

// The validation columns to target-encode: for each target-encoded column,
// the validation strings of the same feature's entry in `all_specs`, with the
// target-encoded column's settings. `validation_values[k]` belongs to
// `all_specs[k]` (the caller has checked the counts agree).
std::vector<CategoricalTargetEncodingSpec> validation_target_encoding_specs(
    std::span<const CategoricalTargetEncodingSpec> encoded_specs,
    std::span<const CategoricalTargetEncodingSpec> all_specs,
    std::span<const std::vector<std::string>> validation_values) {
  std::vector<CategoricalTargetEncodingSpec> out;
  out.reserve(encoded_specs.size());
  for (const CategoricalTargetEncodingSpec& encoded : encoded_specs) {
    // A linear search for the first spec with the same feature index. For example, encoded feature
    // 5 with all_specs features [2, 5, 7] gives position 1, so validation_values[1] is used.
    std::size_t position = 0;
    while (position < all_specs.size() && all_specs[position].feature_index != encoded.feature_index) ++position;
    // The second bound keeps the index in range even if the counts differ; the failure is a
    // std::logic_error, not an EngineError.
    if (position >= all_specs.size() || position >= validation_values.size()) {
      throw std::logic_error("target encoding spec must correspond to an original spec");
    }
    CategoricalTargetEncodingSpec spec;
    spec.feature_index = encoded.feature_index;
    // The strings are copied, because the entry stays in in.validation_categorical_values.
    spec.values = validation_values[position];
    spec.smoothing = encoded.smoothing;
    spec.min_samples_leaf = encoded.min_samples_leaf;
    spec.time_aware = encoded.time_aware;
    out.push_back(std::move(spec));
  }
  return out;
}

// What the validation set's categorical columns need of the training side.
struct TrainingCategories {
  // All four members are references, so a TrainingCategories must not outlive the objects it was
  // built from.
  const NativeCategoryMappings& mappings;
  const std::vector<CategoricalTargetEncodingSpec>& target_encoded_specs;
  const std::vector<float>& targets;  // the training targets after neutralisation
  const std::optional<std::vector<std::int64_t>>& time_index;
};

void encode_validation_categories(const TrainingDriverInputs& in, const TrainingCategories& training,
                                  std::size_t validation_rows, PreparedTrainingMatrices& validation) {
  if (in.categorical_specs.empty()) return;
  // Each categorical spec needs its own validation list; for example, 2 specs with 3 lists are
  // refused.
  if (in.validation_categorical_values.size() != in.categorical_specs.size()) {
    contract_violation("validation categorical values list length " +
                       std::to_string(in.validation_categorical_values.size()) +
                       " does not match categorical specs count " + std::to_string(in.categorical_specs.size()));
  }
  // Binned with the training mappings, so a category maps the same way in both sets.
  bin_native_validation_categories(in.categorical_specs, in.validation_categorical_values, training.mappings,
                                   validation_rows, validation.binned);
  // Without target-encoded columns, the native binning is all the validation set needs.
  if (training.target_encoded_specs.empty()) return;
  const std::vector<CategoricalTargetEncodingSpec> validation_specs = validation_target_encoding_specs(
      training.target_encoded_specs, in.categorical_specs, in.validation_categorical_values);
  std::optional<std::span<const std::int64_t>> time_view;
  // Passed as a view only when the training data had a time index.
  if (training.time_index) time_view = std::span<const std::int64_t>(*training.time_index);
  // validation is moved into the encoder and replaced by its result.
  validation = apply_categorical_encoding_to_validation_matrices_multi(
      std::move(validation), training.target_encoded_specs, validation_specs, training.targets, time_view);
}

// The validation set, binned with the training binning; absent without
// validation inputs.
std::optional<PreparedTrainingMatrices> prepare_validation(TrainingDriverInputs& in,
                                                           const ContinuousBinningMetadataInternal& metadata,
                                                           const TrainingCategories& training) {
  // Counts the validation inputs present: 0 means no validation set, 3 means a full one, and 1 or
  // 2 is refused.
  const int given = static_cast<int>(in.validation_values.has_value()) +
                    static_cast<int>(in.validation_targets.has_value()) +
                    static_cast<int>(in.validation_row_count.has_value());
  if (given == 0) return std::nullopt;
  if (given != 3) contract_violation("validation rows, targets, and row_count must be provided together");
  if (in.feature_count == 0) contract_violation("validation feature_count must be greater than 0");
  const std::size_t rows = *in.validation_row_count;
  // Bins with the training metadata rather than fitting new bins.
  PreparedTrainingMatrices validation = prepare_validation_matrices_from_dense_values(
      *in.validation_values, rows, in.feature_count, *in.validation_targets, std::move(in.validation_time_index),
      std::move(in.validation_sample_weights), std::move(in.validation_group_id), in.continuous_binning_strategy,
      metadata, keeps_raw_values(in), in.continuous_binning_max_bins);
  // Linear leaves see the raw validation values too, so that validation
  // losses and early stopping score the same leaves as training.
  if (in.params.leaf_model == LeafModel::Linear) {
    validation.dataset.matrix = raw_matrix(*in.validation_values, rows, in.feature_count);
  }
  // Runs last, since it may replace validation as a whole.
  encode_validation_categories(in, training, rows, validation);
  return validation;
}

}  // namespace

PreparedData prepare_data(TrainingDriverInputs& in) {
  PreparedData out;
  out.training = bin_training_rows(in);
  // Runs before the copies below, so the validation encoders fit on the residuals when the
  // pre-target step ran.
  neutralize_targets_before_training(in, out.training);
  // The validation target encoding fits its encoders on these.
  const std::vector<float> training_targets = out.training.dataset.targets;
  const std::optional<std::vector<std::int64_t>> training_time_index = out.training.dataset.time_index;

  // Reads out.training.binned and returns the native features, their mappings and the specs of the
  // columns to target-encode.
  NativeCategoryEncoding native =
      encode_native_categories(in.categorical_specs, in.max_cat_threshold, in.feature_count, out.training.binned);
  out.categorical_features = std::move(native.features);
  out.native_cat_mappings = std::move(native.mappings);
  // Target encoding runs only when some column needs it; it consumes the training matrices and
  // returns them with its state.
  if (!native.target_encoded_specs.empty()) {
    auto [encoded, state] =
        apply_categorical_encoding_to_training_matrices_multi(std::move(out.training), native.target_encoded_specs);
    out.training = std::move(encoded);
    out.categorical_state = std::move(state);
  }
  // Built from out.native_cat_mappings, because native.mappings was moved from above.
  const TrainingCategories training{out.native_cat_mappings, native.target_encoded_specs, training_targets,
                                    training_time_index};
  // Takes the metadata from out.training after target encoding, since out.training may have been
  // replaced above.
  out.validation = prepare_validation(in, out.training.continuous_binning_metadata, training);
  // The training columns are final: their histograms keep the bins they hold.
  attach_histogram_layout(out.training.binned);
  return out;
}

}  // namespace quorlane
