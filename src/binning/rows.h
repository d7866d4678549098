// Conversions between lists of rows and the flat row-major layout.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorlane {

struct FlatRows {
  std::vector<float> values;  // row-major
  std::size_t row_count = 0;
  std::size_t feature_count = 0;
};

// Concatenates equally long rows. Throws EngineError::contract_violation for
// no rows, an empty first row, or a row of another length.
FlatRows flatten_rows(std::span<const std::vector<float>> rows);

// Cuts flat values into rows of feature_count values. Throws the CoreError of
// the shape check (its what() is the text callers report).
std::vector<std::vector<float>> dense_rows_from_flat_values(std::span<const float> values, std::size_t row_count,
                                                            std::size_t feature_count);

}  // namespace quorlane
