/*
 * Builds the dataset and binned matrix used for training or validation from a row-major f32
 * matrix. Training checks max_bins, shape and target length, then scans every value in parallel.
 * Any infinity throws. If every value looks like a bin number below the missing bin, the input is
 * only rounded. Otherwise continuous-binning metadata is derived and the values are quantized with
 * it. Validation reuses the training metadata and max_bins instead of deriving its own, and rounds
 * whenever training was not continuous. assemble packs the bins into a 1-byte or 2-byte
 * BinnedMatrix and optionally keeps the bin numbers as raw floats.
 */
#include "binning/training_matrices.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "binning/binning_metadata.h"
#include "binning/dense_quantizer.h"
#include "core/loop_interrupt.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

// Rethrows a shape CoreError as EngineError, so callers of this file see a single error type.
DenseMatrixView checked_view(std::span<const float> values, std::uint64_t row_count, std::uint64_t feature_count) {
  try {
    return DenseMatrixView::create(row_count, feature_count, values);
  } catch (const CoreError& e) {
    throw EngineError(e);
  }
}

void check_max_bins(std::uint64_t max_bins) {
  if (max_bins < kMinContinuousBins || max_bins > kMaxContinuousBins) {
    throw EngineError::invalid_config("continuous_binning_max_bins must be in [" + std::to_string(kMinContinuousBins) +
                                      ", " + std::to_string(kMaxContinuousBins) + "]");
  }
}

// Clearing the sign bit and comparing with the all-ones exponent and zero mantissa matches +inf
// and -inf. It does not match NaN, whose mantissa is non-zero.
inline bool is_infinite(float v) noexcept { return (std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) == 0x7F800000u; }

// A value reads as a bin number when it is >= 0 and within 1e-6 of an integer
// below the missing bin: a value on the missing bin would train as missing
// while prediction reads it as a number, so it makes the input continuous.
inline bool looks_prebinned(float v, float missing_bin) noexcept {
  // Take missing_bin 10. Then 3.0000005 reads as bin 3 and 9.0 as bin 9. 10.0 and 2.5 do not. A
  // NaN fails v >= 0, so any NaN makes the input continuous. -0.0 passes.
  const float rounded = std::round(v);
  return v >= 0.0f && std::fabs(v - rounded) <= 1e-6f && rounded < missing_bin;
}

struct ValueScan {
  bool prebinned = true;
};

// One pass over all values: the first infinite value in row-major order
// fails, and (with detect_prebinned) the input stays pre-binned while every
// value looks like a bin of a layout whose missing bin is `missing_bin`.
// Chunks run on the pool; the lowest failing position wins, so the error is
// the one a sequential walk would report. The calling thread looks for an
// interrupt before each chunk it takes.
ValueScan scan_values(const DenseMatrixView& view, bool detect_prebinned, std::uint16_t missing_bin) {
  const std::size_t cells = view.values.size();
  const std::size_t threads = region_threads();
  // Chunks of 2^20 cells each. For example, 2.5 million cells make 3 chunks, and the last one is
  // partial.
  constexpr std::size_t kChunkCells = std::size_t{1} << 20;
  const std::size_t chunk_count = (cells + kChunkCells - 1) / kChunkCells;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // One slot per chunk, so each task writes only its own entry and needs no lock.
  std::vector<std::size_t> first_infinite(chunk_count, kNone);
  std::vector<char> prebinned(chunk_count, detect_prebinned ? 1 : 0);
  LoopInterrupt interrupt;
  parallel_for(chunk_count, threads, [&](std::size_t chunk) {
    if (interrupt.stopped()) return;
    const std::size_t begin = chunk * kChunkCells;
    const std::size_t end = std::min(cells, begin + kChunkCells);
    const float* v = view.values.data();
    const float limit = static_cast<float>(missing_bin);
    std::size_t i = begin;
    // The detection loop stops the chunk at an infinity. At the first value that is not bin-like
    // it gives up detection and falls through. The counting loop below then resumes from that same
    // index.
    if (detect_prebinned) {
      for (; i < end; ++i) {
        if (is_infinite(v[i])) {
          first_infinite[chunk] = i;
          return;
        }
        if (!looks_prebinned(v[i], limit)) {
          prebinned[chunk] = 0;
          break;
        }
      }
    }
    // A branch-free count over the rest (it vectorizes); positions are looked
    // up only when the chunk holds an infinity.
    std::uint32_t hits = 0;
    for (std::size_t j = i; j < end; ++j) hits += is_infinite(v[j]) ? 1u : 0u;
    if (hits == 0) return;
    for (std::size_t j = i; j < end; ++j) {
      if (is_infinite(v[j])) {
        first_infinite[chunk] = j;
        return;
      }
    }
  });
  // Chunks are walked in order and each holds its own lowest index, so the first hit is the global
  // lowest. With 3 features, index 7 reports row 2 feature 1.
  for (const std::size_t index : first_infinite) {
    if (index != kNone) {
      throw EngineError::contract_violation("row " + std::to_string(index / view.feature_count) + " feature " +
                                            std::to_string(index % view.feature_count) + " must not be infinite");
    }
  }
  ValueScan scan;
  // The input is pre-binned only if no chunk cleared its flag.
  scan.prebinned = detect_prebinned && std::all_of(prebinned.begin(), prebinned.end(), [](char p) { return p != 0; });
  return scan;
}

