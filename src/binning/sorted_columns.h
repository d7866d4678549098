// Per-feature sorted columns of a row-major f32 matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quorlane {

// Sorts ascending in IEEE total order (-0.0 before +0.0). Equal keys are equal
// bit patterns, so the result is the one a stable sort would give.
void sort_total_order(std::span<float> values);

// Calls visit(feature, sorted) once per feature with the column's non-NaN
// values in ascending IEEE total order. Runs on the worker pool: features are
// gathered a few columns at a time so that each row is read in whole cache
// lines. visit runs concurrently for different features and must write only
// that feature's own result slot; `sorted` is valid only during the call.
void for_each_sorted_column(std::span<const float> values, std::size_t row_count, std::size_t feature_count,
                            const std::function<void(std::size_t, std::span<const float>)>& visit);

// Calls visit(feature, selected) once per feature, where selected[i] is the
// value at rank ranks_for(n)[i] (0-based, ascending, each below n) of the
// column's n non-NaN values in IEEE total order: the same values indexing the
// sorted column gives, found without sorting the whole column. Runs on the
// worker pool like for_each_sorted_column.
void for_each_column_order_statistics(std::span<const float> values, std::size_t row_count,
                                      std::size_t feature_count,
                                      const std::function<std::vector<std::size_t>(std::size_t)>& ranks_for,
                                      const std::function<void(std::size_t, std::span<const float>)>& visit);

}  // namespace quorlane
