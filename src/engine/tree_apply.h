// Adding tree outputs to prediction vectors.
//
// Row r of the binned matrix and of the raw values belongs to predictions[r];
// the walks visit rows 0 .. predictions.size() - 1. Rows are routed as the row
// partition routes them: the missing bin goes to the default_left side, a
// categorical stump sends a bin left when its bitset bit is set (the
// default_left side without a bitset), a numeric stump sends bins at or below
// threshold_bin left.
//
// The walks trust no stump: every stump's feature_index must be below the
// matrix's feature count and the matrix must hold at least as many rows as the
// prediction vector, else EngineError::contract_violation and nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "model/tree.h"

namespace quorlane {

// The raw feature values of the walked rows (row-major, `stride` values per
// row) read by linear leaves. Empty values: linear leaves give their intercept.
struct RawFeatureView {
  std::span<const float> values;
  std::size_t stride = 0;
};

// Whether a row whose bin is `bin` takes the left side of `stump`.
inline bool stump_routes_left(const TrainedStump& stump, std::uint16_t bin, std::uint16_t missing_bin) noexcept {
  if (bin == missing_bin) return stump.default_left;
  if (stump.is_categorical) {
    if (!stump.categorical_bitset.has_value()) return stump.default_left;
    return categorical_bitset_goes_left(*stump.categorical_bitset, bin);
  }
  return bin <= stump.threshold_bin;
}

// Value of a side for one row: the constant, or intercept + coefficient * x
// summed in order in f32, skipping a term whose x is NaN, whose feature index
// is not below the stride (as the predictor does) or that lies beyond the raw
// values.
float leaf_value_for_row(const LeafValue& value, RawFeatureView raw, std::size_t row) noexcept;

// Partitions of at least this many rows are updated on the whole pool (when
// each list is in bounds and strictly ascending); smaller ones on the calling
// thread.
inline constexpr std::size_t kSharedLeafUpdateRows = 16384;

// predictions[r] += left_value for each left row, then += right_value for each
// right row; a row index beyond predictions throws (rows updated earlier keep
// their update).
void apply_partition_leaf_updates(std::span<float> predictions, const PartitionResult& partition, float left_value,
                                  float right_value);

// A finished leaf's rows with the value changes of the splits on its path
// (root side first) that were not yet added to their predictions.
struct PendingLeafUpdate {
  RowIndices rows;
  std::vector<float> changes;
};

// predictions[r] += changes[0], then += changes[1], ... for every row r of
// every leaf: each prediction gets the adds apply_partition_leaf_updates
// would have made split by split, in the same order, so the same bits. Each
// leaf's rows must be strictly ascending and below predictions.size(), and a
// row in at most one leaf (the leaves of one tree grown from strictly
// ascending rows); large totals run on the pool.
void apply_pending_leaf_updates(std::span<float> predictions, std::span<const PendingLeafUpdate> leaves);

// The same for one leaf, on the calling thread.
void apply_pending_leaf_update(std::span<float> predictions, const PendingLeafUpdate& leaf) noexcept;

// Adds one tree (its stumps in any order; a later stump replaces an earlier
// one with the same local id) times each stump's weight.
void apply_round_stumps_tree_walk(std::span<float> predictions, const BinnedMatrix& matrix,
                                  std::span<const TrainedStump> stumps, RawFeatureView raw = {});

// The same walk for the listed rows only (any order; each row index must lie
// inside predictions, else EngineError::contract_violation before any change).
void apply_round_stumps_tree_walk_to_rows(std::span<float> predictions, const BinnedMatrix& matrix,
                                          std::span<const TrainedStump> stumps,
                                          std::span<const std::uint32_t> rows, RawFeatureView raw = {});

// Cuts the list into maximal runs of equal tree index and adds each as a tree.
void apply_tree_to_binned_predictions(std::span<float> predictions, const BinnedMatrix& matrix,
                                      std::span<const TrainedStump> stumps, RawFeatureView raw = {});

// Adds one tree times `weight` in place of the stumps' weights; a weight of
// +0 or -0 changes nothing.
void apply_weighted_round_to_predictions(std::span<float> predictions, const BinnedMatrix& matrix,
                                         std::span<const TrainedStump> stumps, float weight,
                                         RawFeatureView raw = {});

}  // namespace quorlane
