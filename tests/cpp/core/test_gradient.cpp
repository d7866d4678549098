/*
 * Tests the gradient-side building blocks. It covers constructor validation for gradient pairs,
 * feature tiles and node slices, and the first-bad-row rule of validate_bounds against a plain
 * scan over random lists. It also checks copy_row_list, rows_are_consecutive and fill_row_sequence
 * against sequential scans at one and eight threads, on lists with flaws planted at several
 * positions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/capture_core_error.h"
#include "core/gradient.h"

namespace quorlane {
namespace {

using testing::capture_core_error;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(GradientTest, ConstructorsRefuseInvalidValues) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;  // nullptr: succeeds
  };
  // Finiteness is checked before the hessian sign, and the hessian must be strictly positive, so 0
  // and -0 are refused while 1e-30f passes. A tile is the half-open range from start to end, so
  // 4..5 holds one feature and 4..4 is empty.
  const std::vector<Case> cases = {
      {"pair ok", [] { GradientPair::create(-3.0f, 1e-30f); }, nullptr},
      {"pair NaN gradient", [] { GradientPair::create(kNaN, 1.0f); }, "gradient and hessian must be finite"},
      {"pair infinite hessian", [] { GradientPair::create(1.0f, kInf); }, "gradient and hessian must be finite"},
      {"finiteness before sign", [] { GradientPair::create(kInf, -1.0f); }, "gradient and hessian must be finite"},
      {"pair zero hessian", [] { GradientPair::create(1.0f, 0.0f); }, "hessian must be greater than 0"},
      {"pair negative zero hessian", [] { GradientPair::create(1.0f, -0.0f); }, "hessian must be greater than 0"},
      {"pair negative hessian", [] { GradientPair::create(1.0f, -2.0f); }, "hessian must be greater than 0"},
      {"tile of one feature", [] { FeatureTile::create(4, 5); }, nullptr},
      {"empty tile", [] { FeatureTile::create(4, 4); }, "feature tile must satisfy start_feature < end_feature"},
      {"reversed tile", [] { FeatureTile::create(5, 4); }, "feature tile must satisfy start_feature < end_feature"},
      {"empty slice", [] { NodeSlice::create(7, {}); }, "node row_indices cannot be empty"},
      {"slice in bounds", [] { NodeSlice::create(7, {0, 4, 2}).validate_bounds(5); }, nullptr},
      {"first out-of-bounds row", [] { NodeSlice::create(7, {0, 9, 5}).validate_bounds(5); },
       "row index 9 is out of bounds for row_count 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = capture_core_error(c.call);
    if (c.message == nullptr) {
      EXPECT_FALSE(error.has_value()) << error->what();
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), CoreError::Kind::Validation);
      EXPECT_EQ(error->message(), c.message);
    }
  }
  const auto tile = FeatureTile::create(4, 5);
  EXPECT_EQ(tile.size(), 1u);
  const auto slice = NodeSlice::create(7, {3, 1});
  EXPECT_EQ(slice.node_id, 7u);
  // The slice keeps its rows in the order given, unsorted.
  EXPECT_EQ(slice.row_indices, (RowIndices{3, 1}));
}

// The bound check against a plain scan: the first index at or past the row
// count is the one reported, wherever it sits and whatever larger indices
// follow it.
TEST(GradientTest, ValidateBoundsReportsTheFirstBadRowLikeAPlainScan) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t row_count = 1 + rng() % 5000;
    RowIndices rows(1 + rng() % 200);
    // Every row starts in range (row_count is 1..5000, length 1..200) before up to three bad
    // values are planted.
    for (auto& r : rows) r = static_cast<std::uint32_t>(rng() % row_count);
    const int bad = static_cast<int>(rng() % 4);  // 0..3 bad rows at random places
    for (int b = 0; b < bad; ++b) {
      // Half the bad values sit just past row_count and half sit near the u32 maximum, so the
      // check must report the first bad index by position, not the largest one.
      const std::uint32_t value = rng() % 2 ? static_cast<std::uint32_t>(row_count + rng() % 100)
                                            : std::numeric_limits<std::uint32_t>::max() - (rng() % 3);
      rows[rng() % rows.size()] = value;
    }
    std::optional<std::string> expected;
    for (std::uint32_t r : rows) {
      if (r >= row_count) {
        expected = "row index " + std::to_string(r) + " is out of bounds for row_count " + std::to_string(row_count);
        break;
      }
    }
    // Aggregate initialisation puts row_indices first and node_id second, bypassing create().
    const NodeSlice slice{rows, 0};
    const auto error = capture_core_error([&] { slice.validate_bounds(row_count); });
    ASSERT_EQ(error.has_value(), expected.has_value()) << "trial " << trial;
    if (error) {
      EXPECT_EQ(error->message(), *expected);
    }
  }
  const NodeSlice top{{0, std::numeric_limits<std::uint32_t>::max(), 5}, 0};
  // Row count 0: the first row is already out of bounds.
  EXPECT_EQ(capture_core_error([&] { top.validate_bounds(0); })->message(),
            "row index 0 is out of bounds for row_count 0");
  // With row_count equal to the u32 maximum, index 4294967295 is the first one out of range, since
  // valid indices stop at 4294967294.
  EXPECT_EQ(capture_core_error([&] { top.validate_bounds(4294967295u); })->message(),
            "row index 4294967295 is out of bounds for row_count 4294967295");
  // Past the u32 range every index is in bounds.
  EXPECT_FALSE(capture_core_error([&] { top.validate_bounds(std::size_t{1} << 32); }).has_value());
}

// The whole-list passes against plain scans, on lists of several chunks: a
// flaw at a chunk's first row (seen only across the chunk boundary), inside a
// chunk and at the end, at one and at eight threads.
TEST(GradientTest, WholeListPassesMatchPlainScans) {
  constexpr std::size_t n = 200003;
  std::vector<std::uint32_t> base(n);
  // base is 7, 8, 9, and so on: strictly ascending, consecutive, and ending at n + 6.
  for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<std::uint32_t>(7 + i);
  // Besides base, the lists include an empty list, a single row, and a descending pair at the u32
  // extremes.
  std::vector<std::vector<std::uint32_t>> lists{base, {}, {5}, {std::numeric_limits<std::uint32_t>::max(), 0}};
  // At each position the flaw is a repeated row, an adjacent swap, or a gap of one from there on.
  // A gap keeps the list ascending but not consecutive, and at n - 1 it lifts the last row to n +
  // 7.
  for (const std::size_t at : {std::size_t{65536}, std::size_t{100000}, n - 1}) {
    std::vector<std::uint32_t> repeated = base;
    repeated[at] = repeated[at - 1];
    std::vector<std::uint32_t> swapped = base;
    std::swap(swapped[at - 1], swapped[at]);
    std::vector<std::uint32_t> gap = base;
    for (std::size_t i = at; i < n; ++i) gap[i] += 1;
    lists.insert(lists.end(), {repeated, swapped, gap});
  }
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    for (std::size_t k = 0; k < lists.size(); ++k) {
      const std::vector<std::uint32_t>& rows = lists[k];
      bool ascending = true;
      bool consecutive = !rows.empty();
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && rows[i - 1] >= rows[i]) ascending = false;
        if (rows[i] != std::uint64_t{rows[0]} + i) consecutive = false;
      }
      // base ends at n + 6, so bound n + 7 accepts it while bound n + 6 rejects only its final
      // row.
      for (const std::size_t bound : {std::size_t{n + 7}, std::size_t{n + 6}}) {
        const bool below = rows.empty() || rows.back() < bound;
        // got is preset to the opposite of the expected answer, which proves copy_row_list writes
        // the flag in both directions. The copy must match the input whatever the flag says.
        bool got = !(ascending && below);
        const RowIndices copy = copy_row_list(rows, bound, threads, got);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), rows.begin(), rows.end())) << k;
        EXPECT_EQ(got, ascending && below) << "list " << k << " bound " << bound << " threads " << threads;
      }
      // An empty list is expected to count as not consecutive.
      EXPECT_EQ(rows_are_consecutive(rows, threads), consecutive) << "list " << k << " threads " << threads;
    }
    // filled starts as all ones, so any entry fill_row_sequence fails to write shows up; each
    // index i must hold i.
    std::vector<std::uint32_t> filled(n, 1);
    fill_row_sequence(filled, threads);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(filled[i], i);
  }
}

}  // namespace
}  // namespace quorlane
