/*
 * Checks three things about splitting a node and searching its children. A single combined call
 * must equal doing the partition and the children search as separate steps. A batch must give each
 * item what its own call gives. A batch must stop cleanly at its first failing item. SearchFixture
 * supplies a seeded matrix, its gradients, two feature tiles and the search settings, and
 * node_rows picks row subsets of several densities so the nodes span many sizes. Every comparison
 * is repeated under several pool-size overrides, so results may not depend on the thread count.
 * Parent bundles are copied before each call because the children search overwrites the passed
 * bundle with the derived child's histograms.
 */
#include "backend_cpu/node_search.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backend_cpu/backend_test_util.h"
#include "backend_cpu/histogram_subtraction.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

using testing_util::expect_same_bundle;
using testing_util::random_gradients;
using testing_util::random_u16_matrix;
using testing_util::random_u8_matrix;
using testing_util::same_bin;
using testing_util::same_bits;

// Both absent passes; otherwise every field must match, and the gain goes through same_bits rather
// than a tolerance, so any change in how the gain is summed fails the check.
void expect_same_split(const std::optional<SplitCandidate>& a, const std::optional<SplitCandidate>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  // Reached with a absent only when b is absent too, since the assertion above stops the test
  // otherwise.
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
    // The short-circuit skips rng() when one_in is 1, so all rows are kept; for one_in 240 about
    // 1000 of 240000 rows survive, for 4 about 60000. Rows are pushed in increasing order of r.
    if (one_in == 1 || rng() % one_in == 0) out.push_back(r);
  }
  return out;
}

// A matrix of 9 features in two tiles with its gradients, the search
// settings of the node tests, and children requests over it.
struct SearchFixture {
  static constexpr std::size_t kRows = 240000;

  // wide_bins switches to random_u16_matrix for the 16-bit bin case; the gradients take seed + 1
  // so their random stream differs from the matrix's.
  explicit SearchFixture(std::uint32_t seed, bool wide_bins = false)
      : m(wide_bins ? random_u16_matrix(kRows, 9, 300, 301, 0.05, seed) : random_u8_matrix(kRows, 9, 40, 0.05, seed)),
        grads(random_gradients(kRows, seed + 1)) {
    // The search must use the matrix's own missing bin, which depends on how the matrix was
    // generated.
    options.missing_bin = m.missing_bin;
    options.lambda_l2 = 1.0f;
    // settings holds a pointer into this same object, which is why copying is deleted below: a
    // copy would still point at the original's options.
    settings.options = &options;
  }
  SearchFixture(const SearchFixture&) = delete;
  SearchFixture& operator=(const SearchFixture&) = delete;

  // The returned request borrows parent and the fixture's tiles and settings, so it must not
  // outlive either. Ids 7 and 8 are the ones the first test gives its built and derived slices.
  SplitChildrenRequest request(HistogramBundle* parent, std::size_t min_rows) const {
    SplitChildrenRequest r;
    r.tiles = tiles;
    r.settings = &settings;
    r.parent_histograms = parent;
    r.left_id = 7;
    r.right_id = 8;
    r.min_rows = min_rows;
    return r;
  }

  const BinnedMatrix m;
  const std::vector<GradientPair> grads;
  // Feature ranges {0,4} and {4,9} split the 9 features into two tiles; the third test treats
  // {0,5} on a 4-feature matrix as past the matrix.
  const std::vector<FeatureTile> tiles = {{0, 4}, {4, 9}};
  SplitSearchOptions options;
  NodeSearchSettings settings;
};

