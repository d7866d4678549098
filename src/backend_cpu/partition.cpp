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
#include "core/cpu_features.h"
#include "core/error.h"
#include "core/parallel.h"
#include "core/thread_scratch.h"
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
  struct SerialLists {
    std::vector<std::uint32_t> entries;
  };
  std::vector<std::uint32_t>& scratch = thread_scratch<SerialLists>().entries;
  if (scratch.size() < entries) scratch.resize(entries);
  return scratch.data();
}

HistogramBin to_bin(const SideSums& sums, std::size_t count) {
  return {sums.gradient, sums.hessian, sums.gradient_sq, static_cast<std::uint32_t>(count)};
}

// The routing stage's buffers, per thread and reused: a node costs no
// allocation beyond its result lists. The lists of piece [b, e) sit at
// [2b, 2e) of `lists`, the left list first.
struct RoutingScratch {
  std::vector<std::uint32_t> lists;
  std::vector<SplitRouting::Piece> pieces;
};

RoutingScratch& routing_scratch() { return thread_scratch<RoutingScratch>(); }

// The checks of apply_split_with_stats, in its order. Returns whether the node
// rows are left to the routing pieces: they are checked piece by piece on the
// thread that routes them, just before reading their bins (the lowest failing
// piece's error is rethrown), when every other check passes and the node is
// routed in pieces on two or more threads; otherwise they are checked here
// first, so that a bad row is reported before any other fault.
bool check_partition_inputs(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                            const NodeSlice& node, const SplitCandidate& split, std::size_t threads) {
  const std::size_t cells = matrix.row_count * matrix.feature_count;
  const bool shapes_agree = gradients.size() == matrix.row_count && split.feature_index < matrix.feature_count &&
                            matrix.column_major.size() == cells;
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
  return pieces_check_rows;
}


}  // namespace

namespace {

// Rows per piece: fixed chunks from kPartitionPoolRows rows, else one piece
// per thread.
std::size_t piece_rows_for(std::size_t rows, std::size_t threads) noexcept {
  if (rows >= kPartitionPoolRows) return kPartitionChunkRows;
  threads = std::max<std::size_t>(threads, 1);
  return std::max<std::size_t>((rows + threads - 1) / threads, 1);
}

}  // namespace

std::size_t SplitRouting::piece_count_for(std::size_t rows, std::size_t threads) noexcept {
  const std::size_t piece = piece_rows_for(rows, threads);
  return (rows + piece - 1) / piece;
}

SplitRouting::SplitRouting(const BinnedMatrix& matrix, std::span<const GradientPair> gradients, const NodeSlice& node,
                           const SplitCandidate& split, std::size_t threads, Buffers buffers)
    : matrix_(&matrix),
      split_(&split),
      rows_(node.row_indices),
      pairs_(gradients.data()),
      pooled_(node.row_indices.size() >= kPartitionPoolRows) {
  threads = std::max<std::size_t>(threads, 1);
  pieces_check_rows_ = check_partition_inputs(matrix, gradients, node, split, threads);
  const std::size_t total = rows_.size();
  piece_ = piece_rows_for(total, threads);
  piece_count_ = piece_count_for(total, threads);
  lists_ = buffers.lists;
  pieces_ = buffers.pieces;
}

SplitRouting::SplitRouting(const BinnedMatrix& matrix, std::span<const GradientPair> gradients, const NodeSlice& node,
                           const SplitCandidate& split, std::size_t threads)
    : SplitRouting(matrix, gradients, node, split, threads, [&] {
        // The calling thread's buffers, grown to this node.
        RoutingScratch& scratch = routing_scratch();
        const std::size_t total = node.row_indices.size();
        if (scratch.lists.size() < 2 * total) scratch.lists.resize(2 * total);
        const std::size_t pieces = piece_count_for(total, threads);
        if (scratch.pieces.size() < pieces) scratch.pieces.resize(pieces);
        return Buffers{scratch.lists.data(), scratch.pieces.data()};
      }()) {
  // Each piece checks its rows just before reading their bins; the lowest
  // failing piece's error names the node's first bad row.
  parallel_for_dynamic(piece_count_, threads, [&](std::size_t p) { route(p); });
  count();
}

