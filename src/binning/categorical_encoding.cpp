/*
 * Target-encodes categorical columns of prepared training and validation matrices and rebins them.
 * open_canvas copies the raw values and bins into a mutable canvas, each spec's encoded column and
 * bins are written into its feature slot, and close_canvas rebuilds both matrices through their
 * factories and moves the dataset's other fields and metadata across. Training bins are the ranks
 * of a column's distinct encoded values. Validation refits each training encoder and bins its own
 * values against the training column's distinct values. The canvas's max_bin only ever grows.
 */
#include "binning/categorical_encoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "categorical/target_encoder.h"
#include "model/error.h"

namespace quorlane {
namespace {

// Unsigned keys whose order is the IEEE total order (-0.0 below +0.0).
inline std::uint32_t total_order_key(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // Negative values have all bits flipped so that larger magnitudes sort lower; non-negative
  // values get the sign bit set so they sort above every negative. Example: -0.0 (0x80000000) maps
  // to 0x7FFFFFFF and +0.0 (0) maps to 0x80000000.
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

void check_finite(std::span<const float> encoded) {
  // Both the empty check and the index of the first NaN or infinity surface as contract
  // violations.
  if (encoded.empty()) throw EngineError::contract_violation("encoded values cannot be empty");
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (!std::isfinite(encoded[i])) {
      throw EngineError::contract_violation("encoded value at index " + std::to_string(i) + " must be finite");
    }
  }
}

// The distinct values of a finite column as ascending total-order keys.
std::vector<std::uint32_t> distinct_keys(std::span<const float> encoded, std::size_t max_cardinality) {
  check_finite(encoded);
  std::vector<std::uint32_t> keys(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) keys[i] = total_order_key(encoded[i]);
  // Sorting and then removing adjacent repeats leaves each distinct key once, in ascending order.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // The limit counts distinct values only, so repeated values never count against it.
  if (keys.size() > max_cardinality) {
    throw EngineError::contract_violation("encoded cardinality " + std::to_string(keys.size()) +
                                          " exceeds supported max " + std::to_string(max_cardinality));
  }
  return keys;
}

// The working copy of prepared matrices: raw values and row-major bins in the
// incoming width.
struct EncodingCanvas {
  std::size_t row_count = 0;
  std::size_t feature_count = 0;
  std::vector<float> raw;
  std::vector<std::uint8_t> bins_u8;
  std::vector<std::uint16_t> bins_u16;
  bool wide = false;
  std::uint16_t missing_bin = 0;
  std::uint16_t max_bin = 0;

