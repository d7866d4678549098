#include "backend_cpu/partition.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "engine/error.h"

namespace quorlane {

std::size_t partition_chunk_length(std::size_t rows, std::size_t pool) noexcept {
  return std::max<std::size_t>(rows / std::max<std::size_t>(pool, 1), 4096);
}

bool split_sends_left(const SplitCandidate& split, std::uint32_t bin, std::uint32_t missing_bin) noexcept {
  if (bin == missing_bin) return split.default_left;
  if (!split.is_categorical) return bin <= split.threshold_bin;
  if (!split.categorical_bitset) return split.default_left;
  return categorical_bitset_goes_left(*split.categorical_bitset, bin);
}

namespace {

struct SideSums {
  float gradient = 0.0f;
  float hessian = 0.0f;
  float gradient_sq = 0.0f;
};

struct ChunkResult {
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  SideSums left_sums;
  SideSums right_sums;
};

// Routes rows[begin, end) in order. Both output arrays must hold end - begin
// entries. Each row index is written to both arrays and only the chosen
// side's cursor advances, so the loop has no data-dependent branch; the side
// sums add the pair or +0.0, which leaves a sum that started at +0.0
// unchanged bit for bit (such a sum is never -0.0).
template <class Bin>
void route_rows(const Bin* column, std::span<const GradientPair> gradients, const SplitCandidate& split,
                std::uint32_t missing_bin, const std::uint32_t* rows, std::size_t count, std::uint32_t* left_out,
                std::uint32_t* right_out, std::size_t& left_total, std::size_t& right_total, SideSums& left_sums,
                SideSums& right_sums) {
  std::size_t nl = 0;
  std::size_t nr = 0;
  SideSums l = left_sums;
  SideSums r = right_sums;
  // A lookup table of the routing decision per bin value replaces the rule
  // chain for 8-bit columns.
  bool table[256];
  if constexpr (sizeof(Bin) == 1) {
    for (std::uint32_t b = 0; b < 256; ++b) table[b] = split_sends_left(split, b, missing_bin);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t row = rows[i];
    const std::uint32_t bin = column[row];
    bool left;
    if constexpr (sizeof(Bin) == 1) {
      left = table[bin];
    } else {
      left = split_sends_left(split, bin, missing_bin);
    }
    left_out[nl] = row;
    right_out[nr] = row;
    nl += left;
    nr += !left;
    const GradientPair pair = gradients[row];
    const float g = pair.gradient;
    const float h = pair.hessian;
    const float g2 = g * g;
    l.gradient += left ? g : 0.0f;
    l.hessian += left ? h : 0.0f;
    l.gradient_sq += left ? g2 : 0.0f;
    r.gradient += left ? 0.0f : g;
    r.hessian += left ? 0.0f : h;
    r.gradient_sq += left ? 0.0f : g2;
  }
  left_total = nl;
  right_total = nr;
  left_sums = l;
  right_sums = r;
}

template <class F>
decltype(auto) visit_column(const BinnedMatrix& matrix, std::uint32_t feature, F&& f) {
  return matrix.column_major.visit([&](auto storage) {
    return f(storage.data() + static_cast<std::size_t>(feature) * matrix.row_count);
  });
}

HistogramBin to_bin(const SideSums& sums, std::size_t count) {
  return {sums.gradient, sums.hessian, sums.gradient_sq, static_cast<std::uint32_t>(count)};
}

}  // namespace

PartitionResult apply_split_with_stats(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                       const NodeSlice& node, const SplitCandidate& split) {
  try {
    node.validate_bounds(matrix.row_count);
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
  if (gradients.size() != matrix.row_count) {
    throw EngineError::contract_violation("gradients length " + std::to_string(gradients.size()) +
                                          " does not match row_count " + std::to_string(matrix.row_count));
  }
  if (split.feature_index >= matrix.feature_count) {
    throw EngineError::contract_violation("split feature_index " + std::to_string(split.feature_index) +
                                          " exceeds feature_count " + std::to_string(matrix.feature_count));
  }
  const std::size_t cells = matrix.row_count * matrix.feature_count;
  if (matrix.column_major.size() != cells) {
    throw EngineError::contract_violation("binned column_major length " + std::to_string(matrix.column_major.size()) +
                                          " does not match row_count * feature_count " + std::to_string(cells));
  }
  const std::span<const std::uint32_t> rows = node.row_indices;
  const std::size_t total = rows.size();
  const std::uint32_t missing_bin = matrix.missing_bin;
  PartitionResult result;

  if (total < kPartitionPoolRows) {
    // Route into full-length buffers, then shrink to the side lengths.
    result.left_rows.resize(total);
    result.right_rows.resize(total);
    std::size_t nl = 0, nr = 0;
    SideSums l, r;
    visit_column(matrix, split.feature_index, [&](const auto* column) {
      route_rows(column, gradients, split, missing_bin, rows.data(), total, result.left_rows.data(),
                 result.right_rows.data(), nl, nr, l, r);
    });
    result.left_rows.resize(nl);
    result.right_rows.resize(nr);
    result.left_rows.shrink_to_fit();
    result.right_rows.shrink_to_fit();
    result.left_stats = to_bin(l, nl);
    result.right_stats = to_bin(r, nr);
    return result;
  }

  const std::size_t chunk = partition_chunk_length(total, pool_size());
  const std::size_t chunks = (total + chunk - 1) / chunk;
  std::vector<ChunkResult> parts(chunks);
  parallel_for(chunks, region_threads(), [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    const std::size_t count = std::min(chunk, total - begin);
    ChunkResult& part = parts[c];
    part.left.resize(count);
    part.right.resize(count);
    std::size_t nl = 0, nr = 0;
    visit_column(matrix, split.feature_index, [&](const auto* column) {
      route_rows(column, gradients, split, missing_bin, rows.data() + begin, count, part.left.data(),
                 part.right.data(), nl, nr, part.left_sums, part.right_sums);
    });
    part.left.resize(nl);
    part.right.resize(nr);
  });
  std::size_t left_total = 0, right_total = 0;
  for (const ChunkResult& part : parts) {
    left_total += part.left.size();
    right_total += part.right.size();
  }
  result.left_rows.reserve(left_total);
  result.right_rows.reserve(right_total);
  SideSums l, r;
  for (const ChunkResult& part : parts) {
    result.left_rows.insert(result.left_rows.end(), part.left.begin(), part.left.end());
    result.right_rows.insert(result.right_rows.end(), part.right.begin(), part.right.end());
    l.gradient += part.left_sums.gradient;
    l.hessian += part.left_sums.hessian;
    l.gradient_sq += part.left_sums.gradient_sq;
    r.gradient += part.right_sums.gradient;
    r.hessian += part.right_sums.hessian;
    r.gradient_sq += part.right_sums.gradient_sq;
  }
  result.left_stats = to_bin(l, result.left_rows.size());
  result.right_stats = to_bin(r, result.right_rows.size());
  return result;
}

}  // namespace quorlane
