/*
 * Tests build_histograms and build_feature_histograms_for_tile against a plain reference that sums
 * one feature at a time from the row-major layout, and requires the same bits. The cases cover u8
 * and u16 storage, contiguous and scattered nodes, overlapping tiles and pool sizes 1, 2 and 8.
 * Further tests cover the flush-to-zero scalar fallback, where missing rows land, empty nodes, the
 * order in which input errors are reported, naming of the first bad row in large nodes, and
 * histogram_build_uses_pool's threshold. ScopedPoolSizeOverride sets the pool size for its scope
 * only.
 */
#include "backend_cpu/histogram.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <numeric>
#include <string>

#include "backend_cpu/backend_test_util.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

using testing_util::random_gradients;
using testing_util::random_u16_matrix;
using testing_util::random_u8_matrix;
using testing_util::same_bin;

// Plain reference: one feature at a time, rows in node order, reading the
// row-major layout (a different layout from the one the builder reads).
HistogramBundle reference_bundle(const BinnedMatrix& m, const std::vector<GradientPair>& grads,
                                 const NodeSlice& node, const std::vector<FeatureTile>& tiles) {
  HistogramBundle bundle;
  bundle.node_id = node.node_id;
  // One slot beyond the larger of max_bin and missing_bin, so both have a slot: u8 with max_bin 30
  // and missing 255 gives 256 slots, and u16 with 300 and 300 gives 301.
  const std::size_t slots = std::max(m.max_bin, m.missing_bin) + 1u;
  for (const FeatureTile& tile : tiles) {
    for (std::uint32_t f = tile.start_feature; f < tile.end_feature; ++f) {
      // One histogram per feature, in tile order; a feature listed in two tiles gets two
      // histograms.
      FeatureHistogram h{HistogramBins(slots), f};
      // Rows are added in node order, which fixes the float summation order the builder must
      // reproduce to match bit for bit.
      for (std::uint32_t r : node.row_indices) {
        HistogramBin& bin = h.bins[m.bin(r, f)];
        bin.sum_gradient += grads[r].gradient;
        bin.sum_hessian += grads[r].hessian;
        bin.sum_gradient_sq += grads[r].gradient * grads[r].gradient;
        bin.count += 1;
      }
      bundle.feature_histograms.push_back(std::move(h));
    }
  }
  return bundle;
}

void expect_same_bundle(const HistogramBundle& actual, const HistogramBundle& expected) {
  ASSERT_EQ(actual.node_id, expected.node_id);
  ASSERT_EQ(actual.feature_histograms.size(), expected.feature_histograms.size());
  for (std::size_t j = 0; j < expected.feature_histograms.size(); ++j) {
    const auto& a = actual.feature_histograms[j];
    const auto& e = expected.feature_histograms[j];
    ASSERT_EQ(a.feature_index, e.feature_index) << "histogram " << j;
    ASSERT_EQ(a.bins.size(), e.bins.size()) << "histogram " << j;
    for (std::size_t b = 0; b < e.bins.size(); ++b) {
      // ASSERT returns from this helper at the first differing bin, so one fault is reported once.
      ASSERT_TRUE(same_bin(a.bins[b], e.bins[b])) << "histogram " << j << " bin " << b;
    }
  }
}

