#include "backend_cpu/partition.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "backend_cpu/histogram.h"
#include "core/error.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {

namespace {
std::atomic<bool> wide_routing_allowed{true};
}  // namespace

bool partition_wide_routing_available() noexcept {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt");
  return available;
}

bool set_partition_wide_routing(bool allowed) noexcept {
  return wide_routing_allowed.exchange(allowed);
}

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

// Routes rows[0, count) in order and returns how many went left. Both output
// arrays must hold `count` entries. Each row index is written to both arrays
// and only the chosen side's cursor advances, so the loop has no
// data-dependent branch. The gradient sums are left to a second pass over the
// two lists: adding them here would make both sides' sum chains advance on
// every row (the other side adding +0.0), and that single pass measured about
// twice as slow as routing first and summing the two lists after.
template <class Bin, class Decide>
std::size_t route_rows_with(const Bin* column, Decide&& sends_left, const std::uint32_t* rows, std::size_t count,
                            std::uint32_t* left_out, std::uint32_t* right_out) {
  std::size_t nl = 0;
  std::size_t nr = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t row = rows[i];
    const bool left = sends_left(static_cast<std::uint32_t>(column[row]));
    left_out[nl] = row;
    right_out[nr] = row;
    nl += left;
    nr += !left;
  }
  return nl;
}

// Picks the routing test once per call: a 256-entry table of decisions for
// 8-bit columns, a select-only test for numeric splits of 16-bit columns, and
// a branch-free bitset lookup for categorical splits of 16-bit columns (random
// categories made the rule chain's branches mispredict on about every other
// row).
template <class Bin>
std::size_t route_rows(const Bin* column, const SplitCandidate& split, std::uint32_t missing_bin,
                       const std::uint32_t* rows, std::size_t count, std::uint32_t* left_out,
                       std::uint32_t* right_out) {
  const bool default_left = split.default_left;
  if constexpr (sizeof(Bin) == 1) {
    bool table[256];
    for (std::uint32_t b = 0; b < 256; ++b) table[b] = split_sends_left(split, b, missing_bin);
    return route_rows_with(column, [&](std::uint32_t bin) { return table[bin]; }, rows, count, left_out, right_out);
  } else if (!split.is_categorical) {
    const std::uint32_t threshold = split.threshold_bin;
    return route_rows_with(
        column, [=](std::uint32_t bin) { return bin == missing_bin ? default_left : bin <= threshold; }, rows,
        count, left_out, right_out);
  } else if (!split.categorical_bitset || split.categorical_bitset->empty()) {
    // Without a bitset every row takes default_left; an empty bitset sends
    // every non-missing row right.
    const bool other = !split.categorical_bitset && default_left;
    return route_rows_with(
        column, [=](std::uint32_t bin) { return bin == missing_bin ? default_left : other; }, rows, count, left_out,
        right_out);
  } else {
    const std::uint8_t* bits = split.categorical_bitset->data();
    const std::uint32_t bytes = static_cast<std::uint32_t>(
        std::min<std::size_t>(split.categorical_bitset->size(), std::numeric_limits<std::uint32_t>::max()));
    return route_rows_with(
        column,
        [=](std::uint32_t bin) {
          const std::uint32_t byte = bin >> 3;
          const bool inside = byte < bytes;
          // Reads byte 0 for a category past the bitset and masks the bit off.
          const bool bit = ((bits[inside ? byte : 0] >> (bin & 7u)) & 1u) != 0;
          return bin == missing_bin ? default_left : (inside && bit);
        },
        rows, count, left_out, right_out);
  }
}

// (g, h, g*g, h*h) of one row's pair, loaded as one 8-byte pair; the last
// lane is unused. Lane by lane this is the scalar arithmetic.
inline __m128 pair_terms(const GradientPair* pairs, std::uint32_t row) noexcept {
  const __m128 pair = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(pairs + row));
  return _mm_movelh_ps(pair, _mm_mul_ps(pair, pair));
}

