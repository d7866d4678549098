/*
 * Tests conversion between nested rows and a flat row-major matrix: flatten_rows concatenates rows
 * and refuses empty or ragged input with ContractViolation, while dense_rows_from_flat_values
 * splits a flat list back into rows and refuses bad shapes with a CoreError.
 */
#include <gtest/gtest.h>

#include <vector>

#include "binning/rows.h"
#include "core/error.h"
#include "model/error.h"

namespace quorlane {
namespace {

using Rows = std::vector<std::vector<float>>;

TEST(RowsTest, FlattenRows) {
  const FlatRows flat = flatten_rows(Rows{{1, 2}, {3, 4}, {5, 6}});
  EXPECT_EQ(flat.values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(flat.row_count, 3u);
  EXPECT_EQ(flat.feature_count, 2u);

  struct Case {
    Rows rows;
    const char* message;
  };
  // The first row fixes the expected width, and the error names the first row that differs from
  // it.
  const Case cases[] = {
      {{}, "rows cannot be empty"},
      {{{}}, "rows must include at least one feature"},
      {{{1, 2}, {3}}, "row 1 feature count 1 does not match expected 2"},
      {{{1}, {2}, {3, 4, 5}}, "row 2 feature count 3 does not match expected 1"},
  };
  for (const auto& c : cases) {
    try {
      flatten_rows(c.rows);
      ADD_FAILURE() << c.message;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::ContractViolation);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(RowsTest, DenseRowsFromFlatValues) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(dense_rows_from_flat_values(values, 2, 3), (Rows{{1, 2, 3}, {4, 5, 6}}));
  // Six rows of one feature each split the same six values.
  EXPECT_EQ(dense_rows_from_flat_values(values, 6, 1).size(), 6u);
  struct Case {
    std::size_t rows, features;
    const char* text;
  };
  // Zero counts are reported before the length check, even though 6 values would mismatch those
  // shapes too.
  const Case cases[] = {
      {2, 4, "validation error: matrix values length 6 does not match row_count * feature_count 8"},
      {2, 0, "validation error: feature_count must be greater than 0"},
      {0, 3, "validation error: row_count must be greater than 0"},
  };
  for (const auto& c : cases) {
    try {
      dense_rows_from_flat_values(values, c.rows, c.features);
      ADD_FAILURE() << c.text;
    } catch (const CoreError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace quorlane