  // Reads row_count entries from both spans. The 8-bit ranks are widened when the canvas stores
  // 16-bit bins.
  void write(std::size_t feature, std::span<const float> encoded, std::span<const std::uint8_t> bins) {
    for (std::size_t r = 0; r < row_count; ++r) {
      // Raw values and bins share the row-major index r * feature_count + feature.
      const std::size_t at = r * feature_count + feature;
      raw[at] = encoded[r];
      if (wide) {
        bins_u16[at] = bins[r];
      } else {
        bins_u8[at] = bins[r];
      }
    }
  }
};

EncodingCanvas open_canvas(const PreparedTrainingMatrices& prepared) {
  const DatasetMatrix& matrix = prepared.dataset.matrix;
  const BinnedMatrix& binned = prepared.binned;
  EncodingCanvas canvas;
  canvas.row_count = matrix.row_count;
  canvas.feature_count = matrix.feature_count;
  const std::size_t cells = canvas.row_count * canvas.feature_count;
  // Refuses a binned matrix whose dimensions or cell count differ from the dataset's, since write
  // indexes both with the same offsets.
  if (binned.row_count != canvas.row_count || binned.feature_count != canvas.feature_count ||
      binned.row_major.size() != cells) {
    throw EngineError::contract_violation("binned matrix shape does not match the dataset matrix");
  }
  // Keeps the incoming storage width, so the rebuilt matrix uses the same layout.
  canvas.wide = binned.row_major.is_u16();
  canvas.missing_bin = binned.missing_bin;
  canvas.max_bin = binned.max_bin;
  if (canvas.wide) {
    canvas.bins_u16 = binned.row_major.u16;
  } else {
    canvas.bins_u8 = binned.row_major.u8;
  }
  // A values array of any other length than the cell count is treated as shape-only.
  if (matrix.values.size() == cells) {
    canvas.raw = matrix.values;
  } else {
    // A shape-only matrix: its raw values would be the bin numbers.
    canvas.raw.resize(cells);
    for (std::size_t i = 0; i < cells; ++i) canvas.raw[i] = static_cast<float>(binned.row_major[i]);
  }
  return canvas;
}

PreparedTrainingMatrices close_canvas(EncodingCanvas canvas, PreparedTrainingMatrices prepared) {
  PreparedTrainingMatrices rebuilt;
  try {
    // Building through the factories reruns their shape checks on the edited data.
    rebuilt.dataset.matrix = DatasetMatrix::create(canvas.row_count, canvas.feature_count, std::move(canvas.raw));
    if (canvas.wide) {
      rebuilt.binned = BinnedMatrix::new_u16(canvas.row_count, canvas.feature_count, canvas.max_bin,
                                             canvas.missing_bin, std::move(canvas.bins_u16));
    } else {
      // The 8-bit matrix is built without an explicit missing bin.
      rebuilt.binned =
          BinnedMatrix::create(canvas.row_count, canvas.feature_count, canvas.max_bin, std::move(canvas.bins_u8));
    }
  } catch (const CoreError& e) {
    // Factory failures are rethrown as EngineError so callers see one error type.
    throw EngineError(e);
  }
  // The untouched dataset fields and the continuous-binning metadata are moved over from the
  // matrices that were passed in.
  rebuilt.dataset.targets = std::move(prepared.dataset.targets);
  rebuilt.dataset.sample_weights = std::move(prepared.dataset.sample_weights);
  rebuilt.dataset.time_index = std::move(prepared.dataset.time_index);
  rebuilt.dataset.group_id = std::move(prepared.dataset.group_id);
  rebuilt.dataset.factor_exposures = std::move(prepared.dataset.factor_exposures);
  rebuilt.continuous_binning_metadata = std::move(prepared.continuous_binning_metadata);
  return rebuilt;
}

void check_spec_shape(const CategoricalTargetEncodingSpec& spec, const EncodingCanvas& canvas) {
  // The feature index must name an existing column, and the spec must hold one value per row.
  if (spec.feature_index >= canvas.feature_count) {
    throw EngineError::contract_violation("categorical feature index " + std::to_string(spec.feature_index) +
                                          " is out of bounds for feature_count " +
                                          std::to_string(canvas.feature_count));
  }
  if (spec.values.size() != canvas.row_count) {
    throw EngineError::contract_violation(categorical_values_length_mismatch(spec.values.size(), canvas.row_count));
  }
}

std::pair<TargetEncoderState, std::vector<float>> encode_training_column(
    const CategoricalTargetEncodingSpec& spec, std::span<const float> targets,
    std::optional<std::span<const std::int64_t>> time_index) {
  try {
    return fit_transform_target_encoder(spec.encoder_config(), spec.values, targets, time_index);
  } catch (const CategoricalError& e) {
    // Encoder failures are converted to contract violations that carry the encoder's own message.
    throw EngineError::contract_violation(e.display());
  }
}

}  // namespace

std::string categorical_values_length_mismatch(std::size_t length, std::size_t row_count) {
  return "categorical values length " + std::to_string(length) + " does not match row_count " +
         std::to_string(row_count);
}

std::size_t max_encoded_cardinality(std::uint16_t missing_bin) noexcept {
  // Example: a missing bin of 255 allows 255 distinct values (ranks 0..254, below the missing
  // bin); a wide missing bin of 1000 still allows only 256, so that ranks fit in 8 bits.
  return std::min<std::size_t>(256, missing_bin);
}

EncodedColumnBins encode_bins_from_encoded_values(std::span<const float> encoded, std::size_t max_cardinality) {
  const std::vector<std::uint32_t> keys = distinct_keys(encoded, max_cardinality);
  EncodedColumnBins column;
  column.bins.resize(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // lower_bound lands exactly on the value's key, because every key came from this column.
    // Example: [0.3, 0.1, 0.3] gives bins [1, 0, 1] and max_bin 1.
    const auto it = std::lower_bound(keys.begin(), keys.end(), total_order_key(encoded[i]));
    column.bins[i] = static_cast<std::uint8_t>(it - keys.begin());
  }
  // keys is never empty here, since distinct_keys refuses an empty column.
  column.max_bin = static_cast<std::uint16_t>(keys.size() - 1);
  return column;
}

std::pair<PreparedTrainingMatrices, CategoricalStatePayloadV1> apply_categorical_encoding_to_training_matrices_multi(
    PreparedTrainingMatrices prepared, std::span<const CategoricalTargetEncodingSpec> specs) {
  CategoricalStatePayloadV1 payload;
  // With no specs, the matrices come back untouched with an empty payload.
  if (specs.empty()) return {std::move(prepared), std::move(payload)};
  EncodingCanvas canvas = open_canvas(prepared);
  const std::size_t max_cardinality = max_encoded_cardinality(canvas.missing_bin);
  std::optional<std::span<const std::int64_t>> time_index;
  // The time index is only borrowed, which works because prepared is not moved until close_canvas
  // runs after the loop.
  if (prepared.dataset.time_index) time_index = std::span<const std::int64_t>(*prepared.dataset.time_index);
  for (const auto& spec : specs) {
    check_spec_shape(spec, canvas);
    const auto [state, encoded] = encode_training_column(spec, prepared.dataset.targets, time_index);
    const EncodedColumnBins column = encode_bins_from_encoded_values(encoded, max_cardinality);
    // max_bin can only rise, so a column with fewer distinct values never shrinks the range.
    canvas.max_bin = std::max(canvas.max_bin, column.max_bin);
    canvas.write(spec.feature_index, encoded, column.bins);
    payload.categorical_feature_indices.push_back(static_cast<std::uint32_t>(spec.feature_index));
    // The payload is marked time-aware when any spec is.
    payload.time_aware = payload.time_aware || spec.time_aware;
  }
  return {close_canvas(std::move(canvas), std::move(prepared)), std::move(payload)};
}

PreparedTrainingMatrices apply_categorical_encoding_to_validation_matrices_multi(
    PreparedTrainingMatrices validation, std::span<const CategoricalTargetEncodingSpec> training_specs,
    std::span<const CategoricalTargetEncodingSpec> validation_specs, std::span<const float> training_targets,
    std::optional<std::span<const std::int64_t>> training_time_index) {
  // With no training specs, validation is returned unchanged without reading validation_specs.
  if (training_specs.empty()) return validation;
  // Training and validation specs pair by position, so both lists must have the same count.
  if (training_specs.size() != validation_specs.size()) {
    throw EngineError::contract_violation("training specs count " + std::to_string(training_specs.size()) +
                                          " does not match validation specs count " +
                                          std::to_string(validation_specs.size()));
  }
  EncodingCanvas canvas = open_canvas(validation);
  const std::size_t max_cardinality = max_encoded_cardinality(canvas.missing_bin);
  for (std::size_t i = 0; i < training_specs.size(); ++i) {
    const auto& train_spec = training_specs[i];
    const auto& valid_spec = validation_specs[i];
    check_spec_shape(valid_spec, canvas);
    // Each training encoder is refitted here; only its fitted state is used to transform the
    // validation strings.
    const auto [state, training_column] = encode_training_column(train_spec, training_targets, training_time_index);
    std::vector<float> encoded;
    try {
      encoded = transform_target_encoder(state, valid_spec.values);
    } catch (const CategoricalError& e) {
      throw EngineError::contract_violation(e.display());
    }
    // The training column's distinct values are the scale; the validation
    // column passes the same emptiness and finiteness checks.
    const std::vector<std::uint32_t> scale = distinct_keys(training_column, max_cardinality);
    check_finite(encoded);
    std::vector<std::uint8_t> bins(encoded.size());
    for (std::size_t r = 0; r < encoded.size(); ++r) {
      const auto above = std::upper_bound(scale.begin(), scale.end(), total_order_key(encoded[r]));
      // upper_bound minus one gives the largest training key <= the value. Example: on training
      // values {0.1, 0.3}, 0.2 maps to bin 0, 0.5 to bin 1, and 0.05 to bin 0.
      bins[r] = static_cast<std::uint8_t>(above == scale.begin() ? 0 : (above - scale.begin()) - 1);
      canvas.max_bin = std::max<std::uint16_t>(canvas.max_bin, bins[r]);
    }
    canvas.write(valid_spec.feature_index, encoded, bins);
  }
  return close_canvas(std::move(canvas), std::move(validation));
}

}  // namespace quorlane
