#include "backend_cpu/partition.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <memory>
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

// A chunk's routed rows: both arrays are allocated uninitialised at the
// chunk's length (the routing writes every row to both and keeps a prefix of
// each), so no time goes into zeroing memory that is overwritten anyway.
struct ChunkResult {
  std::unique_ptr<std::uint32_t[]> left;
  std::unique_ptr<std::uint32_t[]> right;
  std::size_t left_count = 0;
  std::size_t right_count = 0;
  SideSums left_sums;
  SideSums right_sums;
};

// Routes rows[begin, end) in order. Both output arrays must hold end - begin
// entries. Each row index is written to both arrays and only the chosen
// side's cursor advances, so the loop has no data-dependent branch; the side
// sums add the pair or +0.0 (the pair's bits masked to zero), which leaves a
// sum that started at +0.0 unchanged bit for bit (such a sum is never -0.0),
// and the masking is exact under any MXCSR mode.
template <class Bin, class Decide>
void route_rows_with(const Bin* column, std::span<const GradientPair> gradients, Decide&& sends_left,
                     const std::uint32_t* rows, std::size_t count, std::uint32_t* left_out, std::uint32_t* right_out,
                     std::size_t& left_total, std::size_t& right_total, SideSums& left_sums, SideSums& right_sums) {
  std::size_t nl = 0;
  std::size_t nr = 0;
  // Both sides' (g, h, g*g) sums live in two SSE registers: one add per side
  // and row instead of three scalar adds with their register moves. Lane by
  // lane the arithmetic is the scalar one, so the sums are the same bits.
  __m128 l = _mm_setr_ps(left_sums.gradient, left_sums.hessian, left_sums.gradient_sq, 0.0f);
  __m128 r = _mm_setr_ps(right_sums.gradient, right_sums.hessian, right_sums.gradient_sq, 0.0f);
  const GradientPair* pairs = gradients.data();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t row = rows[i];
    const bool left = sends_left(static_cast<std::uint32_t>(column[row]));
    left_out[nl] = row;
    right_out[nr] = row;
    nl += left;
    nr += !left;
    // (g, h) loaded as one 8-byte pair; lanes (g, h, g*g, h*h), the last unused.
    const __m128 pair = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(pairs + row));
    const __m128 add = _mm_movelh_ps(pair, _mm_mul_ps(pair, pair));
    // The side is chosen by masking: the other side adds +0.0.
    const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(-static_cast<int>(left)));
    l = _mm_add_ps(l, _mm_and_ps(mask, add));
    r = _mm_add_ps(r, _mm_andnot_ps(mask, add));
  }
  alignas(16) float lv[4];
  alignas(16) float rv[4];
  _mm_store_ps(lv, l);
  _mm_store_ps(rv, r);
  left_total = nl;
  right_total = nr;
  left_sums = {lv[0], lv[1], lv[2]};
  right_sums = {rv[0], rv[1], rv[2]};
}

// Picks the routing test once per chunk: a 256-entry table of decisions for
// 8-bit columns, a select-only test for numeric splits of 16-bit columns, and
// the full rule chain for categorical splits of 16-bit columns.
template <class Bin>
void route_rows(const Bin* column, std::span<const GradientPair> gradients, const SplitCandidate& split,
                std::uint32_t missing_bin, const std::uint32_t* rows, std::size_t count, std::uint32_t* left_out,
                std::uint32_t* right_out, std::size_t& left_total, std::size_t& right_total, SideSums& left_sums,
                SideSums& right_sums) {
  if constexpr (sizeof(Bin) == 1) {
    bool table[256];
    for (std::uint32_t b = 0; b < 256; ++b) table[b] = split_sends_left(split, b, missing_bin);
    route_rows_with(column, gradients, [&](std::uint32_t bin) { return table[bin]; }, rows, count, left_out,
                    right_out, left_total, right_total, left_sums, right_sums);
  } else if (!split.is_categorical) {
    const std::uint32_t threshold = split.threshold_bin;
    const bool default_left = split.default_left;
    route_rows_with(
        column, gradients,
        [=](std::uint32_t bin) { return bin == missing_bin ? default_left : bin <= threshold; }, rows, count,
        left_out, right_out, left_total, right_total, left_sums, right_sums);
  } else {
    route_rows_with(
        column, gradients, [&](std::uint32_t bin) { return split_sends_left(split, bin, missing_bin); }, rows, count,
        left_out, right_out, left_total, right_total, left_sums, right_sums);
  }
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

  const auto route_chunk = [&](std::size_t begin, std::size_t count, ChunkResult& part) {
    part.left.reset(new std::uint32_t[count]);
    part.right.reset(new std::uint32_t[count]);
    visit_column(matrix, split.feature_index, [&](const auto* column) {
      route_rows(column, gradients, split, missing_bin, rows.data() + begin, count, part.left.get(),
                 part.right.get(), part.left_count, part.right_count, part.left_sums, part.right_sums);
    });
  };

  if (total < kPartitionPoolRows) {
    ChunkResult whole;
    if (total > 0) route_chunk(0, total, whole);
    result.left_rows.assign(whole.left.get(), whole.left.get() + whole.left_count);
    result.right_rows.assign(whole.right.get(), whole.right.get() + whole.right_count);
    result.left_stats = to_bin(whole.left_sums, whole.left_count);
    result.right_stats = to_bin(whole.right_sums, whole.right_count);
    return result;
  }

  const std::size_t chunk = partition_chunk_length(total, pool_size());
  const std::size_t chunks = (total + chunk - 1) / chunk;
  std::vector<ChunkResult> parts(chunks);
  const std::size_t threads = region_threads();
  parallel_for(chunks, threads, [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    route_chunk(begin, std::min(chunk, total - begin), parts[c]);
  });
  // Each chunk's rows land at the sum of the earlier chunks' counts.
  std::vector<std::size_t> left_offset(chunks), right_offset(chunks);
  std::size_t left_total = 0, right_total = 0;
  SideSums l, r;
  for (std::size_t c = 0; c < chunks; ++c) {
    const ChunkResult& part = parts[c];
    left_offset[c] = left_total;
    right_offset[c] = right_total;
    left_total += part.left_count;
    right_total += part.right_count;
    l.gradient += part.left_sums.gradient;
    l.hessian += part.left_sums.hessian;
    l.gradient_sq += part.left_sums.gradient_sq;
    r.gradient += part.right_sums.gradient;
    r.hessian += part.right_sums.hessian;
    r.gradient_sq += part.right_sums.gradient_sq;
  }
  result.left_rows.resize(left_total);
  result.right_rows.resize(right_total);
  parallel_for(chunks, threads, [&](std::size_t c) {
    const ChunkResult& part = parts[c];
    std::copy_n(part.left.get(), part.left_count, result.left_rows.begin() + left_offset[c]);
    std::copy_n(part.right.get(), part.right_count, result.right_rows.begin() + right_offset[c]);
  });
  result.left_stats = to_bin(l, left_total);
  result.right_stats = to_bin(r, right_total);
  return result;
}

}  // namespace quorlane
