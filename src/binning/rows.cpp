/*
 * Converts between a list of equal-length rows and one flat row-major buffer. flatten_rows checks
 * every row against the first row's length before it copies anything. dense_rows_from_flat_values
 * lets the DenseMatrixView shape check reject bad sizes, then cuts the buffer back into rows.
 */
#include "binning/rows.h"

#include <string>

#include "core/dataset.h"
#include "model/error.h"

namespace quorlane {

FlatRows flatten_rows(std::span<const std::vector<float>> rows) {
  if (rows.empty()) throw EngineError::contract_violation("rows cannot be empty");
  // The first row sets the width for all rows. For example, rows of sizes 3, 3, 2 fail at row 2
  // with "expected 3".
  const std::size_t expected = rows.front().size();
  if (expected == 0) throw EngineError::contract_violation("rows must include at least one feature");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != expected) {
      throw EngineError::contract_violation("row " + std::to_string(i) + " feature count " +
                                            std::to_string(rows[i].size()) + " does not match expected " +
                                            std::to_string(expected));
    }
  }
  FlatRows flat;
  flat.row_count = rows.size();
  flat.feature_count = expected;
  // The exact size is known after the checks, so the copies below never reallocate.
  flat.values.reserve(rows.size() * expected);
  for (const auto& row : rows) flat.values.insert(flat.values.end(), row.begin(), row.end());
  return flat;
}

std::vector<std::vector<float>> dense_rows_from_flat_values(std::span<const float> values, std::size_t row_count,
                                                            std::size_t feature_count) {
  // The shape check runs before any row is built, so a size mismatch throws with nothing
  // allocated.
  const DenseMatrixView view = DenseMatrixView::create(row_count, feature_count, values);
  std::vector<std::vector<float>> rows;
  rows.reserve(row_count);
  for (std::size_t r = 0; r < row_count; ++r) {
    // Row r starts at r * feature_count. With 3 features, row 2 covers values[6..8].
    const auto row = view.values.subspan(r * feature_count, feature_count);
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

}  // namespace quorlane
