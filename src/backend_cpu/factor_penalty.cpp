/*
 * Checks a factor split context and prices candidate splits by the factor exposure they would
 * create. Each row contributes one exposure float per factor, stored row-major. Rows are summed
 * per side, each side's sums are scaled by that side's leaf value, and the penalty is
 * split_penalty times the sum over factors of the squared total, divided by the row count. For
 * numeric search, FactorSplitScratch buckets exposure per threshold slot once per feature;
 * advance_prefix then moves slots into the left sums as the threshold rises, and
 * numeric_prefix_penalty scores each step. factor_split_penalty_for_candidate rescans the rows for
 * one candidate, which also covers categorical bitsets.
 */
#include "backend_cpu/factor_penalty.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "model/error.h"

namespace quorlane {

void validate_factor_split_context(const FactorSplitContext& context) {
  const float penalty = context.split_penalty;
  // -0.0 passes: it compares equal to 0.
  if (!std::isfinite(penalty) || penalty < 0.0f) {
    throw EngineError::contract_violation("factor split penalty must be finite and >= 0");
  }
  const FactorExposureMatrix& exposures = *context.exposures;
  const std::size_t factors = exposures.factor_count;
  if (factors == 0) throw EngineError::contract_violation("factor_exposures factor_count must be greater than 0");
  // The product row_count * factors would wrap exactly when row_count exceeds max / factors.
  // Division is safe because zero factors was rejected just above.
  if (exposures.row_count > std::numeric_limits<std::size_t>::max() / factors) {
    throw EngineError::contract_violation("factor_exposures row_count * factor_count overflow");
  }
  const std::size_t expected = exposures.row_count * factors;
  if (exposures.values.size() != expected) {
    throw EngineError::contract_violation("factor_exposures values length " + std::to_string(exposures.values.size()) +
                                          " does not match row_count * factor_count " + std::to_string(expected));
  }
  for (const float value : exposures.values) {
    if (!std::isfinite(value)) throw EngineError::contract_violation("factor_exposures must contain only finite values");
  }
  // The row counts must match so that one row index addresses both the binned matrix and the
  // exposure table.
  if (exposures.row_count != context.binned->row_count) {
    throw EngineError::contract_violation("factor_exposures row_count " + std::to_string(exposures.row_count) +
                                          " does not match binned matrix row_count " +
                                          std::to_string(context.binned->row_count));
  }
  // Only the upper bound is checked. Duplicate indices pass, and each occurrence adds its exposure
  // again in the scans below.
  for (const std::uint32_t row : context.row_indices) {
    if (row >= exposures.row_count) {
      throw EngineError::contract_violation("factor split context row index " + std::to_string(row) +
                                            " is out of bounds for row_count " + std::to_string(exposures.row_count));
    }
  }
}

FactorSplitScratch::FactorSplitScratch(std::size_t factor_count)
    : left_exposure(factor_count, 0.0f),
      right_exposure(factor_count, 0.0f),
      missing_exposure(factor_count, 0.0f),
      nonmissing_exposure(factor_count, 0.0f) {}

namespace {

// Returns the maximum instead of a wrapped product. An oversized bins x factors then asks for an
// impossible buffer rather than a small wrong one.
std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// `values` must hold at least sums.size() floats. The callers guarantee this with their offset +
// factors bounds check.
void add_into(std::span<float> sums, const float* values) noexcept {
  for (std::size_t k = 0; k < sums.size(); ++k) sums[k] += values[k];
}

}  // namespace

void FactorSplitScratch::prepare_numeric_prefix(const FactorSplitContext& context, std::uint32_t feature_index,
                                                std::size_t bins, std::size_t missing_bin,
                                                std::span<const std::uint16_t> threshold_bins) {
  const std::size_t factors = left_exposure.size();
  bin_count = bins;
  for (auto* sums : {&left_exposure, &right_exposure, &missing_exposure, &nonmissing_exposure}) {
    sums->assign(factors, 0.0f);
  }
  bin_exposure.assign(saturating_mul(bins, factors), 0.0f);
  // With zero bins or a zero penalty, every sum and bucket stays zero, so later prefix penalties
  // come out 0.
  if (bins == 0 || context.split_penalty == 0.0f) return;
  const BinnedMatrix& matrix = *context.binned;
  const std::vector<float>& values = context.exposures->values;
  matrix.row_major.visit([&](auto storage) {
    for (const std::uint32_t row : context.row_indices) {
      const std::size_t position = static_cast<std::size_t>(row) * matrix.feature_count + feature_index;
      const std::size_t offset = static_cast<std::size_t>(row) * factors;
      // Rows whose cell or exposure slice lies outside the stored data are skipped rather than
      // read.
      if (position >= storage.size() || offset + factors > values.size()) continue;
      const std::size_t bin = storage[position];
      const float* exposure = values.data() + offset;
      if (bin == missing_bin) {
        add_into(missing_exposure, exposure);
        continue;
      }
      // Without a threshold list, the slot is the bin itself. With one, lower_bound gives the
      // bin's position in the list. For example, with {3, 7, 9}, bin 7 maps to slot 1, while bin 5
      // also lands at 1 but differs from 7 and is dropped.
      std::size_t threshold = bin;
      if (!threshold_bins.empty()) {
        threshold = static_cast<std::size_t>(std::lower_bound(threshold_bins.begin(), threshold_bins.end(), bin) -
                                             threshold_bins.begin());
        if (threshold < threshold_bins.size() && threshold_bins[threshold] != bin) continue;
      }
      // Slots at or beyond `bins` are left out of both the buckets and the non-missing total.
      if (threshold < bins) {
        add_into(std::span<float>(bin_exposure).subspan(threshold * factors, factors), exposure);
        add_into(nonmissing_exposure, exposure);
      }
    }
  });
}

// Meant to be called with slots 0, 1, 2, ... in order, so left_exposure becomes the running sum of
// every slot advanced so far. Slots past bin_count are ignored.
void FactorSplitScratch::advance_prefix(std::size_t threshold) noexcept {
  const std::size_t factors = left_exposure.size();
  if (threshold >= bin_count || factors == 0) return;
  add_into(left_exposure, bin_exposure.data() + threshold * factors);
}

float FactorSplitScratch::numeric_prefix_penalty(bool missing_left, std::size_t row_count, float left_value,
                                                 float right_value, float weight) const noexcept {
  if (weight == 0.0f) return 0.0f;
  float sum = 0.0f;
  for (std::size_t k = 0; k < left_exposure.size(); ++k) {
    const float left = left_exposure[k];
    const float nonmissing = nonmissing_exposure[k];
    const float missing = missing_exposure[k];
    // With one factor, nonmissing 10, left 4, missing 2, left_value 0.5 and right_value -1,
    // missing_left gives 6 x -1 + 6 x 0.5 = -3, so the term squared is 9. Otherwise the missing
    // rows join the right side.
    const float term = missing_left ? (nonmissing - left) * right_value + (left + missing) * left_value
                                    : (nonmissing - left + missing) * right_value + left * left_value;
    sum += term * term;
  }
  // Dividing by at least 1 keeps an empty node from dividing by zero.
  return weight * sum / static_cast<float>(std::max<std::size_t>(row_count, 1));
}

float factor_split_penalty_for_candidate(const FactorSplitContext& context, FactorSplitScratch& scratch,
                                         const FactorPenaltyCandidate& candidate) noexcept {
  // Returning early skips the row scan entirely when the penalty cannot contribute.
  if (context.split_penalty == 0.0f) return 0.0f;
  const std::size_t factors = scratch.left_exposure.size();
  std::fill(scratch.left_exposure.begin(), scratch.left_exposure.end(), 0.0f);
  std::fill(scratch.right_exposure.begin(), scratch.right_exposure.end(), 0.0f);
  const BinnedMatrix& matrix = *context.binned;
  const std::vector<float>& values = context.exposures->values;
  const std::span<const std::uint8_t> bitset = candidate.categorical_bitset;
  matrix.row_major.visit([&](auto storage) {
    for (const std::uint32_t row : context.row_indices) {
      const std::size_t position = static_cast<std::size_t>(row) * matrix.feature_count + candidate.feature_index;
      const std::size_t offset = static_cast<std::size_t>(row) * factors;
      if (position >= storage.size() || offset + factors > values.size()) continue;
      const std::uint32_t bin = storage[position];
      bool left;
      // Missing rows follow default_left, and numeric rows go left when bin <= threshold. For
      // categorical splits, bin 10 reads bit 2 of byte 1, and bins beyond the bitset go right.
      if (bin == matrix.missing_bin) {
        left = candidate.default_left;
      } else if (!candidate.has_bitset) {
        left = bin <= candidate.threshold_bin;
      } else {
        const std::size_t byte = bin / 8;
        left = byte < bitset.size() && ((bitset[byte] >> (bin % 8)) & 1u) != 0;
      }
      add_into(left ? std::span<float>(scratch.left_exposure) : std::span<float>(scratch.right_exposure),
               values.data() + offset);
    }
  });
  float sum = 0.0f;
  for (std::size_t k = 0; k < factors; ++k) {
    const float inner = candidate.left_value * scratch.left_exposure[k] + candidate.right_value * scratch.right_exposure[k];
    sum += inner * inner;
  }
  // Normalized by the context's row count, with the same floor of 1 as the prefix path.
  return context.split_penalty * sum / static_cast<float>(std::max<std::size_t>(context.row_indices.size(), 1));
}

}  // namespace quorlane