// Each side's (g, h, g*g) sums over its list, in list order, starting at 0.
// One SSE register per side holds the three sums, so a row costs one add; the
// two sides are independent chains interleaved in one loop, so the adds of one
// side hide the latency of the other's.
void sum_sides(const GradientPair* pairs, const std::uint32_t* left, std::size_t left_count,
               const std::uint32_t* right, std::size_t right_count, SideSums& left_sums, SideSums& right_sums) {
  __m128 l = _mm_setzero_ps();
  __m128 r = _mm_setzero_ps();
  const std::size_t both = std::min(left_count, right_count);
  for (std::size_t i = 0; i < both; ++i) {
    l = _mm_add_ps(l, pair_terms(pairs, left[i]));
    r = _mm_add_ps(r, pair_terms(pairs, right[i]));
  }
  for (std::size_t i = both; i < left_count; ++i) l = _mm_add_ps(l, pair_terms(pairs, left[i]));
  for (std::size_t i = both; i < right_count; ++i) r = _mm_add_ps(r, pair_terms(pairs, right[i]));
  alignas(16) float lv[4];
  alignas(16) float rv[4];
  _mm_store_ps(lv, l);
  _mm_store_ps(rv, r);
  left_sums = {lv[0], lv[1], lv[2]};
  right_sums = {rv[0], rv[1], rv[2]};
}

// Numeric routing sixteen rows at a time: a gather of the rows' bins, two
// compares and a compress of the row indices into each side (about twice as
// fast as the scalar loop). The gather reads four bytes from each row's bin,
// so rows at or past `gather_rows` (whose four bytes would run past the
// storage) take the scalar test, a whole group of sixteen at a time. The
// compressed rows are stored as a full vector at each cursor: a side's cursor
// never exceeds the rows routed so far, so both stores stay inside the
// `count` entries of that side's array.
template <class Bin>
__attribute__((target("avx512f,popcnt"))) std::size_t route_numeric_avx512(
    const Bin* column, std::size_t gather_rows, std::uint32_t threshold, std::uint32_t missing_bin,
    bool default_left, const std::uint32_t* rows, std::size_t count, std::uint32_t* left_out,
    std::uint32_t* right_out) {
  const auto sends_left = [=](std::uint32_t bin) { return bin == missing_bin ? default_left : bin <= threshold; };
  const __m512i width_mask = _mm512_set1_epi32(sizeof(Bin) == 1 ? 0xFF : 0xFFFF);
  const __m512i threshold_v = _mm512_set1_epi32(static_cast<int>(threshold));
  const __m512i missing_v = _mm512_set1_epi32(static_cast<int>(missing_bin));
  // The gather reads its indices as signed: rows from 2^31 on take the scalar
  // test too.
  const __m512i gather_limit = _mm512_set1_epi32(static_cast<int>(
      std::min<std::size_t>(gather_rows, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))));
  std::size_t nl = 0;
  std::size_t nr = 0;
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i index = _mm512_loadu_si512(rows + i);
    if (_mm512_cmpge_epu32_mask(index, gather_limit) != 0) {
      for (std::size_t k = i; k < i + 16; ++k) {
        const bool left = sends_left(column[rows[k]]);
        left_out[nl] = rows[k];
        right_out[nr] = rows[k];
        nl += left;
        nr += !left;
      }
      continue;
    }
    // The all-lanes masked gather is the same instruction as the plain one; its
    // zero source avoids the self-initialised undefined vector of GCC 12's
    // plain form, which its own maybe-uninitialized check flags.
    const __m512i gathered = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, index, column, sizeof(Bin));
    const __m512i bin = _mm512_and_si512(gathered, width_mask);
    const __mmask16 missing = _mm512_cmpeq_epi32_mask(bin, missing_v);
    const __mmask16 below = _mm512_cmple_epu32_mask(bin, threshold_v);
    const __mmask16 left = static_cast<__mmask16>((below & ~missing) | (default_left ? missing : 0));
    _mm512_storeu_si512(left_out + nl, _mm512_maskz_compress_epi32(left, index));
    _mm512_storeu_si512(right_out + nr, _mm512_maskz_compress_epi32(static_cast<__mmask16>(~left), index));
    const std::size_t k = static_cast<std::size_t>(_mm_popcnt_u32(left));
    nl += k;
    nr += 16 - k;
  }
  for (; i < count; ++i) {
    const bool left = sends_left(column[rows[i]]);
    left_out[nl] = rows[i];
    right_out[nr] = rows[i];
    nl += left;
    nr += !left;
  }
  return nl;
}

