#include "core/gradient.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/error.h"
#include "core/parallel.h"

namespace quorlane {

GradientPair GradientPair::create(float gradient, float hessian) {
  if (!std::isfinite(gradient) || !std::isfinite(hessian)) {
    throw CoreError::validation("gradient and hessian must be finite");
  }
  if (!(hessian > 0.0f)) throw CoreError::validation("hessian must be greater than 0");
  return GradientPair{gradient, hessian};
}

FeatureTile FeatureTile::create(std::uint32_t start_feature, std::uint32_t end_feature) {
  if (!(start_feature < end_feature)) {
    throw CoreError::validation("feature tile must satisfy start_feature < end_feature");
  }
  return FeatureTile{start_feature, end_feature};
}

NodeSlice NodeSlice::create(std::uint32_t node_id, RowIndices row_indices) {
  if (row_indices.empty()) throw CoreError::validation("node row_indices cannot be empty");
  NodeSlice slice;
  slice.row_indices = std::move(row_indices);
  slice.node_id = node_id;
  return slice;
}

namespace {

// Whether some index is at or beyond `limit`. The flags are OR-ed without a
// branch so that the loop vectorises (about four times faster than the
// early-exit scan on nodes of thousands of rows).
bool any_index_at_or_above(std::span<const std::uint32_t> indices, std::uint32_t limit) noexcept {
  std::uint32_t outside = 0;
  for (const std::uint32_t index : indices) outside |= static_cast<std::uint32_t>(index >= limit);
  return outside != 0;
}

}  // namespace

void validate_row_bounds(std::span<const std::uint32_t> rows, std::size_t row_count) {
  // No u32 index can reach a row count beyond the u32 range.
  if (row_count > std::numeric_limits<std::uint32_t>::max()) return;
  if (!any_index_at_or_above(rows, static_cast<std::uint32_t>(row_count))) return;
  for (std::uint32_t row : rows) {
    if (row >= row_count) {
      throw CoreError::validation("row index " + std::to_string(row) + " is out of bounds for row_count " +
                                  std::to_string(row_count));
    }
  }
}

namespace {

// Rows per task of the whole-list passes; lists of fewer than two chunks
// stay on the calling thread.
constexpr std::size_t kRowPassChunk = std::size_t{1} << 16;

std::size_t row_pass_threads(std::size_t rows, std::size_t threads) noexcept {
  return rows >= 2 * kRowPassChunk ? threads : 1;
}

// Runs pass(begin, end) over every chunk of [0, rows) and tells whether all
// of them returned true.
template <typename Pass>
bool every_chunk(std::size_t rows, std::size_t threads, Pass&& pass) {
  const std::size_t chunks = (rows + kRowPassChunk - 1) / kRowPassChunk;
  return first_block_not_holding(rows, kRowPassChunk, row_pass_threads(rows, threads), pass) == chunks;
}

}  // namespace

RowIndices copy_row_list(std::span<const std::uint32_t> rows, std::size_t bound, std::size_t threads,
                         bool& ascending_below_bound) {
  RowIndices out(rows.size());
  // The flags are OR-ed without a branch so that the loop vectorises.
  const bool ascending = every_chunk(rows.size(), threads, [&](std::size_t begin, std::size_t end) {
    std::uint32_t out_of_order = 0;
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = rows[i];
      if (i > 0) out_of_order |= static_cast<std::uint32_t>(rows[i - 1] >= rows[i]);
    }
    return out_of_order == 0;
  });
  ascending_below_bound = ascending && (rows.empty() || rows.back() < bound);
  return out;
}

bool rows_are_consecutive(std::span<const std::uint32_t> rows, std::size_t threads) {
  if (rows.empty()) return false;
  // In 64 bits: no row may wrap around to 0.
  const std::uint64_t first = rows[0];
  // The last row settles most lists at once.
  if (rows.back() != first + (rows.size() - 1)) return false;
  return every_chunk(rows.size(), threads, [&](std::size_t begin, std::size_t end) {
    std::uint64_t apart = 0;
    for (std::size_t i = begin; i < end; ++i) apart |= rows[i] ^ (first + i);
    return apart == 0;
  });
}

void fill_row_sequence(std::span<std::uint32_t> rows, std::size_t threads) {
  every_chunk(rows.size(), threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) rows[i] = static_cast<std::uint32_t>(i);
    return true;
  });
}

void NodeSlice::validate_bounds(std::size_t row_count) const { validate_row_bounds(row_indices, row_count); }

}  // namespace quorlane
