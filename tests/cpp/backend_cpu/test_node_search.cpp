#include "backend_cpu/node_search.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>

#include "backend_cpu/backend_test_util.h"
#include "backend_cpu/histogram_subtraction.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

using testing_util::expect_same_bundle;
using testing_util::random_gradients;
using testing_util::random_u8_matrix;
using testing_util::same_bin;
using testing_util::same_bits;

void expect_same_split(const std::optional<SplitCandidate>& a, const std::optional<SplitCandidate>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->node_id, b->node_id);
  EXPECT_EQ(a->feature_index, b->feature_index);
  EXPECT_EQ(a->threshold_bin, b->threshold_bin);
  EXPECT_EQ(a->default_left, b->default_left);
  EXPECT_TRUE(same_bits(a->gain, b->gain));
}

// One row in `one_in` of the matrix's rows (all rows for 1), in order.
RowIndices node_rows(std::size_t rows, std::uint32_t one_in, std::uint32_t seed) {
  RowIndices out;
  std::mt19937 rng(seed);
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (one_in == 1 || rng() % one_in == 0) out.push_back(r);
  }
  return out;
}

// The partition and the children found in one pass equal the separate steps:
// apply_split_with_stats, then build_and_search_nodes with the smaller child
// built and the other derived from the parent's bundle. Nodes below the
// shared-routing size, shared, pooled, and sparse enough for the row layout;
// pool sizes 1, 3 and 8; and a minimum side size that refuses the children.
TEST(SplitNodeAndSearchChildren, EqualsTheSeparateSteps) {
  const std::size_t rows = 240000;
  const BinnedMatrix m = random_u8_matrix(rows, 9, 40, 0.05, 41);
  const auto grads = random_gradients(rows, 42);
  const std::vector<FeatureTile> tiles = {{0, 4}, {4, 9}};
  SplitSearchOptions options;
  options.missing_bin = m.missing_bin;
  options.lambda_l2 = 1.0f;
  NodeSearchSettings settings;
  settings.options = &options;
  SplitCandidate split;
  split.feature_index = 3;
  split.threshold_bin = 13;
  split.default_left = true;
  struct Case {
    std::uint32_t one_in;
    std::size_t min_rows;
  };
  for (const Case c : {Case{240, 1}, Case{60, 1}, Case{4, 1}, Case{1, 1}, Case{100, 1000000}}) {
    const NodeSlice node{node_rows(rows, c.one_in, 43), 3};
    for (const std::size_t pool : {1u, 3u, 8u}) {
      SCOPED_TRACE("node rows " + std::to_string(node.row_indices.size()) + " pool " + std::to_string(pool) +
                   " min rows " + std::to_string(c.min_rows));
      const ScopedPoolSizeOverride threads(pool);
      const HistogramBundle parent = build_histograms(m, grads, node, tiles);
      // Separate steps.
      const PartitionResult expected = apply_split_with_stats(m, grads, node, split);
      const bool left_built = expected.left_rows.size() <= expected.right_rows.size();
      const NodeSlice built{left_built ? expected.left_rows : expected.right_rows, left_built ? 7u : 8u};
      const NodeSlice derived{left_built ? expected.right_rows : expected.left_rows, left_built ? 8u : 7u};
      HistogramBundle expected_derived = parent;
      const NodeSearchResult expected_children =
          build_and_search_nodes(m, grads, tiles, settings, {&built, nullptr}, &expected_derived, {&derived, nullptr});
      // One pass.
      HistogramBundle parent_copy = parent;
      SplitChildrenRequest request;
      request.tiles = tiles;
      request.settings = &settings;
      request.parent_histograms = &parent_copy;
      request.left_id = 7;
      request.right_id = 8;
      request.min_rows = c.min_rows;
      const SplitNodeResult found = split_node_and_search_children(m, grads, node, split, &request);
      EXPECT_EQ(found.partition.left_rows, expected.left_rows);
      EXPECT_EQ(found.partition.right_rows, expected.right_rows);
      EXPECT_TRUE(same_bin(found.partition.left_stats, expected.left_stats));
      EXPECT_TRUE(same_bin(found.partition.right_stats, expected.right_stats));
      if (c.min_rows > node.row_indices.size()) {
        EXPECT_FALSE(found.children_searched);
        continue;
      }
      ASSERT_TRUE(found.children_searched);
      EXPECT_EQ(found.left_built, left_built);
      expect_same_bundle(found.children.built, expected_children.built);
      expect_same_bundle(parent_copy, expected_derived);
      expect_same_split(found.children.built_split, expected_children.built_split);
      expect_same_split(found.children.derived_split, expected_children.derived_split);
    }
  }
}

}  // namespace
}  // namespace quorlane