// The partition and the children found in one pass equal the separate steps:
// apply_split_with_stats, then build_and_search_nodes with the smaller child
// built and the other derived from the parent's bundle. Nodes below the
// shared-routing size, shared, pooled, and sparse enough for the row layout
// (whose built child reads bins gathered beside its pairs); 8- and 16-bit
// bins; pool sizes 1, 3 and 8; and a minimum side size that refuses the
// children.
TEST(SplitNodeAndSearchChildren, EqualsTheSeparateSteps) {
  for (const bool wide_bins : {false, true}) {
    const SearchFixture f(41, wide_bins);
    SplitCandidate split;
    split.feature_index = 3;
    split.threshold_bin = 13;
    split.default_left = true;
    struct Case {
      std::uint32_t one_in;
      std::size_t min_rows;
    };
    // one_in 240, 60, 4, 1 and the 1000 of the next test give nodes of roughly 1000, 4000, 60000,
    // 240000 and 240 rows; min_rows 1000000 exceeds every node, so that case must refuse the
    // children.
    for (const Case c : {Case{240, 1}, Case{60, 1}, Case{4, 1}, Case{1, 1}, Case{100, 1000000}}) {
      // A fixed seed of 43 gives the same node rows for both bin widths.
      const NodeSlice node{node_rows(SearchFixture::kRows, c.one_in, 43), 3};
      for (const std::size_t pool : {1u, 3u, 8u}) {
        SCOPED_TRACE("node rows " + std::to_string(node.row_indices.size()) + " pool " + std::to_string(pool) +
                     " min rows " + std::to_string(c.min_rows));
        const ScopedPoolSizeOverride threads(pool);
        const HistogramBundle parent = build_histograms(f.m, f.grads, node, f.tiles);
        // Separate steps.
        const PartitionResult expected = apply_split_with_stats(f.m, f.grads, node, split);
        // The smaller child is built; on a tie, the left one.
        const bool left_built = expected.left_rows.size() <= expected.right_rows.size();
        const NodeSlice built{left_built ? expected.left_rows : expected.right_rows, left_built ? 7u : 8u};
        const NodeSlice derived{left_built ? expected.right_rows : expected.left_rows, left_built ? 8u : 7u};
        // Starts as the parent's bundle; build_and_search_nodes turns it into the derived child's
        // histograms, which the one-pass call must reproduce in parent_copy.
        HistogramBundle expected_derived = parent;
        const NodeSearchResult expected_children = build_and_search_nodes(
            f.m, f.grads, f.tiles, f.settings, {&built, nullptr}, &expected_derived, {&derived, nullptr});
        // One pass.
        HistogramBundle parent_copy = parent;
        SplitChildrenRequest request = f.request(&parent_copy, c.min_rows);
        const SplitNodeResult found = split_node_and_search_children(f.m, f.grads, node, split, &request);
        EXPECT_EQ(found.partition.left_rows, expected.left_rows);
        EXPECT_EQ(found.partition.right_rows, expected.right_rows);
        EXPECT_TRUE(same_bin(found.partition.left_stats, expected.left_stats));
        EXPECT_TRUE(same_bin(found.partition.right_stats, expected.right_stats));
        // A refused search still partitions, so the checks above apply to this case too; only the
        // children are skipped.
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
}

// A batch gives every item what its own call gives: nodes of every routing
// size, items without children and items whose children the minimum side
// size refuses, at pool sizes 1, 3 and 8.
TEST(SplitNodesAndSearchChildren, EqualsOneCallPerItem) {
  const SearchFixture f(51);
  struct Case {
    std::uint32_t one_in;
    std::size_t min_rows;
    bool children;
  };
  const std::vector<Case> cases = {{240, 1, true}, {60, 1, true},      {4, 1, true},    {1, 1, true},
                                   {60, 1, false}, {4, 1000000, true}, {1000, 1, true}, {4, 1, false}};
  std::vector<NodeSlice> nodes;
  std::vector<SplitCandidate> splits;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // Each item gets its own seed, 53 + k, so no two nodes share rows.
    nodes.push_back(NodeSlice{node_rows(SearchFixture::kRows, cases[k].one_in, 53 + static_cast<std::uint32_t>(k)), 3});
    SplitCandidate split;
    // Over the 8 items this picks features 0 to 7 and thresholds 5 to 26, with default_left
    // alternating.
    split.feature_index = static_cast<std::uint32_t>(k % 9);
    split.threshold_bin = 5 + static_cast<std::uint32_t>(3 * k);
    split.default_left = k % 2 == 0;
    splits.push_back(split);
  }
  for (const std::size_t pool : {1u, 3u, 8u}) {
    SCOPED_TRACE("pool " + std::to_string(pool));
    const ScopedPoolSizeOverride threads(pool);
    std::vector<HistogramBundle> parents;
    for (const NodeSlice& node : nodes) parents.push_back(build_histograms(f.m, f.grads, node, f.tiles));
    // Batch and single calls each overwrite their own copy of the parents, so the two sets can be
    // compared afterwards.
    std::vector<HistogramBundle> one_parents = parents;
    std::vector<HistogramBundle> batch_parents = parents;
    std::vector<SplitChildrenRequest> one_requests(cases.size());
    std::vector<SplitChildrenRequest> batch_requests(cases.size());
    std::vector<SplitBatchItem> items(cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
      one_requests[k] = f.request(&one_parents[k], cases[k].min_rows);
      batch_requests[k] = f.request(&batch_parents[k], cases[k].min_rows);
      items[k].node = &nodes[k];
      items[k].split = &splits[k];
      // A null children request means the item is only partitioned.
      items[k].children = cases[k].children ? &batch_requests[k] : nullptr;
    }
    std::exception_ptr error;
    // The return value is the count of items completed, so every item must finish.
    ASSERT_EQ(split_nodes_and_search_children(f.m, f.grads, items, error), items.size());
    EXPECT_FALSE(error);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE("item " + std::to_string(k) + ", node rows " + std::to_string(nodes[k].row_indices.size()));
      const SplitNodeResult one = split_node_and_search_children(f.m, f.grads, nodes[k], splits[k],
                                                                 cases[k].children ? &one_requests[k] : nullptr);
      const SplitNodeResult& found = items[k].result;
      EXPECT_EQ(found.partition.left_rows, one.partition.left_rows);
      EXPECT_EQ(found.partition.right_rows, one.partition.right_rows);
      EXPECT_TRUE(same_bin(found.partition.left_stats, one.partition.left_stats));
      EXPECT_TRUE(same_bin(found.partition.right_stats, one.partition.right_stats));
      ASSERT_EQ(found.children_searched, one.children_searched);
      // The children are searched only when they were requested and the minimum side size is 1;
      // the 1000000 case refuses them.
      EXPECT_EQ(found.children_searched, cases[k].children && cases[k].min_rows == 1);
      if (!found.children_searched) continue;
      EXPECT_EQ(found.left_built, one.left_built);
      expect_same_bundle(found.children.built, one.children.built);
      expect_same_bundle(batch_parents[k], one_parents[k]);
      expect_same_split(found.children.built_split, one.children.built_split);
      expect_same_split(found.children.derived_split, one.children.derived_split);
    }
  }
}

// A batch stops at the first item whose own call would throw, whatever the
// routing size of the failing nodes (a bad row in a routed piece, a split
// feature past the matrix, a tile past the matrix in the children's build):
// the items before it are done, its error is the
// one reported, and the parent histograms from it on are untouched, so those
// items can still be split on their own.
TEST(SplitNodesAndSearchChildren, StopsAtTheFirstFailingItem) {
  const std::size_t rows = 60000;
  // 60000 rows with no missing values, 4 features of 20 bins.
  const BinnedMatrix m = random_u8_matrix(rows, 4, 20, 0.0, 61);
  const auto grads = random_gradients(rows, 62);
  const std::vector<FeatureTile> tiles = {{0, 4}};
  SplitSearchOptions options;
  options.missing_bin = m.missing_bin;
  NodeSearchSettings settings;
  settings.options = &options;
  RowIndices bad_rows = node_rows(rows, 2, 63);
  // Puts a row index past the last row in the middle of the node, so the failure falls inside the
  // node rather than at its first row.
  bad_rows[bad_rows.size() / 2] = static_cast<std::uint32_t>(rows + 5);
  const NodeSlice good{node_rows(rows, 3, 64), 3};
  const NodeSlice bad_row{bad_rows, 4};
  SplitCandidate split;
  split.feature_index = 1;
  split.threshold_bin = 9;
  SplitCandidate bad_feature = split;
  // Index 4 is one past the matrix's 4 features.
  bad_feature.feature_index = 4;
  // Turns an error into EngineError's message, or "no error" when the pointer is null, so batch
  // errors can be compared with single-call errors by text.
  auto message = [](const std::exception_ptr& error) -> std::string {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const EngineError& e) {
      return e.what();
    }
    return "no error";
  };
  // Partition-only call; records the message the batch must later report for the same inputs.
  auto single = [&](const NodeSlice& node, const SplitCandidate& s) {
    try {
      split_node_and_search_children(m, grads, node, s, nullptr);
    } catch (...) {
      return message(std::current_exception());
    }
    return std::string("no error");
  };
  const std::string row_error = single(bad_row, split);
  const std::string feature_error = single(good, bad_feature);
  const HistogramBundle parent = build_histograms(m, grads, good, tiles);
  const std::vector<FeatureTile> bad_tiles = {{0, 5}};
  std::string tile_error = "no error";
  // Partition succeeds here; only the children's build over {0,5} fails.
  try {
    HistogramBundle parent_copy = parent;
    SplitChildrenRequest request;
    request.tiles = bad_tiles;
    request.settings = &settings;
    request.parent_histograms = &parent_copy;
    split_node_and_search_children(m, grads, good, split, &request);
  } catch (...) {
    tile_error = message(std::current_exception());
  }
  ASSERT_NE(row_error, "no error");
  ASSERT_NE(feature_error, "no error");
  ASSERT_NE(tile_error, "no error");
  // The row and feature messages must differ, or the second case could not tell which item's error
  // was reported.
  ASSERT_NE(row_error, feature_error);
  // With kNone, no call gets the bad tiles.
  constexpr std::size_t kNone = SIZE_MAX;
  struct Case {
    std::vector<std::pair<const NodeSlice*, const SplitCandidate*>> calls;
    std::size_t done;
    std::string error;
    std::size_t bad_tiles_at = kNone;  // the call whose children's build gets tiles past the matrix
  };
  // Traces: items 0 ok then a bad row gives 1 done; a bad feature after an ok item gives 1; a bad
  // feature first gives 0; bad tiles at item 1 give 1; bad tiles at item 0 give 0 and that tile
  // error is reported rather than the later bad row's.
  const std::vector<Case> cases = {
      {{{&good, &split}, {&bad_row, &split}, {&good, &bad_feature}}, 1, row_error},
      {{{&good, &split}, {&good, &bad_feature}, {&bad_row, &split}}, 1, feature_error},
      {{{&good, &bad_feature}, {&good, &split}}, 0, feature_error},
      {{{&good, &split}, {&good, &split}, {&good, &split}}, 1, tile_error, 1},
      {{{&good, &split}, {&good, &split}, {&bad_row, &split}}, 0, tile_error, 0},
  };
  for (const std::size_t pool : {1u, 8u}) {
    const ScopedPoolSizeOverride threads(pool);
    for (const Case& c : cases) {
      // Each item overwrites its own copy, so untouched copies can be checked against parent
      // afterwards.
      std::vector<HistogramBundle> parents(c.calls.size(), parent);
      std::vector<SplitChildrenRequest> requests(c.calls.size());
      std::vector<SplitBatchItem> items(c.calls.size());
      for (std::size_t k = 0; k < c.calls.size(); ++k) {
        // The bad-tiles vector is wrapped in a span so both branches of the conditional have the
        // same type.
        requests[k].tiles = k == c.bad_tiles_at ? std::span<const FeatureTile>(bad_tiles) : tiles;
        requests[k].settings = &settings;
        requests[k].parent_histograms = &parents[k];
        items[k].node = c.calls[k].first;
        items[k].split = c.calls[k].second;
        items[k].children = &requests[k];
      }
      std::exception_ptr error;
      EXPECT_EQ(split_nodes_and_search_children(m, grads, items, error), c.done);
      EXPECT_EQ(message(error), c.error);
      for (std::size_t k = 0; k < c.calls.size(); ++k) {
        // Items from the failing one on must report no children search.
        EXPECT_EQ(items[k].result.children_searched, k < c.done);
        // Their parent bundles must still equal parent, so those items can be retried one at a
        // time.
        if (k >= c.done) expect_same_bundle(parents[k], parent);
      }
    }
  }
}

}  // namespace
}  // namespace quorlane
