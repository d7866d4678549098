#include "engine/tree_build/histogram_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backend_cpu/histogram.h"
#include "core/histogram.h"
#include "core/histogram_layout.h"
#include "core/parallel.h"
#include "engine/tree_build/growth_fixture.h"
#include "engine/tree_build/histogram_spares.h"
#include "model/error.h"
#include "model/tree.h"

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

// Per feature of a node: the histogram's record and allocation (its slots
// rounded up to whole cache lines, or one line added to whole pages: 64 bytes
// at most), and a best split for the node and its sibling; per node: the
// bundle and the node's record.
constexpr std::uint64_t kPerFeature = sizeof(FeatureHistogram) + 64 + 2 * sizeof(SplitCandidate);
constexpr std::uint64_t kPerNode = sizeof(HistogramBundle) + 512;
// Per tree: 32 bytes a row of lists and gathered pairs, and the 64 rows' bins.
constexpr std::uint64_t kTree = 64 * 32 + 64 * 3 * 2;

TEST(HistogramMemory, ABundleHoldsTheSlotsAndNewBundlesTakeTheSparesFirst) {
  BinnedMatrix full = sparse_matrix();
  BinnedMatrix compact = full;
  compact.histogram_layout = std::make_shared<const HistogramLayout>(make_histogram_layout(compact));
  const TrainParams params;
  const HistogramBudget c = histogram_budget(compact, params, 1, 0, std::nullopt);
  EXPECT_EQ(c.bundle_bytes, 24 * sizeof(HistogramBin) + 3 * kPerFeature + kPerNode);
  const HistogramBudget f = histogram_budget(full, params, 1, 0, std::nullopt);
  EXPECT_EQ(f.bundle_bytes, 3 * 10000 * sizeof(HistogramBin) + 3 * kPerFeature + kPerNode);
  // Bundles held and built, the tree's rows and one thread's scan buffers.
  EXPECT_EQ(f.projected(3, 2, 0), 5 * f.bundle_bytes + kTree + 10000 * 44);
  // New bundles take the kept spares' storage first: the spares count only
  // where they hold more.
  EXPECT_EQ(f.projected(3, 2, f.bundle_bytes), f.projected(3, 2, 0));
  EXPECT_EQ(f.projected(3, 2, 4 * f.bundle_bytes), 7 * f.bundle_bytes + kTree + 10000 * 44);
  // Four threads: each its scan buffers.
  EXPECT_EQ(histogram_budget(full, params, 4, 0, std::nullopt).projected(3, 2, 0),
            5 * f.bundle_bytes + kTree + 4 * 10000 * 44);
  // A node under interaction constraints is searched over a filtered copy.
  TrainParams constrained;
  constrained.interaction_constraints = {{0, 1}};
  EXPECT_EQ(histogram_budget(compact, constrained, 1, 0, std::nullopt).projected(3, 2, 0), c.projected(4, 2, 0));
  // Unknown memory refuses nothing.
  EXPECT_NO_THROW(f.check(std::uint64_t{1} << 40, 1, 0));
}

// Trees growing side by side (the classes of a multiclass round) each count
// what they hold at their last check; the fit's projection is their sum, and
// a tree that is done withdraws its count.
TEST(HistogramMemory, TreesSideBySideCountWhatEachHolds) {
  HistogramBudget budget;
  budget.bundle_bytes = 100;
  budget.tree_bytes = 10;
  budget.shared_bytes = 1;
  budget.available = 1000;
  {
    TreeHistogramShare large(&budget);
    large.check(5, 1, 0);  // 610 of a tree, 611 with the threads' buffers
    {
      TreeHistogramShare small(&budget);
      small.check(2, 1, 0);  // 310 beside the large tree's 610: 921
      EXPECT_THROW(small.check(3, 1, 0), HistogramMemoryRefusal);  // 410 beside 610: 1021
    }
    EXPECT_EQ(budget.trees_held->load(), 610u);
    large.check(7, 2, 0);  // 910 alone: 911
    EXPECT_THROW(large.check(7, 3, 0), HistogramMemoryRefusal);  // 1011
  }
  EXPECT_EQ(budget.trees_held->load(), 0u);
}

TEST(HistogramMemory, RefusesAProjectionAboveTheMemoryLeft) {
  const std::uint64_t gb = std::uint64_t{1} << 30;
  HistogramBudget budget;
  budget.bundle_bytes = gb / 4;
  budget.available = 22 * gb + gb * 9 / 10;
  EXPECT_NO_THROW(budget.check(90, 1, 0));  // 22.75 GB
  try {
    budget.check(124, 1, 0);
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

// A budget of whole node histograms of the layered tree (three features of
// 256 bins, as the spares measure them), `nodes` of them available.
HistogramBudget nodes_budget(std::uint64_t nodes) {
  HistogramBudget budget;
  budget.bundle_bytes = 3 * 256 * sizeof(HistogramBin);
  budget.tree_bytes = 0;
  budget.available = nodes * budget.bundle_bytes;
  return budget;
}

// Grows a tree with none of this thread's histograms kept from earlier trees.
GrownTree grow_afresh(testing::GrowthFixture& fixture, TreeGrowth growth) {
  HistogramSpares::for_this_thread().release();
  return fixture.grow(growth);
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
    testing::expect_same_trees(grow_afresh(roomy, growth).stumps, expected.stumps);

    // The root fits, its children do not: refused before they are built.
    testing::GrowthFixture tight = layered();
    tight.params = plain.params;
    tight.controls = plain.controls;
    const HistogramBudget two = nodes_budget(2);
    tight.histogram_budget = &two;
    try {
      grow_afresh(tight, growth);
      FAIL() << "no refusal";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.kind(), EngineError::Kind::InvalidConfig);
      EXPECT_TRUE(error.message().starts_with("projected histogram memory ")) << error.message();
      EXPECT_TRUE(error.message().ends_with(
          " bytes available; lower continuous_binning_max_bins, max_depth or max_leaves")) << error.message();
    }
  }
}

// The growers count exactly the node histograms they hold once the next ones
// are built: a budget of the tree's peak grows it, one node less refuses it.
// On one thread, the layered tree's peak is its third level's four nodes and
// their four built children (the other children take over their parents'
// histograms) level-wise, and three pending leaves, the one split and its
// built child leaf-wise (later, the pure leaves' histograms kept as spares
// make up for the pending leaves that are gone).
TEST(HistogramMemory, TheGrowersCountTheNodesTheyHoldAtTheirPeak) {
  const ScopedPoolSizeOverride one_thread(1);
  for (const auto& [growth, peak] : {std::pair{TreeGrowth::Level, 8u}, std::pair{TreeGrowth::Leaf, 5u}}) {
    testing::GrowthFixture plain = layered();
    plain.params.max_depth = 20;
    const GrownTree expected = plain.grow(growth);
    ASSERT_EQ(expected.stumps.size(), 7u);

    testing::GrowthFixture exact = layered();
    exact.params = plain.params;
    const HistogramBudget at_peak = nodes_budget(peak);
    exact.histogram_budget = &at_peak;
    testing::expect_same_trees(grow_afresh(exact, growth).stumps, expected.stumps);

    testing::GrowthFixture short_one = layered();
    short_one.params = plain.params;
    const HistogramBudget below_peak = nodes_budget(peak - 1);
    short_one.histogram_budget = &below_peak;
    EXPECT_THROW(grow_afresh(short_one, growth), HistogramMemoryRefusal) << static_cast<int>(growth);
  }
}

}  // namespace
}  // namespace quorlane
