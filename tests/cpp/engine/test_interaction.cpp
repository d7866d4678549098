/*
 * Checks the interaction-constraint index: how feature groups become per-feature group bitmasks,
 * how a split narrows a node's mask of open groups, and which features a mask still allows. It
 * also checks the error messages for bad groups and the filtering of a histogram bundle down to
 * allowed features. Each mask bit stands for one group, so a feature in groups 0 and 1 gets mask
 * 0b11 = 3.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/interaction.h"
#include "model/error.h"

namespace quorlane {
namespace {

using Groups = std::vector<std::vector<std::uint32_t>>;

// Returns, in ascending order, every feature below feature_count that the index allows under the
// mask, so a whole allowed set can be compared in one assertion.
std::vector<std::uint32_t> allowed_features(const InteractionConstraintIndex& index, std::uint64_t mask,
                                            std::uint32_t feature_count) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t f = 0; f < feature_count; ++f) {
    if (index.feature_allowed(f, mask)) out.push_back(f);
  }
  return out;
}

TEST(InteractionTest, MasksAndChildMasksOfOverlappingGroups) {
  const Groups groups{{0, 1}, {1, 2}};
  const auto index = InteractionConstraintIndex::from_constraints(groups, 4);
  ASSERT_TRUE(index.has_value());
  // Feature 0 is only in group 0 (bit value 1), and feature 1 is in both groups (1 | 2 = 3).
  // Feature 2 is only in group 1 (2), and feature 3 is in no group (0).
  EXPECT_EQ(index->feature_group_masks, (std::vector<std::uint64_t>{1, 3, 2, 0}));
  EXPECT_EQ(index->group_count, 2u);
  const std::uint64_t root = index->root_mask();
  // Two groups give a root mask with both low bits open, 0b11 = 3.
  EXPECT_EQ(root, 3u);

  struct Case {
    std::uint32_t split_feature;
    std::uint64_t child_mask;
    std::vector<std::uint32_t> allowed;
  };
  const Case cases[] = {
      {0, 1, {0, 1, 3}},     // group 0 only: feature 2 is closed
      {1, 3, {0, 1, 2, 3}},  // in both groups: everything stays open
      {2, 2, {1, 2, 3}},
      {3, 3, {0, 1, 2, 3}},  // ungrouped: mask unchanged
      {9, 3, {0, 1, 2, 3}},  // past the table: mask unchanged
  };
  for (const Case& c : cases) {
    // The cases show the parent mask intersected with the split feature's groups, e.g. feature 2
    // gives 3 & 2 = 2. A feature with no groups, or one past the table, leaves the mask as it was.
    const std::uint64_t child = index->child_mask(c.split_feature, root);
    EXPECT_EQ(child, c.child_mask) << c.split_feature;
    EXPECT_EQ(allowed_features(*index, child, 4), c.allowed) << c.split_feature;
  }
  // Deeper: after 0 then 1 only group 0 is open.
  EXPECT_EQ(index->child_mask(1, index->child_mask(0, root)), 1u);
  // Feature 100 lies past the table and is allowed even under an empty mask, just as ungrouped
  // feature 3 stays allowed in every case above.
  EXPECT_TRUE(index->feature_allowed(100, 0));
}

TEST(InteractionTest, NoGroupsGiveNoIndex) {
  EXPECT_FALSE(InteractionConstraintIndex::from_constraints({}, 5).has_value());
}

TEST(InteractionTest, SixtyFourGroupsOpenEveryBit) {
  Groups groups;
  for (std::uint32_t g = 0; g < 64; ++g) groups.push_back({g});
  const auto index = InteractionConstraintIndex::from_constraints(groups, 64);
  ASSERT_TRUE(index.has_value());
  // Sixty-four single-feature groups fill every bit of the 64-bit root mask, and group 63 lands on
  // the top bit.
  EXPECT_EQ(index->root_mask(), ~std::uint64_t{0});
  EXPECT_EQ(index->feature_group_masks[63], std::uint64_t{1} << 63);
  EXPECT_EQ(index->child_mask(63, index->root_mask()), std::uint64_t{1} << 63);
}

TEST(InteractionTest, Errors) {
  struct Case {
    Groups groups;
    std::size_t feature_count;
    std::string message;
  };
  // 65 groups is one more than a 64-bit mask has bits, so building must fail.
  Groups too_many(65, std::vector<std::uint32_t>{0});
  const Case cases[] = {
      {too_many, 3, "interaction_constraints supports at most 64 groups (got 65)"},
      {{{7}}, 7, "interaction_constraints group 0 references feature 7 which exceeds feature_count 7"},
      {{{0, 1}, {2, 9}}, 5, "interaction_constraints group 1 references feature 9 which exceeds feature_count 5"},
  };
  for (const Case& c : cases) {
    try {
      InteractionConstraintIndex::from_constraints(c.groups, c.feature_count);
      // Reaching this line means nothing was thrown; the expected message names the failing case.
      FAIL() << c.message;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::InvalidConfig);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Empty groups and repeats are left to parameter validation.
  EXPECT_TRUE(InteractionConstraintIndex::from_constraints(Groups{{}, {1, 1}}, 2).has_value());
}

TEST(InteractionTest, FilterKeepsAllowedHistogramsInOrder) {
  const Groups groups{{0, 1}, {1, 2}};
  const auto index = InteractionConstraintIndex::from_constraints(groups, 4);
  HistogramBundle bundle;
  bundle.node_id = 42;
  // Histograms go in unsorted as 3, 2, 0, 1, and each bin's gradient sum carries its feature
  // index, so the survivors can be told apart after filtering.
  for (std::uint32_t f : {3u, 2u, 0u, 1u}) {
    FeatureHistogram h;
    h.feature_index = f;
    h.bins.assign(2, HistogramBin{static_cast<float>(f), 1.0f, 0.0f, 1});
    bundle.feature_histograms.push_back(h);
  }
  // Mask 1 leaves only group 0 open, so feature 2 (group 1 only) is dropped. Ungrouped feature 3
  // stays, and the survivors keep their input order 3, 0, 1.
  const HistogramBundle filtered = index->filter_allowed(bundle, 1);
  EXPECT_EQ(filtered.node_id, 42u);
  ASSERT_EQ(filtered.feature_histograms.size(), 3u);
  const std::uint32_t want[] = {3, 0, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(filtered.feature_histograms[i].feature_index, want[i]);
    EXPECT_EQ(filtered.feature_histograms[i].bins[0].sum_gradient, static_cast<float>(want[i]));
  }
  // The input bundle still holds all four histograms, so filtering returns a new bundle instead of
  // changing its argument.
  EXPECT_EQ(bundle.feature_histograms.size(), 4u);
}

}  // namespace
}  // namespace quorlane