bool wide_routing_on() noexcept {
  return partition_wide_routing_available() && wide_routing_allowed.load(std::memory_order_relaxed);
}

// Routes rows[0, count) into left_out / right_out (each `count` entries) and
// returns the left count.
std::size_t route_node_rows(const BinnedMatrix& matrix, const SplitCandidate& split, const std::uint32_t* rows,
                            std::size_t count, std::uint32_t* left_out, std::uint32_t* right_out) {
  const bool wide = !split.is_categorical && wide_routing_on();
  return matrix.column_major.visit([&](auto storage) {
    const std::size_t offset = static_cast<std::size_t>(split.feature_index) * matrix.row_count;
    const auto* column = storage.data() + offset;
    if (wide) {
      // Rows r with r * width + 4 <= the bytes from the column start on.
      using Bin = std::remove_cv_t<std::remove_pointer_t<decltype(column)>>;
      const std::size_t bytes = (storage.size() - offset) * sizeof(Bin);
      const std::size_t gather_rows = bytes < 4 ? 0 : (bytes - 4) / sizeof(Bin) + 1;
      return route_numeric_avx512(column, gather_rows, split.threshold_bin, matrix.missing_bin, split.default_left,
                                  rows, count, left_out, right_out);
    }
    return route_rows(column, split, matrix.missing_bin, rows, count, left_out, right_out);
  });
}

// Routing scratch of the serial path, kept per thread so that a node costs no
// allocation beyond its two result lists. Grows to the largest serial node
// (under 2 x 50000 entries).
std::uint32_t* serial_scratch(std::size_t entries) {
  thread_local std::vector<std::uint32_t> scratch;
  if (scratch.size() < entries) scratch.resize(entries);
  return scratch.data();
}

HistogramBin to_bin(const SideSums& sums, std::size_t count) {
  return {sums.gradient, sums.hessian, sums.gradient_sq, static_cast<std::uint32_t>(count)};
}

// Per-thread scratch of the shared path's gathered gradient terms; grows to
// the largest shared node (under kPartitionPoolRows entries).
// Four floats per entry, 16-byte aligned (operator new aligns to 16).
float* terms_scratch(std::size_t entries) {
  thread_local std::vector<float> scratch;
  if (scratch.size() < 4 * entries) scratch.resize(4 * entries);
  return scratch.data();
}