// Bins of pre-binned input (training) or of validation rows of a pre-binned
// training set: round half away from zero, refuse what the width cannot
// hold, NaN on the missing bin (validation only; training input has none
// and stays below the missing bin). Sequential, with an interrupt check
// before each block of values.
template <typename Bin>
QuantizedBins<Bin> round_prebinned(std::span<const float> values, bool keep_raw_values, std::uint16_t missing_bin,
                                   const char* message_prefix) {
  // kLimit is 255 for 1-byte bins and 65535 for 2-byte bins.
  constexpr std::uint32_t kLimit = std::numeric_limits<Bin>::max();
  QuantizedBins<Bin> result;
  result.bins.resize(values.size());
  if (keep_raw_values) result.raw.resize(values.size());
  std::uint16_t max_bin = 0;
  const std::size_t block = rows_per_interrupt_check(1);
  for (std::size_t begin = 0; begin < values.size(); begin += block) {
    // The interrupt is checked once per block, not once per value.
    throw_if_interrupted();
    const std::size_t end = std::min(values.size(), begin + block);
    for (std::size_t i = begin; i < end; ++i) {
      const float v = values[i];
      std::uint16_t bin;
      if (std::isnan(v)) {
        bin = missing_bin;
      } else {
        const float rounded = std::round(v);
        // The limit is tested after rounding. For 1-byte bins, 255.4 becomes 255 and passes, while
        // 255.5 rounds to 256 and throws with its index.
        if (rounded > static_cast<float>(kLimit)) {
          throw EngineError::contract_violation(std::string(message_prefix) + std::to_string(i) +
                                                " exceeds max supported bin " + std::to_string(kLimit));
        }
        // Negative values clamp to bin 0. Training input cannot reach this branch except as -0.0,
        // because the scan requires v >= 0; validation input can.
        bin = static_cast<std::uint16_t>(rounded < 0.0f ? 0.0f : rounded);
      }
      result.bins[i] = static_cast<Bin>(bin);
      // The kept raw value is the bin number as a float, not the original input value.
      if (keep_raw_values) result.raw[i] = static_cast<float>(bin);
      // When validation holds NaN, the missing bin counts toward max_bin.
      max_bin = std::max(max_bin, bin);
    }
  }
  result.max_bin = max_bin;
  return result;
}

template <typename Bin>
PreparedTrainingMatrices assemble(QuantizedBins<Bin> quantized, std::size_t row_count, std::size_t feature_count,
                                  std::span<const float> targets, std::optional<std::vector<std::int64_t>> time_index,
                                  std::optional<std::vector<float>> sample_weights,
                                  std::optional<std::vector<std::uint32_t>> group_id, bool keep_raw_values,
                                  std::uint16_t missing_bin, ContinuousBinningMetadataInternal metadata) {
  PreparedTrainingMatrices prepared;
  try {
    // Without keep_raw_values, the matrix records only its shape.
    prepared.dataset.matrix = keep_raw_values ? DatasetMatrix::create(row_count, feature_count, std::move(quantized.raw))
                                              : DatasetMatrix::new_metadata_only(row_count, feature_count);
    prepared.dataset.targets.assign(targets.begin(), targets.end());
    prepared.dataset.sample_weights = std::move(sample_weights);
    prepared.dataset.time_index = std::move(time_index);
    prepared.dataset.group_id = std::move(group_id);
    // The floor of 1 gives an all-zero input max_bin 1.
    const std::uint16_t max_bin = std::max<std::uint16_t>(quantized.max_bin, 1);
    // Only the 2-byte layout receives missing_bin explicitly.
    if constexpr (sizeof(Bin) == 1) {
      prepared.binned = BinnedMatrix::create(row_count, feature_count, max_bin, std::move(quantized.bins));
    } else {
      prepared.binned = BinnedMatrix::new_u16(row_count, feature_count, max_bin, missing_bin, std::move(quantized.bins));
    }
  } catch (const CoreError& e) {
    throw EngineError(e);
  }
  prepared.continuous_binning_metadata = std::move(metadata);
  return prepared;
}

}  // namespace

// Shared by training and validation, so both report the mismatch in the same words.
std::string targets_length_mismatch(std::uint64_t row_count, std::size_t targets_length) {
  return "rows length " + std::to_string(row_count) + " does not match targets length " +
         std::to_string(targets_length);
}