RowIndices every_row(std::size_t n) {
  RowIndices rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// About two rows in three, or one in `one_in` rows (a node sparse enough to
// read the row layout).
RowIndices scattered_rows(std::size_t n, std::uint32_t seed, std::uint32_t one_in = 0) {
  RowIndices rows;
  std::mt19937 rng(seed);
  for (std::uint32_t r = 0; r < n; ++r) {
    // With one_in 0, a row is kept unless rng() % 3 == 0 (about two in three); otherwise about one
    // row in one_in is kept, e.g. roughly 2000 of 200000 rows at one_in 100.
    if (one_in == 0 ? rng() % 3 != 0 : rng() % one_in == 0) rows.push_back(r);
  }
  return rows;
}

struct BuildCase {
  std::string name;
  bool wide;           // 16-bit storage
  std::uint16_t max_bin;
  std::uint16_t missing_bin;
  std::size_t rows;
  std::size_t features;
  bool contiguous;     // node rows 0..n-1
  std::vector<FeatureTile> tiles;
  std::uint32_t one_in = 0;  // else one row in `one_in` (0: two in three)
};

TEST(BuildHistograms, MatchesPlainReferenceBitForBitAtEveryPoolSize) {
  // Each case sets the storage width, the bin limits, the node shape and a tile layout, including
  // tiles out of order and tiles that overlap.
  const std::vector<BuildCase> cases = {
      {"u8 all rows", false, 30, 255, 3000, 7, true, {{0, 3}, {3, 7}}},
      {"u8 subset rows", false, 254, 255, 5000, 5, false, {{0, 5}}},
      {"u8 feature in two tiles", false, 16, 255, 800, 4, false, {{1, 3}, {2, 4}, {0, 1}}},
      {"u16 missing above max_bin", true, 700, 1023, 4000, 6, false, {{0, 2}, {2, 6}}},
      {"u16 missing equals max_bin", true, 300, 300, 2500, 3, true, {{0, 3}}},
      {"u16 small max_bin", true, 20, 21, 70000, 4, false, {{0, 1}, {1, 4}}},
      {"u16 many slots (narrow blocks)", true, 2999, 3000, 3000, 5, false, {{0, 5}}},
      {"u8 pool-sized node", false, 63, 255, 70000, 9, true, {{0, 4}, {4, 9}}},
      {"u8 sparse node (row layout)", false, 254, 255, 200000, 11, false, {{0, 6}, {6, 11}}, 100},
      {"u16 sparse node (row layout)", true, 700, 1023, 150000, 5, false, {{1, 5}, {0, 1}}, 150},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the u16 helper takes a missing bin; the u8 cases list 255 in missing_bin but do not
    // pass it.
    const BinnedMatrix m = c.wide ? random_u16_matrix(c.rows, c.features, c.max_bin, c.missing_bin, 0.1, 11)
                                  : random_u8_matrix(c.rows, c.features, static_cast<std::uint8_t>(c.max_bin), 0.1, 11);
    const auto grads = random_gradients(c.rows, 5);
    // Node id 42 must come back unchanged in the bundle the builder returns.
    const NodeSlice node{c.contiguous ? every_row(c.rows) : scattered_rows(c.rows, 3, c.one_in), 42};
    const HistogramBundle expected = reference_bundle(m, grads, node, c.tiles);
    // The same expected bundle is used at every pool size, so the result must not depend on how
    // work is split across threads.
    for (std::size_t pool : {1, 2, 8}) {
      SCOPED_TRACE("pool " + std::to_string(pool));
      ScopedPoolSizeOverride override_pool(pool);
      expect_same_bundle(build_histograms(m, grads, node, c.tiles), expected);
    }
  }
}

TEST(BuildHistograms, FlushToZeroModeFallsBackToTheScalarKernelWithTheSameBits) {
  // With FTZ set the whole-bin vector update is not safe for the count lane;
  // the scalar kernel must then give the same sums.
  const BinnedMatrix m = random_u8_matrix(5000, 5, 100, 0.1, 21);
  const auto grads = random_gradients(5000, 22);
  const NodeSlice node{scattered_rows(5000, 23), 4};
  const std::vector<FeatureTile> tiles{{0, 5}};
  const HistogramBundle expected = reference_bundle(m, grads, node, tiles);
  ScopedPoolSizeOverride one(1);
  // The saved register is restored right after the build, so later code does not run in this mode.
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8040);
  const HistogramBundle scalar = build_histograms(m, grads, node, tiles);
  // Restoring before the comparison keeps the check itself out of the altered mode.
  _mm_setcsr(csr);
  expect_same_bundle(scalar, expected);
}

TEST(BuildHistograms, TileStepMatchesReference) {
  const BinnedMatrix m = random_u8_matrix(500, 6, 40, 0.2, 9);
  const auto grads = random_gradients(500, 4);
  const NodeSlice node{scattered_rows(500, 8), 3};
  const FeatureTile tile{2, 6};
  const auto expected = reference_bundle(m, grads, node, {tile});
  // histogram_bin_count(m) supplies the slot count that build_histograms would use for this
  // matrix.
  const auto actual = build_feature_histograms_for_tile(m, grads, node, tile, histogram_bin_count(m));
  // Wrapping the tile's histograms with the node id lets the same comparator check them.
  HistogramBundle wrapped{actual, node.node_id};
  expect_same_bundle(wrapped, expected);
}

TEST(BuildHistograms, MissingRowsLandInTheMissingSlot) {
  // 16-bit matrix whose missing bin lies above max_bin: every accepted bin has a slot.
  const BinnedMatrix m = BinnedMatrix::new_u16(4, 1, 3, 9, {0, 9, 9, 3});
  const std::vector<GradientPair> grads = {{1.0f, 1.0f}, {2.0f, 0.5f}, {-3.0f, 0.25f}, {4.0f, 1.0f}};
  const NodeSlice node{every_row(4), 1};
  const HistogramBundle bundle = build_histograms(m, grads, node, std::vector<FeatureTile>{{0, 1}});
  const auto& bins = bundle.feature_histograms.at(0).bins;
  ASSERT_EQ(bins.size(), 10u);
  EXPECT_EQ(bins[9].count, 2u);
  EXPECT_EQ(bins[9].sum_gradient, -1.0f);
  EXPECT_EQ(bins[9].sum_hessian, 0.75f);
  EXPECT_EQ(bins[9].sum_gradient_sq, 13.0f);
  EXPECT_EQ(bins[0].count, 1u);
  EXPECT_EQ(bins[3].count, 1u);
}