// A node below the pooled size shared out over `threads` in one region. The
// rows are routed in consecutive pieces, one per thread, into `scratch` (2 x
// rows entries; a piece of rows [b, e) writes its left list at 2b and its
// right list after it), and the same thread gathers its lists' gradient terms
// into `terms` (the piece's left rows' terms at b, its right rows' after
// them). The lists do not depend on the pieces, since each side's list is the
// pieces' lists in order. Then one thread per side copies that side's pieces
// into its result list and adds up their gathered terms in list order: the
// same single chain of adds as the serial path, so the same bits, but over
// contiguous terms instead of gathers by row index.
//
// The region runs the full team (idle tasks where there is less work): the
// OpenMP runtime ends the surplus threads when a region asks for fewer
// threads than the one before and starts new ones when the next asks for
// more, which costs tens of microseconds per region.
PartitionResult route_shared_sum_serial(const BinnedMatrix& matrix, const GradientPair* pairs,
                                        const SplitCandidate& split, std::span<const std::uint32_t> rows,
                                        std::size_t threads, std::uint32_t* scratch) {
  const std::size_t total = rows.size();
  const std::size_t piece = (total + threads - 1) / threads;
  const std::size_t pieces = (total + piece - 1) / piece;
  std::vector<std::size_t> left_counts(pieces);
  float* terms = terms_scratch(total);
  PartitionResult result;
  SideSums sums[2];
  parallel_two_loops(
      threads, pieces,
      [&](std::size_t c) {
        const std::size_t begin = c * piece;
        const std::size_t length = std::min(piece, total - begin);
        std::uint32_t* left = scratch + 2 * begin;
        std::uint32_t* right = left + length;
        check_node_rows(rows.subspan(begin, length), matrix.row_count);
        const std::size_t nl = route_node_rows(matrix, split, rows.data() + begin, length, left, right);
        left_counts[c] = nl;
        float* out = terms + 4 * begin;
        for (std::size_t j = 0; j < nl; ++j) _mm_store_ps(out + 4 * j, pair_terms(pairs, left[j]));
        for (std::size_t j = 0; j < length - nl; ++j) _mm_store_ps(out + 4 * (nl + j), pair_terms(pairs, right[j]));
      },
      2,
      [&](std::size_t side) {
        std::size_t side_total = 0;
        for (std::size_t c = 0; c < pieces; ++c) {
          const std::size_t length = std::min(piece, total - c * piece);
          side_total += side == 0 ? left_counts[c] : length - left_counts[c];
        }
        RowIndices& out = side == 0 ? result.left_rows : result.right_rows;
        out.resize(side_total);
        __m128 acc = _mm_setzero_ps();
        std::size_t at = 0;
        for (std::size_t c = 0; c < pieces; ++c) {
          const std::size_t begin = c * piece;
          const std::size_t length = std::min(piece, total - begin);
          const std::size_t nl = left_counts[c];
          const std::size_t count = side == 0 ? nl : length - nl;
          const std::uint32_t* list = scratch + 2 * begin + (side == 0 ? 0 : length);
          std::copy_n(list, count, out.data() + at);
          const float* t = terms + 4 * (begin + (side == 0 ? 0 : nl));
          for (std::size_t j = 0; j < count; ++j) acc = _mm_add_ps(acc, _mm_load_ps(t + 4 * j));
          at += count;
        }
        alignas(16) float v[4];
        _mm_store_ps(v, acc);
        sums[side] = {v[0], v[1], v[2]};
      });
  result.left_stats = to_bin(sums[0], result.left_rows.size());
  result.right_stats = to_bin(sums[1], result.right_rows.size());
  return result;
}

}  // namespace