void SplitRouting::route(std::size_t p) {
  const std::size_t begin = p * piece_;
  const std::size_t length = piece_length(p);
  if (pieces_check_rows_) check_node_rows(rows_.subspan(begin, length), matrix_->row_count);
  std::uint32_t* left = lists_ + 2 * begin;
  std::uint32_t* right = left + length;
  const std::size_t nl = route_node_rows(*matrix_, *split_, rows_.data() + begin, length, left, right);
  Piece& piece = pieces_[p];
  piece.left = nl;
  if (pooled_) {
    SideSums l, r;
    sum_sides(pairs_, left, nl, right, length - nl, l, r);
    piece.left_sums = to_bin(l, 0);
    piece.right_sums = to_bin(r, 0);
  }
}

void SplitRouting::count() noexcept {
  left_total_ = right_total_ = 0;
  for (std::size_t p = 0; p < piece_count_; ++p) {
    Piece& piece = pieces_[p];
    piece.left_at = left_total_;
    piece.right_at = right_total_;
    left_total_ += piece.left;
    right_total_ += piece_length(p) - piece.left;
  }
}

void SplitRouting::prepare(PartitionResult& result) const {
  result.left_rows.resize(left_total_);
  result.right_rows.resize(right_total_);
  result.left_stats.count = static_cast<std::uint32_t>(left_total_);
  result.right_stats.count = static_cast<std::uint32_t>(right_total_);
  if (!pooled_) return;
  // Chunk sums added in chunk order, from 0.
  SideSums l, r;
  for (std::size_t p = 0; p < piece_count_; ++p) {
    const Piece& piece = pieces_[p];
    l.gradient += piece.left_sums.sum_gradient;
    l.hessian += piece.left_sums.sum_hessian;
    l.gradient_sq += piece.left_sums.sum_gradient_sq;
    r.gradient += piece.right_sums.sum_gradient;
    r.hessian += piece.right_sums.sum_hessian;
    r.gradient_sq += piece.right_sums.sum_gradient_sq;
  }
  result.left_stats = to_bin(l, left_total_);
  result.right_stats = to_bin(r, right_total_);
}

void SplitRouting::assemble(PartitionResult& result, std::size_t threads) const {
  const std::size_t sums = sum_task_count();
  parallel_for_dynamic(sums + copy_task_count(), threads, [&](std::size_t task) {
    if (task < sums) {
      sum(task, result);
    } else {
      copy(task - sums, result);
    }
  });
}

void SplitRouting::copy(std::size_t p, PartitionResult& result) const {
  const Piece& piece = pieces_[p];
  const std::size_t length = piece_length(p);
  const std::uint32_t* left = lists_ + 2 * p * piece_;
  std::copy_n(left, piece.left, result.left_rows.data() + piece.left_at);
  std::copy_n(left + length, length - piece.left, result.right_rows.data() + piece.right_at);
}

void SplitRouting::sum(std::size_t side, PartitionResult& result) const {
  // One chain per side over its pieces' lists in order: the serial
  // partition's adds.
  __m128 acc = _mm_setzero_ps();
  for (std::size_t p = 0; p < piece_count_; ++p) {
    const Piece& piece = pieces_[p];
    const std::uint32_t* list = lists_ + 2 * p * piece_ + (side == 0 ? 0 : piece_length(p));
    const std::size_t count = side == 0 ? piece.left : piece_length(p) - piece.left;
    for (std::size_t j = 0; j < count; ++j) acc = _mm_add_ps(acc, pair_terms(pairs_, list[j]));
  }
  alignas(16) float v[4];
  _mm_store_ps(v, acc);
  HistogramBin& stats = side == 0 ? result.left_stats : result.right_stats;
  stats = to_bin({v[0], v[1], v[2]}, side == 0 ? left_total_ : right_total_);
}

SplitRouting::SideRows SplitRouting::side_rows(std::size_t p, bool left) const noexcept {
  const Piece& piece = pieces_[p];
  const std::size_t length = piece_length(p);
  return {lists_ + 2 * p * piece_ + (left ? 0 : length), left ? piece.left : length - piece.left,
          left ? piece.left_at : piece.right_at};
}