TEST(BuildHistograms, EmptyNodeGivesZeroedHistogramsWithNodeId) {
  const BinnedMatrix m = random_u8_matrix(10, 3, 5, 0.0, 1);
  const auto grads = random_gradients(10, 1);
  // No rows: the bins must stay zero, but the bundle still carries id 77 and one histogram per
  // tile feature.
  const NodeSlice node{{}, 77};
  const HistogramBundle bundle = build_histograms(m, grads, node, std::vector<FeatureTile>{{0, 3}});
  EXPECT_EQ(bundle.node_id, 77u);
  ASSERT_EQ(bundle.feature_histograms.size(), 3u);
  for (const auto& h : bundle.feature_histograms) {
    ASSERT_EQ(h.bins.size(), 256u);
    for (const auto& b : h.bins) EXPECT_TRUE(same_bin(b, HistogramBin{}));
  }
}

TEST(BuildHistograms, ErrorsInTheirOrder) {
  const BinnedMatrix m = random_u8_matrix(10, 3, 5, 0.0, 1);
  const auto grads = random_gradients(10, 1);
  const auto short_grads = random_gradients(9, 1);
  const NodeSlice node{every_row(10), 0};
  const NodeSlice bad_node{{0, 10}, 0};
  const std::vector<FeatureTile> none;
  const std::vector<FeatureTile> ok{{0, 3}};
  const std::vector<FeatureTile> past_end{{0, 2}, {2, 4}};
  struct Case {
    std::string name;
    const std::vector<GradientPair>* grads;
    const NodeSlice* node;
    const std::vector<FeatureTile>* tiles;
    EngineError::Kind kind;
    std::string message;
  };
  // The order is gradient length, then empty tiles, then row bounds, then tile end. A short
  // gradient list wins over both an empty tile list and a bad row. The row error alone has kind
  // Core and a "validation error:" prefix.
  const std::vector<Case> cases = {
      {"gradient length beats empty tiles", &short_grads, &node, &none, EngineError::Kind::ContractViolation,
       "gradients length 9 does not match row_count 10"},
      {"empty tiles", &grads, &node, &none, EngineError::Kind::ContractViolation, "feature_tiles cannot be empty"},
      {"gradient length", &short_grads, &bad_node, &ok, EngineError::Kind::ContractViolation,
       "gradients length 9 does not match row_count 10"},
      {"row out of bounds", &grads, &bad_node, &past_end, EngineError::Kind::Core,
       "validation error: row index 10 is out of bounds for row_count 10"},
      {"tile past feature_count", &grads, &node, &past_end, EngineError::Kind::ContractViolation,
       "feature tile end 4 exceeds feature_count 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      build_histograms(m, *c.grads, *c.node, *c.tiles);
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A tile ending exactly at feature_count is accepted.
  EXPECT_EQ(build_histograms(m, grads, node, ok).feature_histograms.size(), 3u);
  // The tile-level entry point rejects a tile ending past feature_count as well.
  EXPECT_THROW(build_feature_histograms_for_tile(m, grads, node, {1, 4}, 256), EngineError);
}

// Large nodes check their rows chunk by chunk while gathering; the error must
// still name the node's first bad row, and come before a later check's.
TEST(BuildHistograms, RowErrorsOfLargeNodesNameTheFirstBadRow) {
  const std::size_t rows = 40000;
  const BinnedMatrix m = random_u8_matrix(rows, 8, 30, 0.0, 3);
  const auto grads = random_gradients(rows, 4);
  NodeSlice node{every_row(rows), 0};
  node.row_indices[30000] = 40005;  // a later chunk
  node.row_indices[2500] = 40001;   // the first bad row
  const std::vector<FeatureTile> ok{{0, 8}};
  const std::vector<FeatureTile> past_end{{0, 9}};
  // Pool sizes 1 and 4 give the same message, so parallel chunk checks still report the node's
  // first bad row.
  for (const std::size_t pool : {1u, 4u}) {
    ScopedPoolSizeOverride override_pool(pool);
    for (const auto* tiles : {&ok, &past_end}) {
      SCOPED_TRACE("pool " + std::to_string(pool) + (tiles == &ok ? " good tiles" : " tile past the end"));
      try {
        build_histograms(m, grads, node, *tiles);
        ADD_FAILURE() << "no error";
      } catch (const EngineError& e) {
        // Row 2500 holds 40001 and row 30000 holds 40005; only the earlier one is named, even when
        // the tile is also out of range.
        EXPECT_EQ(e.message(), "validation error: row index 40001 is out of bounds for row_count 40000");
      }
    }
  }
}

TEST(BuildHistograms, PoolThreshold) {
  // The boundary lies between 65535 and 65536 in the first argument with the other two at 2.
  EXPECT_TRUE(histogram_build_uses_pool(65536, 2, 2));
  EXPECT_FALSE(histogram_build_uses_pool(65535, 2, 2));
  EXPECT_FALSE(histogram_build_uses_pool(1 << 20, 8, 1));
  EXPECT_FALSE(histogram_build_uses_pool(1 << 20, 1, 8));  // one feature: rows must stay in order
  // Here the product wraps around size_t, yet the answer is still true, so the threshold must not
  // be read from a wrapped product.
  EXPECT_TRUE(histogram_build_uses_pool(std::size_t{1} << 62, 8, 2));  // overflowing product
}

}  // namespace
}  // namespace quorlane