PartitionResult apply_split_with_stats(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                       const NodeSlice& node, const SplitCandidate& split) {
  const std::size_t cells = matrix.row_count * matrix.feature_count;
  const bool shapes_agree = gradients.size() == matrix.row_count && split.feature_index < matrix.feature_count &&
                            matrix.column_major.size() == cells;
  // The rows of shared and pooled nodes are checked piece by piece on the
  // thread that routes them, just before reading their bins (the lowest
  // failing piece's error is rethrown); every other case checks them here
  // first, so that a bad row is reported before any other fault.
  const std::size_t threads = region_threads();
  const bool pieces_check_rows = shapes_agree && threads >= 2 && node.row_indices.size() >= kSharedRoutingRows;
  if (!pieces_check_rows) check_node_rows(node.row_indices, matrix.row_count);
  if (gradients.size() != matrix.row_count) {
    throw EngineError::contract_violation("gradients length " + std::to_string(gradients.size()) +
                                          " does not match row_count " + std::to_string(matrix.row_count));
  }
  if (split.feature_index >= matrix.feature_count) {
    throw EngineError::contract_violation("split feature_index " + std::to_string(split.feature_index) +
                                          " exceeds feature_count " + std::to_string(matrix.feature_count));
  }
  if (matrix.column_major.size() != cells) {
    throw EngineError::contract_violation("binned column_major length " + std::to_string(matrix.column_major.size()) +
                                          " does not match row_count * feature_count " + std::to_string(cells));
  }
  const std::span<const std::uint32_t> rows = node.row_indices;
  const std::size_t total = rows.size();
  const GradientPair* pairs = gradients.data();
  PartitionResult result;

  if (total < kPartitionPoolRows) {
    std::uint32_t* left = serial_scratch(2 * total);
    std::uint32_t* right = left + total;
    if (pieces_check_rows) {
      return route_shared_sum_serial(matrix, pairs, split, rows, threads, left);
    }
    const std::size_t left_count = total == 0 ? 0 : route_node_rows(matrix, split, rows.data(), total, left, right);
    const std::size_t right_count = total - left_count;
    result.left_rows.assign(left, left + left_count);
    result.right_rows.assign(right, right + right_count);
    SideSums l, r;
    sum_sides(pairs, result.left_rows.data(), left_count, result.right_rows.data(), right_count, l, r);
    result.left_stats = to_bin(l, left_count);
    result.right_stats = to_bin(r, right_count);
    return result;
  }

  // Chunk c routes into buffer[2 * begin, 2 * begin + 2 * length): its left
  // list first, its right list after.
  const std::size_t chunk = partition_chunk_length(total, pool_size());
  const std::size_t chunks = (total + chunk - 1) / chunk;
  std::unique_ptr<std::uint32_t[]> buffer(new std::uint32_t[2 * total]);
  struct ChunkCounts {
    std::size_t left = 0;
    std::size_t right = 0;
    SideSums left_sums;
    SideSums right_sums;
  };
  std::vector<ChunkCounts> parts(chunks);
  // At least one task per thread, so that the team keeps its size (see
  // route_shared_sum_serial); tasks past the last chunk do nothing.
  const std::size_t tasks = std::max(chunks, threads);
  parallel_for(tasks, threads, [&](std::size_t c) {
    if (c >= chunks) return;
    const std::size_t begin = c * chunk;
    const std::size_t length = std::min(chunk, total - begin);
    std::uint32_t* left = buffer.get() + 2 * begin;
    std::uint32_t* right = left + length;
    if (pieces_check_rows) check_node_rows(rows.subspan(begin, length), matrix.row_count);
    ChunkCounts& part = parts[c];
    part.left = route_node_rows(matrix, split, rows.data() + begin, length, left, right);
    part.right = length - part.left;
    sum_sides(pairs, left, part.left, right, part.right, part.left_sums, part.right_sums);
  });
  // Each chunk's rows land at the sum of the earlier chunks' counts.
  std::vector<std::size_t> left_offset(chunks), right_offset(chunks);
  std::size_t left_total = 0, right_total = 0;
  SideSums l, r;
  for (std::size_t c = 0; c < chunks; ++c) {
    const ChunkCounts& part = parts[c];
    left_offset[c] = left_total;
    right_offset[c] = right_total;
    left_total += part.left;
    right_total += part.right;
    l.gradient += part.left_sums.gradient;
    l.hessian += part.left_sums.hessian;
    l.gradient_sq += part.left_sums.gradient_sq;
    r.gradient += part.right_sums.gradient;
    r.hessian += part.right_sums.hessian;
    r.gradient_sq += part.right_sums.gradient_sq;
  }
  result.left_rows.resize(left_total);
  result.right_rows.resize(right_total);
  parallel_for(tasks, threads, [&](std::size_t c) {
    if (c >= chunks) return;
    const std::uint32_t* left = buffer.get() + 2 * c * chunk;
    const std::uint32_t* right = left + std::min(chunk, total - c * chunk);
    std::copy_n(left, parts[c].left, result.left_rows.begin() + left_offset[c]);
    std::copy_n(right, parts[c].right, result.right_rows.begin() + right_offset[c]);
  });
  result.left_stats = to_bin(l, left_total);
  result.right_stats = to_bin(r, right_total);
  return result;
}

}  // namespace quorlane
