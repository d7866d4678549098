// Gradient pairs, feature tiles and node row slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/histogram_storage.h"

namespace quorlane {

// One row's first and second loss derivatives. Plain aggregate: objectives
// writing straight into a buffer fill it directly; create() validates.
struct GradientPair {
  float gradient;
  float hessian;

  // Throws CoreError::validation when either value is not finite or the
  // hessian is not above 0.
  static GradientPair create(float gradient, float hessian);
};
static_assert(sizeof(GradientPair) == 8);

// Half-open range [start_feature, end_feature) of features processed together.
struct FeatureTile {
  std::uint32_t start_feature;
  std::uint32_t end_feature;

  static FeatureTile create(std::uint32_t start_feature, std::uint32_t end_feature);
  std::uint32_t size() const noexcept { return end_feature - start_feature; }
};

// A node's row indices, in fit blocks (core/histogram_storage.h). resize()
// leaves new entries unset: every producer writes them all.
using RowIndices = std::vector<std::uint32_t, FitBlockAllocator<std::uint32_t>>;

// Throws CoreError::validation for the first row index at or beyond
// row_count.
void validate_row_bounds(std::span<const std::uint32_t> rows, std::size_t row_count);

// Passes over whole row lists (a tree's root takes every sampled row) on up
// to `threads` threads, in chunks of fixed length; each answer is one flag,
// so it does not depend on the thread count.
//
// copy_row_list: `rows` copied into a new list, with whether every row is
// greater than the one before it and the last is below `bound` (true when
// empty).
RowIndices copy_row_list(std::span<const std::uint32_t> rows, std::size_t bound, std::size_t threads,
                         bool& ascending_below_bound);
// Whether the rows run first, first + 1, ... (false when empty).
bool rows_are_consecutive(std::span<const std::uint32_t> rows, std::size_t threads);
// rows[i] = i for every i.
void fill_row_sequence(std::span<std::uint32_t> rows, std::size_t threads);

// The rows of one tree node and its encoded node id.
struct NodeSlice {
  RowIndices row_indices;
  std::uint32_t node_id = 0;

  static NodeSlice create(std::uint32_t node_id, RowIndices row_indices);
  // Throws for the first row index at or beyond row_count.
  void validate_bounds(std::size_t row_count) const;
};

}  // namespace quorlane