void SplitRouting::pack(std::size_t p, bool left, PackedGradient* out) const {
  const auto [list, count, at] = side_rows(p, left);
  for (std::size_t j = 0; j < count; ++j) out[at + j] = pairs_[list[j]];
}

namespace {

// Eight rows of 8-bit bins at a time: each row read 32 bytes (features) at a
// time, each 8 x 32 block transposed in registers, and each feature's eight
// bins stored with one 8-byte store, instead of a byte load and a byte store
// per bin. Returns the rows done: whole blocks, up to the first block whose
// last row's loads would pass the end of the bins (the rows ascend).
__attribute__((target("avx2"))) std::size_t pack_bins_u8_blocks(const std::uint8_t* bins, std::size_t cells,
                                                                std::size_t features, const std::uint32_t* list,
                                                                std::size_t count, std::uint8_t* out,
                                                                std::size_t stride) {
  constexpr std::size_t kPrefetch = 32;
  const std::size_t loaded = (features + 31) / 32 * 32;  // bytes read from each row's start
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    if (std::size_t{list[j + 7]} * features + loaded > cells) break;
    for (std::size_t k = 0; k < 8 && j + kPrefetch + k < count; ++k) {
      const std::uint8_t* ahead = bins + std::size_t{list[j + kPrefetch + k]} * features;
      for (std::size_t b = 0; b < features; b += 64) __builtin_prefetch(ahead + b);
      __builtin_prefetch(ahead + features - 1);
    }
    const std::uint8_t* row[8];
    for (std::size_t k = 0; k < 8; ++k) row[k] = bins + std::size_t{list[j + k]} * features;
    for (std::size_t first = 0; first < features; first += 32) {
      __m256i r[8];
      for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row[k] + first));
      // Within each 128-bit lane: bytes of rows (0,1), (2,3), ... interleaved,
      // then pairs of rows, then quads, so that each 64-bit element ends up
      // holding one feature's bins of rows 0..7.
      const __m256i t0 = _mm256_unpacklo_epi8(r[0], r[1]), t1 = _mm256_unpackhi_epi8(r[0], r[1]);
      const __m256i t2 = _mm256_unpacklo_epi8(r[2], r[3]), t3 = _mm256_unpackhi_epi8(r[2], r[3]);
      const __m256i t4 = _mm256_unpacklo_epi8(r[4], r[5]), t5 = _mm256_unpackhi_epi8(r[4], r[5]);
      const __m256i t6 = _mm256_unpacklo_epi8(r[6], r[7]), t7 = _mm256_unpackhi_epi8(r[6], r[7]);
      const __m256i u0 = _mm256_unpacklo_epi16(t0, t2), u1 = _mm256_unpackhi_epi16(t0, t2);
      const __m256i u2 = _mm256_unpacklo_epi16(t1, t3), u3 = _mm256_unpackhi_epi16(t1, t3);
      const __m256i u4 = _mm256_unpacklo_epi16(t4, t6), u5 = _mm256_unpackhi_epi16(t4, t6);
      const __m256i u6 = _mm256_unpacklo_epi16(t5, t7), u7 = _mm256_unpackhi_epi16(t5, t7);
      // v[q] holds features 2q, 2q + 1 (low lane) and 16 + 2q, 17 + 2q (high
      // lane) of this block.
      const __m256i v[8] = {_mm256_unpacklo_epi32(u0, u4), _mm256_unpackhi_epi32(u0, u4),
                            _mm256_unpacklo_epi32(u1, u5), _mm256_unpackhi_epi32(u1, u5),
                            _mm256_unpacklo_epi32(u2, u6), _mm256_unpackhi_epi32(u2, u6),
                            _mm256_unpacklo_epi32(u3, u7), _mm256_unpackhi_epi32(u3, u7)};
      const std::size_t width = std::min<std::size_t>(32, features - first);
      std::uint8_t* at = out + first * stride + j;
      // 8-byte stores through _mm_storel_epi64, which allows any alignment.
      auto store = [&](std::size_t f, __m128i bins) {
        if (f < width) _mm_storel_epi64(reinterpret_cast<__m128i*>(at + f * stride), bins);
      };
      for (std::size_t q = 0; q < 8; ++q) {
        const __m128i low = _mm256_castsi256_si128(v[q]);
        const __m128i high = _mm256_extracti128_si256(v[q], 1);
        store(2 * q, low);
        store(2 * q + 1, _mm_unpackhi_epi64(low, low));
        store(2 * q + 16, high);
        store(2 * q + 17, _mm_unpackhi_epi64(high, high));
      }
    }
  }
  return j;
}

}  // namespace

