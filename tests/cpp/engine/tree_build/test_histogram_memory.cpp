#include "engine/tree_build/histogram_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/histogram.h"
#include "core/histogram_layout.h"
#include "engine/tree_build/growth_fixture.h"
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

TEST(HistogramMemory, ABundleHoldsTheSlotsAndTheFitAddsSparesAndScanBuffers) {
  BinnedMatrix full = sparse_matrix();
  BinnedMatrix compact = full;
  compact.histogram_layout = std::make_shared<const HistogramLayout>(make_histogram_layout(compact));
  const TrainParams params;
  const HistogramBudget c = histogram_budget(compact, params, 1, 0, 1, std::nullopt);
  EXPECT_EQ(c.bundle_bytes, 24 * sizeof(HistogramBin) + 3 * kPerFeature + sizeof(HistogramBundle));
  const HistogramBudget f = histogram_budget(full, params, 1, 0, 1, std::nullopt);
  EXPECT_EQ(f.bundle_bytes, 3 * 10000 * sizeof(HistogramBin) + 3 * kPerFeature + sizeof(HistogramBundle));
  // Bundles, the spares and one thread's scan buffers.
  EXPECT_EQ(f.projected(5), 5 * f.bundle_bytes + HistogramSpares::kMaxBytes + 10000 * 44);
  // Three trees side by side on four threads: each its bundles and spares,
  // each thread its scan buffers.
  const HistogramBudget side_by_side = histogram_budget(full, params, 4, 0, 3, std::nullopt);
  EXPECT_EQ(side_by_side.projected(5), 3 * (5 * f.bundle_bytes + HistogramSpares::kMaxBytes) + 4 * 10000 * 44);
  // A node under interaction constraints is searched over a filtered copy.
  TrainParams constrained;
  constrained.interaction_constraints = {{0, 1}};
  EXPECT_EQ(histogram_budget(compact, constrained, 1, 0, 1, std::nullopt).projected(5), c.projected(6));
  // Unknown memory refuses nothing.
  EXPECT_NO_THROW(f.check(std::uint64_t{1} << 40));
}

TEST(HistogramMemory, RefusesAProjectionAboveTheMemoryLeft) {
  const std::uint64_t gb = std::uint64_t{1} << 30;
  HistogramBudget budget;
  budget.bundle_bytes = gb / 4;
  budget.available = 22 * gb + gb * 9 / 10;
  EXPECT_NO_THROW(budget.check(91));  // 22.75 GB
  try {
    budget.check(125);
    FAIL() << "no refusal";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.kind(), EngineError::Kind::InvalidConfig);
    EXPECT_EQ(error.message(),
              "projected histogram memory 31.2 GB exceeds the 22.9 GB available; lower continuous_binning_max_bins, "
              "max_depth or max_leaves");
  }
}

// 32 rows of three binary features whose targets order the levels: every
// node of the first three levels splits, the eight below are pure.
testing::GrowthFixture layered() {
  std::vector<std::uint8_t> bins;
  std::vector<float> targets;
  for (int r = 0; r < 32; ++r) {
    const int code = r % 8;
    bins.insert(bins.end(), {static_cast<std::uint8_t>(code & 1), static_cast<std::uint8_t>((code >> 1) & 1),
                             static_cast<std::uint8_t>((code >> 2) & 1)});
    targets.push_back(100.0f * (code & 1) + 10.0f * ((code >> 1) & 1) + 1.0f * ((code >> 2) & 1));
  }
  return testing::GrowthFixture(3, std::move(bins), targets);
}

// A budget of whole node histograms: one byte each, `nodes` of them available.
HistogramBudget nodes_budget(std::uint64_t nodes) {
  HistogramBudget budget;
  budget.bundle_bytes = 1;
  budget.tree_bytes = 0;
  budget.available = nodes;
  return budget;
}

TEST(HistogramMemory, TreesCheckTheNodesTheyHoldAsTheyGrow) {
  for (const TreeGrowth growth : {TreeGrowth::Level, TreeGrowth::Leaf}) {
    testing::GrowthFixture plain = layered();
    plain.params.max_depth = 20;
    plain.controls.max_leaves = 64;
    const GrownTree expected = plain.grow(growth);
    ASSERT_EQ(expected.stumps.size(), 7u);

    // At depth 20 a bound fixed before training would count a node per row
    // (32); the tree never holds more than a level and its children.
    testing::GrowthFixture roomy = layered();
    roomy.params = plain.params;
    roomy.controls = plain.controls;
    const HistogramBudget enough = nodes_budget(growth == TreeGrowth::Level ? 12 : 20);
    roomy.histogram_budget = &enough;
    testing::expect_same_trees(roomy.grow(growth).stumps, expected.stumps);

    // The root fits, its children do not: refused before they are built.
    testing::GrowthFixture tight = layered();
    tight.params = plain.params;
    tight.controls = plain.controls;
    const HistogramBudget two = nodes_budget(2);
    tight.histogram_budget = &two;
    try {
      tight.grow(growth);
      FAIL() << "no refusal";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.kind(), EngineError::Kind::InvalidConfig);
      EXPECT_TRUE(error.message().starts_with("projected histogram memory ")) << error.message();
      EXPECT_TRUE(error.message().ends_with(
          " bytes available; lower continuous_binning_max_bins, max_depth or max_leaves")) << error.message();
    }
  }
}

}  // namespace
}  // namespace quorlane
