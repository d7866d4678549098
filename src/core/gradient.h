// Gradient pairs, feature tiles and node row slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Throws CoreError::validation for the first row index at or beyond
// row_count.
void validate_row_bounds(std::span<const std::uint32_t> rows, std::size_t row_count);

// The rows of one tree node and its encoded node id.
struct NodeSlice {
  std::vector<std::uint32_t> row_indices;
  std::uint32_t node_id = 0;

  static NodeSlice create(std::uint32_t node_id, std::vector<std::uint32_t> row_indices);
  // Throws for the first row index at or beyond row_count.
  void validate_bounds(std::size_t row_count) const;
};

}  // namespace quorlane