void SplitRouting::pack_bins(std::size_t p, bool left, void* columns, std::size_t stride) const {
  auto [list, count, at] = side_rows(p, left);
  const std::size_t features = matrix_->feature_count;
  if (matrix_->row_major.is_u8() && cpu_has_avx2()) {
    const std::uint8_t* bins = matrix_->row_major.u8.data();
    std::uint8_t* out = static_cast<std::uint8_t*>(columns) + at;
    const std::size_t done = pack_bins_u8_blocks(bins, matrix_->row_major.u8.size(), features, list, count, out,
                                                 stride);
    list += done;
    count -= done;
    at += done;
  }
  matrix_->row_major.visit([&](auto storage) {
    using Bin = typename decltype(storage)::value_type;
    const Bin* bins = storage.data();
    Bin* out = static_cast<Bin*>(columns) + at;
    // Far enough ahead that the row's cache lines arrive before they are
    // read: the copy itself is short next to a miss.
    constexpr std::size_t kPrefetch = 32;
    for (std::size_t j = 0; j < count; ++j) {
      if (j + kPrefetch < count) {
        const Bin* ahead = bins + std::size_t{list[j + kPrefetch]} * features;
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + features - 1);
      }
      const Bin* row = bins + std::size_t{list[j]} * features;
      for (std::size_t f = 0; f < features; ++f) out[f * stride + j] = row[f];
    }
  });
}

void SplitRouting::sum_packed(std::size_t side, const PackedGradient* packed, PartitionResult& result) const {
  const std::size_t count = side == 0 ? left_total_ : right_total_;
  __m128 acc = _mm_setzero_ps();
  for (std::size_t j = 0; j < count; ++j) acc = _mm_add_ps(acc, pair_terms(packed, static_cast<std::uint32_t>(j)));
  alignas(16) float v[4];
  _mm_store_ps(v, acc);
  HistogramBin& stats = side == 0 ? result.left_stats : result.right_stats;
  stats = to_bin({v[0], v[1], v[2]}, count);
}

namespace {

// Whether a partition of a node of `rows` rows on `threads` threads routes
// the rows in pieces (SplitRouting): nodes of kPartitionPoolRows rows or more,
// and nodes of kSharedRoutingRows rows or more on two or more threads.
bool partition_routes_in_pieces(std::size_t rows, std::size_t threads) noexcept {
  return rows >= kPartitionPoolRows || (threads >= 2 && rows >= kSharedRoutingRows);
}

}  // namespace

PartitionResult apply_split_with_stats(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                       const NodeSlice& node, const SplitCandidate& split) {
  const std::size_t threads = region_threads();
  if (partition_routes_in_pieces(node.row_indices.size(), threads)) {
    // Routed in pieces on the pool, then the lists copied piece by piece
    // beside the two sum chains (the longest tasks, handed out first).
    PartitionResult result;
    const SplitRouting routing(matrix, gradients, node, split, threads);
    routing.prepare(result);
    routing.assemble(result, threads);
    return result;
  }
  check_partition_inputs(matrix, gradients, node, split, threads);
  const std::span<const std::uint32_t> rows = node.row_indices;
  const std::size_t total = rows.size();
  const GradientPair* pairs = gradients.data();
  PartitionResult result;

  std::uint32_t* left = serial_scratch(2 * total);
  std::uint32_t* right = left + total;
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

}  // namespace quorlane
