/*
 * Runs the checks around a fit's rounds, each comparing its arguments and throwing an EngineError
 * contract violation, with core validation errors wrapped unchanged. It also builds the pre-target
 * neutralised copy of a dataset and computes three statistics: per-feature means of a raw
 * row-major matrix, the weighted variance of the targets and the share of used (feature, bin)
 * slots in a binned matrix. The functions share no state, and each reads only what it is given.
 */
#include "engine/trainer/validate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/format.h"
#include "engine/factor_projection.h"
#include "engine/objectives/objective.h"
#include "model/error.h"

namespace quorlane {
namespace {

// Upper bound on the density pass's slot flags (bits), so that a wide
// 16-bit matrix is handled in feature blocks instead of one huge bitmap.
constexpr std::size_t kDensityMaxSlotsPerBlock = std::size_t{1} << 29;

// NaN and infinities fail isfinite, and a zero or negative hessian is refused too, so every
// accepted hessian is strictly positive.
bool hessian_is_valid(float hessian) { return std::isfinite(hessian) && hessian > 0.0f; }

}  // namespace

void validate_training_alignment(const TrainingDataset& dataset, const BinnedMatrix& binned) {
  try {
    // The binned matrix is validated before its counts are compared, so the comparisons below read
    // a checked matrix.
    validate_binned_matrix(binned);
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
  if (dataset.row_count() != binned.row_count) {
    throw EngineError::contract_violation("dataset row_count " + std::to_string(dataset.row_count()) +
                                          " does not match binned row_count " + std::to_string(binned.row_count));
  }
  if (dataset.matrix.feature_count != binned.feature_count) {
    throw EngineError::contract_violation("dataset feature_count " + std::to_string(dataset.matrix.feature_count) +
                                          " does not match binned feature_count " +
                                          std::to_string(binned.feature_count));
  }
}

void validate_targets_finite(std::span<const float> targets) {
  for (std::size_t row = 0; row < targets.size(); ++row) {
    // The first offending row is named: targets [1, NaN, inf] fail at row 1.
    if (!std::isfinite(targets[row])) {
      throw EngineError::contract_violation("targets must be finite; row " + std::to_string(row) + " has " +
                                            format_f32(targets[row]));
    }
  }
}

void validate_gradient_pair_length(std::span<const GradientPair> pairs, std::size_t row_count) {
  if (pairs.size() != row_count) {
    throw EngineError::contract_violation("objective returned " + std::to_string(pairs.size()) +
                                          " gradients for row_count " + std::to_string(row_count));
  }
}

void validate_gradient_pairs(std::span<const GradientPair> pairs, std::size_t row_count) {
  // The length is checked first, so a wrong-sized result is reported by its count before any value
  // is inspected.
  validate_gradient_pair_length(pairs, row_count);
  for (const GradientPair& pair : pairs) {
    if (!std::isfinite(pair.gradient) || !hessian_is_valid(pair.hessian)) {
      throw EngineError::contract_violation("objective produced invalid gradient/hessian values");
    }
  }
}

std::optional<NeutralizationConfig> gradient_neutralization_config(const TrainParams& params) {
  const auto& config = params.neutralization_config;
  // PreTarget and None are excluded; pre-target acts on the targets through
  // prepare_pre_target_training_dataset, not on gradients.
  if (config && (config->kind == NeutralizationKind::PerRoundGradient ||
                 config->kind == NeutralizationKind::SplitPenalty)) {
    return config;
  }
  return std::nullopt;
}

void validate_neutralization_fit_contract_for_support(const TrainParams& params, const TrainingDataset& dataset,
                                                      bool supports_pre_target) {
  const auto& config = params.neutralization_config;
  const auto& exposures = dataset.factor_exposures;
  // With no settings, supplying exposures is itself an error.
  if (!config) {
    if (exposures) {
      throw EngineError::contract_violation("factor_exposures were provided but neutralization='none'");
    }
    return;
  }
  if (!exposures) {
    throw EngineError::contract_violation("factor_exposures are required when neutralization is active");
  }
  if (exposures->row_count != dataset.row_count()) {
    throw EngineError::contract_violation("factor_exposures row_count " + std::to_string(exposures->row_count) +
                                          " does not match training row_count " +
                                          std::to_string(dataset.row_count()));
  }
  // Exposures are checked before pre-target support, so a missing or mis-sized matrix is reported
  // first.
  if (config->kind == NeutralizationKind::PreTarget && !supports_pre_target) {
    throw EngineError::contract_violation(
        "neutralization='pre_target' is only supported for GBMRegressor squared-error training; in this module "
        "that is objective='squared_error' without a `custom_objective_fn`, in the `train_regression_artifact` "
        "functions");
  }
}

void validate_warm_start_neutralization_contract(const TrainParams& params, bool has_warm_start,
                                                 const TrainingDataset& dataset) {
  const auto& config = params.neutralization_config;
  // Throws only for a warm start whose kind is not None and that has no exposures; every other
  // combination returns.
  if (!has_warm_start || !config || config->kind == NeutralizationKind::None || dataset.factor_exposures) return;
  throw EngineError::contract_violation(
      "neutralized warm-start training requires factor_exposures to be supplied; pass the same matrix used for "
      "the initial fit");
}

std::optional<TrainingDataset> prepare_pre_target_training_dataset(const TrainParams& params,
                                                                   const TrainingDataset& dataset) {
  const auto& config = params.neutralization_config;
  if (!config || config->kind != NeutralizationKind::PreTarget) return std::nullopt;
  // The copy is neutralised in place, which leaves the caller's dataset unchanged; if
  // neutralisation throws, the copy is destroyed as the exception leaves.
  TrainingDataset copy = dataset;
  apply_pre_target_neutralization(copy, config->ridge_lambda);
  return copy;
}

std::optional<std::vector<float>> compute_feature_means_from_matrix(std::span<const float> values,
                                                                    std::size_t feature_count,
                                                                    std::size_t row_count) {
  if (feature_count == 0 || row_count == 0) return std::nullopt;
  // Dividing avoids overflowing row_count * feature_count: with 10 values and 3 features, at most
  // 3 rows fit, so a row_count of 4 gives absent.
  if (row_count > values.size() / feature_count) return std::nullopt;  // also guards the product
  std::vector<double> sums(feature_count, 0.0);
  std::vector<std::size_t> counts(feature_count, 0);
  for (std::size_t r = 0; r < row_count; ++r) {
    const float* row = values.data() + r * feature_count;
    for (std::size_t f = 0; f < feature_count; ++f) {
      // Non-finite values are skipped and not counted, so a feature whose values are all NaN keeps
      // the mean 0.0.
      if (std::isfinite(row[f])) {
        sums[f] += static_cast<double>(row[f]);
        ++counts[f];
      }
    }
  }
  std::vector<float> means(feature_count, 0.0f);
  for (std::size_t f = 0; f < feature_count; ++f) {
    if (counts[f] > 0) means[f] = static_cast<float>(sums[f] / static_cast<double>(counts[f]));
  }
  return means;
}

float target_variance(std::span<const float> targets, std::optional<std::span<const float>> weights) {
  if (targets.empty()) throw EngineError::contract_violation("targets cannot be empty");
  objective_checks::check_weights_length(targets, weights);
  // f32 sums in row order; an absent weight is 1.0.
  float weight_sum = 0.0f;
  float weighted_sum = 0.0f;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const float w = weights ? (*weights)[i] : 1.0f;
    weight_sum += w;
    weighted_sum += w * targets[i];
  }
  if (weight_sum <= 0.0f) throw EngineError::contract_violation("sample weight sum must be greater than 0");
  const float mean = weighted_sum / weight_sum;
  float spread = 0.0f;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const float d = targets[i] - mean;
    const float square = d * d;
    spread += weights ? square * (*weights)[i] : square;
  }
  // This is the population variance, divided by the weight sum rather than one less: unweighted
  // targets [1, 3] give mean 2, spread 2 and variance 1.0.
  return spread / weight_sum;
}

