#include "engine/tree_build/histogram_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/histogram.h"
#include "core/histogram_layout.h"
#include "engine/tree_build/histogram_spares.h"
#include "model/error.h"

namespace quorlane {
namespace {

// 64 rows x 3 features of 16-bit bins (max_bin 9998, missing bin 9999):
// feature f holds the 4 * (f + 1) bins 0, 7, 14, ... (slots 4, 8 and 12).
BinnedMatrix sparse_matrix() {
  std::vector<std::uint16_t> bins(64 * 3);
  for (std::size_t r = 0; r < 64; ++r) {
    for (std::size_t f = 0; f < 3; ++f) bins[r * 3 + f] = static_cast<std::uint16_t>(7 * (r % (4 * (f + 1))));
  }
  return BinnedMatrix::new_u16(64, 3, 9998, 9999, std::move(bins));
}

constexpr std::uint64_t kPerFeature = sizeof(FeatureHistogram) + 16;

TEST(HistogramMemory, BundlesAreBoundByDepthRowsAndLeavesAndHoldTheSlots) {
  BinnedMatrix full = sparse_matrix();
  BinnedMatrix compact = full;
  compact.histogram_layout = std::make_shared<const HistogramLayout>(make_histogram_layout(compact));
  struct Row {
    std::uint16_t max_depth;
    std::size_t min_rows;
    std::optional<std::size_t> max_leaves;
    std::uint64_t bundles;
  };
  const Row rows[] = {
      {1, 1, std::nullopt, 1},  // the root alone
      {4, 1, std::nullopt, 8},  // 2^(4 - 1) nodes at depth 3
      {30, 1, std::nullopt, 64},  // depth capped at 20, then one row a node
      {30, 5, std::nullopt, 12},  // 64 / 5 rows
      {30, 1, 31, 31},            // the leaf budget
      {3, 1, 31, 4},
  };
  for (const Row& row : rows) {
    TrainParams params;
    params.max_depth = row.max_depth;
    IterationControls controls;
    controls.min_rows_per_leaf = row.min_rows;
    controls.max_leaves = row.max_leaves;
    const HistogramMemoryProjection c = project_histogram_memory(compact, params, controls, 1, 0, 1);
    EXPECT_EQ(c.bundles, row.bundles) << row.max_depth << " " << row.min_rows;
    EXPECT_EQ(c.bundle_bytes, 24 * sizeof(HistogramBin) + 3 * kPerFeature + sizeof(HistogramBundle));
    const HistogramMemoryProjection f = project_histogram_memory(full, params, controls, 1, 0, 1);
    EXPECT_EQ(f.bundle_bytes, 3 * 10000 * sizeof(HistogramBin) + 3 * kPerFeature + sizeof(HistogramBundle));
    // Bundles, the spares and one thread's scan buffers.
    EXPECT_EQ(f.bytes, f.bundles * f.bundle_bytes + HistogramSpares::kMaxBytes + 10000 * 44);
    // Three trees side by side on four threads: each its bundles and spares,
    // each thread its scan buffers.
    const HistogramMemoryProjection side_by_side = project_histogram_memory(full, params, controls, 4, 0, 3);
    EXPECT_EQ(side_by_side.bytes, 3 * (f.bundles * f.bundle_bytes + HistogramSpares::kMaxBytes) + 4 * 10000 * 44);
  }

  // A node under interaction constraints is searched over a filtered copy.
  TrainParams constrained;
  constrained.max_depth = 4;
  constrained.interaction_constraints = {{0, 1}};
  EXPECT_EQ(project_histogram_memory(compact, constrained, IterationControls{}, 1, 0, 1).bundles, 9u);
}

TEST(HistogramMemory, RefusesAProjectionAboveTheMemoryLeft) {
  const std::uint64_t gb = std::uint64_t{1} << 30;
  EXPECT_NO_THROW(check_histogram_memory(2 * gb, 2 * gb));
  EXPECT_NO_THROW(check_histogram_memory(100 * gb, std::nullopt));  // unknown: no refusal
  try {
    check_histogram_memory(31 * gb + gb / 4, 22 * gb + gb * 9 / 10);
    FAIL() << "no refusal";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.kind(), EngineError::Kind::InvalidConfig);
    EXPECT_EQ(error.message(),
              "projected histogram memory 31.2 GB exceeds the 22.9 GB available; lower continuous_binning_max_bins, "
              "max_depth or max_leaves");
  }
}

}  // namespace
}  // namespace quorlane
