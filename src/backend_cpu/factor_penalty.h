// Factor split penalty: lowers a candidate's gain by how strongly the step it
// would add to the node's rows lines up with their factor exposures.
//
// For each factor k the step's inner product with the exposures is
// vL * (exposure sum of the left rows) + vR * (exposure sum of the right rows);
// the penalty is weight * sum_k (inner product)^2 / (node rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"

namespace quorlane {

// Borrowed views built by tree growth for one node.
struct FactorSplitContext {
  const BinnedMatrix* binned = nullptr;
  const FactorExposureMatrix* exposures = nullptr;
  std::span<const std::uint32_t> row_indices;
  float split_penalty = 0.0f;
};

// The candidate as the direct form reads it.
struct FactorPenaltyCandidate {
  std::span<const std::uint8_t> categorical_bitset;  // empty span: no bitset
  bool has_bitset = false;
  std::uint32_t feature_index = 0;
  float left_value = 0.0f;
  float right_value = 0.0f;
  std::uint16_t threshold_bin = 0;
  bool default_left = false;
};

// Buffers of one feature's search, sized once and reused per threshold.
struct FactorSplitScratch {
  std::vector<float> left_exposure;        // K sums of the rows on the left
  std::vector<float> right_exposure;       // K sums of the rows on the right (direct form)
  std::vector<float> missing_exposure;     // K sums of the rows in the missing bin
  std::vector<float> nonmissing_exposure;  // K sums of the rows in the bin_count threshold bins
  std::vector<float> bin_exposure;         // bin_count x K, threshold-major
  std::vector<std::uint8_t> bitset_buffer; // candidate bitsets of the categorical search
  std::size_t bin_count = 0;

  explicit FactorSplitScratch(std::size_t factor_count);

  // Fills missing, non-missing and per-bin exposure sums of one numeric
  // feature over the node's rows (one pass), for `bins` threshold bins: bins
  // 0 .. bins - 1, or with `threshold_bins` (ascending, `bins` of them) the
  // bins listed there, the slots of a compact histogram; a row in any other
  // bin counts in neither sum (a bin the matrix's column does not hold has
  // no rows, so the sums are those of the full-width bins).
  void prepare_numeric_prefix(const FactorSplitContext& context, std::uint32_t feature_index, std::size_t bins,
                              std::size_t missing_bin, std::span<const std::uint16_t> threshold_bins = {});

  // Adds threshold bin t's exposure sums to left_exposure (a step of the
  // ascending scan; t counts the threshold bins).
  void advance_prefix(std::size_t threshold) noexcept;

  // Penalty of the current threshold with the missing rows on the left or right.
  float numeric_prefix_penalty(bool missing_left, std::size_t row_count, float left_value, float right_value,
                               float weight) const noexcept;
};

// Throws EngineError::contract_violation for the first failed check.
void validate_factor_split_context(const FactorSplitContext& context);

// Penalty of one candidate, routing every node row.
float factor_split_penalty_for_candidate(const FactorSplitContext& context, FactorSplitScratch& scratch,
                                         const FactorPenaltyCandidate& candidate) noexcept;

}  // namespace quorlane