PreparedTrainingMatrices prepare_training_matrices_from_dense_values(
    std::span<const float> values, std::uint64_t row_count, std::uint64_t feature_count,
    std::span<const float> targets, std::optional<std::vector<std::int64_t>> time_index,
    std::optional<std::vector<float>> sample_weights, std::optional<std::vector<std::uint32_t>> group_id,
    ContinuousBinningStrategy strategy, std::uint64_t max_bins, bool keep_raw_values) {
  // Errors are reported in this order: the max_bins config, then the shape, then the target
  // length.
  check_max_bins(max_bins);
  const DenseMatrixView view = checked_view(values, row_count, feature_count);
  if (targets.size() != row_count) {
    throw EngineError::contract_violation(targets_length_mismatch(row_count, targets.size()));
  }
  const bool wide = uses_wide_bins(max_bins);
  const std::uint16_t missing_bin = missing_bin_for(max_bins);
  // Detection is on: the same pass that refuses infinities decides whether the input is
  // pre-binned.
  const ValueScan scan = scan_values(view, true, missing_bin);

  ContinuousBinningMetadataInternal metadata;
  // Pre-binned input keeps the default-constructed metadata, and no binning pass runs over it.
  if (!scan.prebinned) {
    metadata = derive_continuous_binning_metadata(values, row_count, feature_count, strategy, max_bins);
  }
  // Generic over the bin width. It moves the optionals and the metadata, so exactly one path may
  // call it.
  const auto finish = [&](auto quantized) {
    return assemble(std::move(quantized), row_count, feature_count, targets, std::move(time_index),
                    std::move(sample_weights), std::move(group_id), keep_raw_values, missing_bin, std::move(metadata));
  };
  if (scan.prebinned) {
    if (wide) return finish(round_prebinned<std::uint16_t>(values, keep_raw_values, missing_bin, "value at index "));
    return finish(round_prebinned<std::uint8_t>(values, keep_raw_values, missing_bin, "value at index "));
  }
  if (wide) {
    // The wide path takes its top data bin from max_bins. The 1-byte path passes none.
    return finish(quantize_dense_values_with_metadata_wide(values, row_count, feature_count, strategy, metadata,
                                                           keep_raw_values, max_data_bin_for(max_bins)));
  }
  return finish(quantize_dense_values_with_metadata(values, row_count, feature_count, strategy, metadata,
                                                    keep_raw_values));
}

PreparedTrainingMatrices prepare_validation_matrices_from_dense_values(
    std::span<const float> values, std::uint64_t row_count, std::uint64_t feature_count,
    std::span<const float> targets, std::optional<std::vector<std::int64_t>> time_index,
    std::optional<std::vector<float>> sample_weights, std::optional<std::vector<std::uint32_t>> group_id,
    ContinuousBinningStrategy strategy, const ContinuousBinningMetadataInternal& training_metadata,
    bool keep_raw_values, std::uint64_t max_bins) {
  // Callers pass the training max_bins, already checked; a layout cannot be
  // derived from anything else.
  check_max_bins(max_bins);
  // Here the target length is checked before the shape, the reverse of the training order, so the
  // first error reported can differ.
  if (targets.size() != row_count) {
    throw EngineError::contract_violation(targets_length_mismatch(row_count, targets.size()));
  }
  const DenseMatrixView view = checked_view(values, row_count, feature_count);
  const bool wide = uses_wide_bins(max_bins);
  const std::uint16_t missing_bin = missing_bin_for(max_bins);
  // This scan only refuses infinities, and its result is discarded.
  scan_values(view, false, missing_bin);
  // The training metadata is copied into the prepared matrices, so the caller's copy stays
  // unchanged.
  const auto finish = [&](auto quantized) {
    return assemble(std::move(quantized), row_count, feature_count, targets, std::move(time_index),
                    std::move(sample_weights), std::move(group_id), keep_raw_values, missing_bin, training_metadata);
  };
  // The branch follows the training metadata, not this input. Validation values are rounded
  // whenever training was pre-binned, even if they are not bin-like, and NaN becomes the missing
  // bin.
  if (!training_metadata.uses_continuous_binning) {
    if (wide) {
      return finish(round_prebinned<std::uint16_t>(values, keep_raw_values, missing_bin, "validation value at index "));
    }
    return finish(round_prebinned<std::uint8_t>(values, keep_raw_values, missing_bin, "validation value at index "));
  }
  // Quantizing validation with the training thresholds keeps the bins of both sets comparable.
  if (wide) {
    return finish(quantize_dense_values_with_metadata_wide(values, row_count, feature_count, strategy,
                                                           training_metadata, keep_raw_values,
                                                           max_data_bin_for(max_bins)));
  }
  return finish(quantize_dense_values_with_metadata(values, row_count, feature_count, strategy, training_metadata,
                                                    keep_raw_values));
}

}  // namespace quorlane