float binned_feature_density(const BinnedMatrix& binned) {
  // Each feature has bins 0..max_bin, so the width is max_bin + 1 slots per feature.
  const std::size_t width = std::size_t{binned.max_bin} + 1;
  const std::size_t features = binned.feature_count;
  if (features == 0) return 0.0f;
  // slots = features * width; width <= 65536, so the product only overflows
  // for feature counts that no stored matrix can hold.
  if (features > SIZE_MAX / width) return 0.0f;
  const std::size_t slots = features * width;

  // Only whole rows present in the storage are read.
  const std::size_t stored = binned.row_major.size();
  // A storage shorter than row_count * feature_count limits the rows to the whole rows it holds,
  // so the walk stays inside it.
  const std::size_t rows = std::min(binned.row_count, stored / features);

  // With a width of at most 65536, a block holds at least 8192 features and each block's bitmap
  // stays within 2^29 bits (64 MiB); max keeps at least one feature per block.
  const std::size_t block_features = std::max<std::size_t>(1, kDensityMaxSlotsPerBlock / width);
  std::vector<std::uint64_t> flags;
  std::size_t set_slots = 0;
  // The generic lambda is instantiated for the stored bin type, so row[f] reads bins of that
  // width.
  binned.row_major.visit([&](auto bins) {
    for (std::size_t first = 0; first < features; first += block_features) {
      const std::size_t last = std::min(features, first + block_features);
      const std::size_t block_slots = (last - first) * width;
      // The bitmap is cleared for each block and rounded up to whole 64-bit words, while set_slots
      // accumulates across blocks.
      flags.assign((block_slots + 63) / 64, 0);
      for (std::size_t r = 0; r < rows; ++r) {
        const auto* row = bins.data() + r * features;
        for (std::size_t f = first; f < last; ++f) {
          const std::size_t bin = row[f];
          if (bin > binned.max_bin) continue;
          const std::size_t slot = (f - first) * width + bin;
          // For example, with width 256, the block's third feature and bin 5, the slot is 2*256+5
          // = 517, which is word 8, bit 5; a repeated (feature, bin) sets the same bit.
          flags[slot >> 6] |= std::uint64_t{1} << (slot & 63);
        }
      }
      for (const std::uint64_t word : flags) set_slots += static_cast<std::size_t>(std::popcount(word));
    }
  });
  // The denominator counts every feature's full width: 2 features of width 4 with 3 distinct used
  // slots give 0.375.
  return static_cast<float>(set_slots) / static_cast<float>(slots);
}

}  // namespace quorlane
