/*
 * Tests the CPU row partition, which sends each row of a node left or right by a numeric or
 * categorical split and sums each side's gradient statistics. A scalar reference applies the
 * routing rules one row at a time and adds sums in chunk order. The tests check the partition
 * against it bit for bit across both bin widths, both routing modes, several pool sizes and
 * awkward float values. They also check that results do not depend on pool size, that per-feature
 * bin columns are gathered correctly, and which validation error is raised first.
 */
#include "backend_cpu/partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "backend_cpu/backend_test_util.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

using testing_util::random_gradients;
using testing_util::random_u16_matrix;
using testing_util::random_u8_matrix;
using testing_util::same_bin;

// The routing rules written out one by one.
bool reference_left(const SplitCandidate& s, std::uint32_t bin, std::uint32_t missing) {
  // The missing bin is checked first, so a missing row follows default_left even when it is at or
  // below the threshold or has its category bit set.
  if (bin == missing) return s.default_left;
  if (!s.is_categorical) return bin <= s.threshold_bin;
  // A categorical split with no bitset sends every non-missing row to the default side as well.
  if (!s.categorical_bitset) return s.default_left;
  const auto& bits = *s.categorical_bitset;
  // Category `bin` is bit bin % 8 of byte bin / 8. Categories past the bitset's last byte go
  // right; with a one-byte bitset, bins 8 and up always go right.
  return bin / 8 < bits.size() && ((bits[bin / 8] >> (bin % 8)) & 1);
}

// Reference partition: lists in node order; sums over chunks of
// `chunk_length` rows (the whole node when 0), chunk sums added in order.
PartitionResult reference_partition(const BinnedMatrix& m, const std::vector<GradientPair>& g, const NodeSlice& node,
                                    const SplitCandidate& s, std::size_t chunk_length) {
  PartitionResult out;
  const std::size_t n = node.row_indices.size();
  // Zero means one chunk covering the whole node. The floor of 1 keeps the step from ever being
  // zero.
  if (chunk_length == 0) chunk_length = std::max<std::size_t>(n, 1);
  for (std::size_t begin = 0; begin < n; begin += chunk_length) {
    HistogramBin l{}, r{};
    // Rows are visited in list order, so each side's list keeps the node's order. Repeated row ids
    // are appended once per occurrence.
    for (std::size_t i = begin; i < std::min(n, begin + chunk_length); ++i) {
      const std::uint32_t row = node.row_indices[i];
      // `side` is bound to one chunk-local accumulator; the address test on the next line picks
      // the matching output list.
      HistogramBin& side = reference_left(s, m.bin(row, s.feature_index), m.missing_bin) ? l : r;
      (&side == &l ? out.left_rows : out.right_rows).push_back(row);
      side.sum_gradient += g[row].gradient;
      side.sum_hessian += g[row].hessian;
      side.sum_gradient_sq += g[row].gradient * g[row].gradient;
    }
    // Chunk sums are added to the totals in chunk order, one field at a time. This reproduces the
    // float association of the pooled path, so sums can be compared bit for bit rather than
    // approximately.
    out.left_stats.sum_gradient += l.sum_gradient;
    out.left_stats.sum_hessian += l.sum_hessian;
    out.left_stats.sum_gradient_sq += l.sum_gradient_sq;
    out.right_stats.sum_gradient += r.sum_gradient;
    out.right_stats.sum_hessian += r.sum_hessian;
    out.right_stats.sum_gradient_sq += r.sum_gradient_sq;
  }
  // Counts come from list sizes, not from per-chunk accumulators.
  out.left_stats.count = static_cast<std::uint32_t>(out.left_rows.size());
  out.right_stats.count = static_cast<std::uint32_t>(out.right_rows.size());
  return out;
}

// Same bits, except that two NaNs match whatever their payloads: which NaN
// a sum keeps when two meet depends on the operand order the compiler picks
// for the reference's scalar adds.
bool same_sum(float a, float b) { return (std::isnan(a) && std::isnan(b)) || testing_util::same_bits(a, b); }

// Counts must be exactly equal. The three float sums only need matching bits, with any NaN
// matching any NaN.
bool same_side(const HistogramBin& a, const HistogramBin& b) {
  return same_sum(a.sum_gradient, b.sum_gradient) && same_sum(a.sum_hessian, b.sum_hessian) &&
         same_sum(a.sum_gradient_sq, b.sum_gradient_sq) && a.count == b.count;
}

// Row lists are compared by order as well as content.
void expect_same_partition(const PartitionResult& a, const PartitionResult& b) {
  EXPECT_EQ(a.left_rows, b.left_rows);
  EXPECT_EQ(a.right_rows, b.right_rows);
  EXPECT_TRUE(same_side(a.left_stats, b.left_stats));
  EXPECT_TRUE(same_side(a.right_stats, b.right_stats));
}

// Other fields keep SplitCandidate's defaults, so is_categorical stays false and the bitset stays
// empty.
SplitCandidate numeric_split(std::uint32_t feature, std::uint16_t threshold, bool default_left) {
  SplitCandidate s;
  s.feature_index = feature;
  s.threshold_bin = threshold;
  s.default_left = default_left;
  return s;
}

SplitCandidate categorical_split(std::uint32_t feature, std::optional<std::vector<std::uint8_t>> bits,
                                 bool default_left) {
  // threshold_bin keeps its default and is ignored by categorical routing.
  SplitCandidate s;
  s.feature_index = feature;
  s.is_categorical = true;
  s.categorical_bitset = std::move(bits);
  s.default_left = default_left;
  return s;
}

// Keeps every row except those with r % step_mod == 1. With step_mod 4 this gives 0, 2, 3, 4, 6,
// 7, and so on, a scattered but ascending list.
RowIndices some_rows(std::size_t n, std::size_t step_mod) {
  RowIndices rows;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (r % step_mod != 1) rows.push_back(r);
  }
  return rows;
}

// Runs with the default pool size and routing. The 3000-row node stays on the serial path, so the
// reference uses a single chunk.
TEST(Partition, RoutesLikeTheRulesSerially) {
  const BinnedMatrix m8 = random_u8_matrix(3000, 3, 20, 0.15, 7);
  const BinnedMatrix m16 = random_u16_matrix(3000, 3, 600, 700, 0.15, 7);
  const auto grads = random_gradients(3000, 2);
  // The node's second field is not read by these checks.
  const NodeSlice node{some_rows(3000, 4), 1};
  struct Case {
    std::string name;
    SplitCandidate split;
  };
  const std::vector<Case> cases = {
      {"numeric, missing right", numeric_split(1, 7, false)},
      {"numeric, missing left", numeric_split(2, 0, true)},
      {"numeric threshold above every data bin", numeric_split(0, 254, false)},
      {"categorical bitset", categorical_split(1, std::vector<std::uint8_t>{0x5a, 0x03}, false)},
      {"categorical one-byte bitset: categories 8+ go right", categorical_split(0, std::vector<std::uint8_t>{0xff}, true)},
      {"categorical with the missing bin's bit set", categorical_split(2, std::vector<std::uint8_t>(32, 0xff), false)},
      {"categorical without bitset", categorical_split(0, std::nullopt, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on both an 8-bit and a 16-bit matrix built from the same seed.
    for (const BinnedMatrix* m : {&m8, &m16}) {
      const PartitionResult actual = apply_split_with_stats(*m, grads, node, c.split);
      expect_same_partition(actual, reference_partition(*m, grads, node, c.split, 0));
      // Every node row lands on exactly one side.
      EXPECT_EQ(actual.left_rows.size() + actual.right_rows.size(), node.row_indices.size());
    }
  }
  // The threshold above every data bin sends every non-missing row left.
  const PartitionResult all_left = apply_split_with_stats(m8, grads, node, numeric_split(0, 254, false));
  // Any row routed right must sit in bin 255, the bin that the test treats as missing.
  for (std::uint32_t r : all_left.right_rows) EXPECT_EQ(m8.bin(r, 0), 255);
  // Missing rows follow default_left even when their bit is set.
  const PartitionResult bit_set = apply_split_with_stats(m8, grads, node,
                                                         categorical_split(2, std::vector<std::uint8_t>(32, 0xff), false));
  // With every category bit set, only bin-255 rows can go right. The next check makes sure such
  // rows exist, so the loop is not passing vacuously.
  for (std::uint32_t r : bit_set.right_rows) EXPECT_EQ(m8.bin(r, 2), 255);
  EXPECT_FALSE(bit_set.right_rows.empty());
}

// Gradients with the values that catch a reordered or re-associated sum: NaN,
// both infinities, -0.0, denormals, large and tiny magnitudes and repeats.
std::vector<GradientPair> awkward_gradients(std::size_t rows, std::uint32_t seed) {
  // Starts from ordinary random pairs and overwrites some with special values.
  std::vector<GradientPair> g = random_gradients(rows, seed);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, -0.0f, 0.0f,
                            std::numeric_limits<float>::denorm_min(), 3e38f, -3e38f, 1e-30f, 0.1f};
  std::mt19937 rng(seed * 7 + 1);
  for (auto& p : g) {
    // Values 0–9 set the gradient to a special, 10–13 set the hessian, and 20 sets the pair to (1,
    // 1). The other values leave the pair unchanged, so most rows stay ordinary.
    const std::uint32_t pick = rng() % 64;
    if (pick < 10) p.gradient = specials[pick];
    // For pick 10..13 the index is 4..7, so the hessian becomes 0.0f, denorm_min, 3e38f or -3e38f.
    if (pick >= 10 && pick < 14) p.hessian = specials[pick - 6];
    // Repeated (1, 1) pairs make equal values common.
    if (pick == 20) p = {1.0f, 1.0f};
  }
  return g;
}

// A node of `n` rows of a matrix of `matrix_rows`: contiguous, scattered in
// ascending order, shuffled, or scattered with repeats.
RowIndices node_rows(std::size_t n, std::size_t matrix_rows, int kind, std::mt19937& rng) {
  RowIndices rows;
  if (kind == 0) {
    // The start is drawn from 0 to matrix_rows - n, so the block always fits. When n equals
    // matrix_rows the start is 0.
    const std::size_t start = rng() % (matrix_rows - n + 1);
    for (std::size_t i = 0; i < n; ++i) rows.push_back(static_cast<std::uint32_t>(start + i));
    return rows;
  }
  if (kind == 3) {
    // Repeats are drawn with replacement and are not sorted.
    for (std::size_t i = 0; i < n; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % matrix_rows));
    return rows;
  }
  std::vector<std::uint32_t> all(matrix_rows);
  std::iota(all.begin(), all.end(), 0u);
  // Kinds 1 and 2 take the first n of a shuffled permutation, giving distinct rows. Kind 1 then
  // sorts them.
  std::shuffle(all.begin(), all.end(), rng);
  rows.assign(all.begin(), all.begin() + n);
  if (kind == 1) std::sort(rows.begin(), rows.end());
  return rows;
}

SplitCandidate random_split(std::mt19937& rng, std::uint32_t features, std::uint32_t missing_bin,
                            std::uint32_t max_bin) {
  SplitCandidate s;
  // The feature, the default side and the split kind each take their own draw from rng, in this
  // order.
  s.feature_index = rng() % features;
  s.default_left = rng() % 2 == 0;
  switch (rng() % 6) {
    case 0:
    case 1:
    case 2:  // numeric, threshold anywhere from 0 to past the missing bin
      // The range 0..missing_bin+1 covers thresholds below, at and past the missing bin.
      s.threshold_bin = static_cast<std::uint16_t>(rng() % (missing_bin + 2));
      break;
    case 3:
      s.is_categorical = true;  // no bitset
      break;
    default: {  // bitset of 0 bytes up to past the largest category
      s.is_categorical = true;
      // The length runs from 0 to max_bin / 8 + 2 bytes, so bitsets can be empty, short, or longer
      // than the category range.
      std::vector<std::uint8_t> bits(rng() % (max_bin / 8 + 3));
      for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
      s.categorical_bitset = std::move(bits);
    }
  }
  return s;
}

// Random splits, node shapes and awkward gradients on both bin widths,
// against the reference: serial nodes of every size from 1 row up, and nodes
// around the pooled threshold at several pool sizes.
// Restores the routing choice at scope exit.
class WideRoutingSetting {
 public:
  // set_partition_wide_routing returns the prior setting, which is kept so that the destructor can
  // restore it.
  explicit WideRoutingSetting(bool allowed) : previous_(set_partition_wide_routing(allowed)) {}
  // Restoring on scope exit keeps the process-wide choice from leaking into later tests, including
  // when an assertion fails.
  ~WideRoutingSetting() { set_partition_wide_routing(previous_); }

 private:
  bool previous_;
};

// Both routings (the wide one only where the CPU has it).
std::vector<bool> routing_choices() {
  // Wide routing is tested only where partition_wide_routing_available reports it.
  if (partition_wide_routing_available()) return {false, true};
  return {false};
}

TEST(Partition, MatchesThePlainReferenceOnRandomInputs) {
  for (const bool wide : routing_choices()) {
    SCOPED_TRACE(wide ? "wide routing" : "scalar routing");
    // The routing setting is held for the whole iteration, so every size and pool runs under it.
    WideRoutingSetting routing(wide);
    const std::size_t rows = 60000;
    const BinnedMatrix m8 = random_u8_matrix(rows, 3, 254, 0.1, 21);
    const BinnedMatrix m16 = random_u16_matrix(rows, 3, 1030, 1031, 0.1, 22);
    const auto grads = awkward_gradients(rows, 23);
    std::mt19937 rng(24);
    // The sizes include tiny nodes, sizes near 16, and values on both sides of 50000 up to the
    // full matrix.
    const std::size_t sizes[] = {1, 2, 3, 15, 16, 17, 100, 1000, 2048, 4099, 20000, 49999, 50000, 50001, 60000};
    for (const std::size_t n : sizes) {
      for (int trial = 0; trial < 6; ++trial) {
        // A full-size node uses only the contiguous layout.
        const int kind = n == rows ? 0 : trial % 4;
        const NodeSlice node{node_rows(n, rows, kind, rng), 0};
        for (const BinnedMatrix* m : {&m8, &m16}) {
          // The same rng drives node rows, split and pool, so the whole sequence is repeatable
          // from seed 24.
          const SplitCandidate split = random_split(rng, 3, m->missing_bin, m->max_bin);
          // The pool size ranges from 1 to 9.
          const std::size_t pool = std::size_t{1} + rng() % 9;
          SCOPED_TRACE("rows " + std::to_string(n) + " kind " + std::to_string(kind) + " pool " +
                       std::to_string(pool) + " bits " + (m == &m8 ? "8" : "16"));
          ScopedPoolSizeOverride override_pool(pool);
          // Below kPartitionPoolRows the reference sums the whole node as one chunk; at or above
          // it, the reference sums in kPartitionChunkRows chunks as the pooled path does.
          const std::size_t chunk = n < kPartitionPoolRows ? 0 : kPartitionChunkRows;
          expect_same_partition(apply_split_with_stats(*m, grads, node, split),
                                reference_partition(*m, grads, node, split, chunk));
        }
      }
    }
  }
}

// The last rows of the last column, whose bins sit at the very end of the
// storage, and groups that mix them with rows from the start.
TEST(Partition, RowsAtTheEndOfTheStorage) {
  const std::size_t rows = 300;
  const BinnedMatrix m8 = random_u8_matrix(rows, 2, 40, 0.2, 31);
  const BinnedMatrix m16 = random_u16_matrix(rows, 2, 40, 300, 0.2, 32);
  const auto grads = random_gradients(rows, 33);
  RowIndices tail;
  // The last 40 rows of the matrix.
  for (std::uint32_t r = rows - 40; r < rows; ++r) tail.push_back(r);
  RowIndices mixed;
  // Odd r stays near the start, while even r maps to rows - 1 - r near the end, so one list
  // alternates between both ends of the storage.
  for (std::uint32_t r = 0; r < 40; ++r) mixed.push_back(r % 2 ? r : static_cast<std::uint32_t>(rows - 1 - r));
  for (const bool wide : routing_choices()) {
    WideRoutingSetting routing(wide);
    for (const BinnedMatrix* m : {&m8, &m16}) {
      for (const auto* list : {&tail, &mixed}) {
        const NodeSlice node{*list, 0};
        // The split uses feature 1, the last column of the two-feature matrices.
        const SplitCandidate split = numeric_split(1, 20, true);
        expect_same_partition(apply_split_with_stats(*m, grads, node, split),
                              reference_partition(*m, grads, node, split, 0));
      }
    }
  }
}

// Each side's rows' bins land in per-feature columns at the rows' list
// positions, for 8- and 16-bit matrices, feature counts around the 8-row
// blocks' 32-feature steps and lists that reach the last rows of the storage.
TEST(Partition, GatheredBinsAreEachSidesRowsInColumns) {
  const std::size_t rows = 300;
  const auto grads = random_gradients(rows, 34);
  // Every row in order.
  RowIndices every(rows);
  std::iota(every.begin(), every.end(), 0u);
  RowIndices sparse;
  for (std::uint32_t r = 1; r < rows; r += 3) sparse.push_back(r);
  // Rows 1, 4, 7 and so on end at 298, so the last row 299 is appended to reach the end of
  // storage.
  sparse.push_back(static_cast<std::uint32_t>(rows - 1));
  for (const std::size_t features : {1u, 3u, 16u, 17u, 28u, 32u, 33u, 64u, 70u}) {
    const BinnedMatrix m8 = random_u8_matrix(rows, features, 40, 0.2, 35);
    const BinnedMatrix m16 = random_u16_matrix(rows, features, 40, 300, 0.2, 36);
    for (const BinnedMatrix* m : {&m8, &m16}) {
      for (const RowIndices* list : {&every, &sparse}) {
        SCOPED_TRACE(std::to_string(features) + " features, " + (m->row_major.is_u8() ? "8" : "16") + "-bit, " +
                     std::to_string(list->size()) + " rows");
        const NodeSlice node{*list, 0};
        const SplitCandidate split = numeric_split(0, 20, true);
        // These caller-owned buffers are handed to SplitRouting. They must outlive `routing`.
        std::vector<std::uint32_t> lists(2 * list->size());
        std::vector<SplitRouting::Piece> pieces(SplitRouting::piece_count_for(list->size(), 3));
        // The steps run in the order this test uses: route every piece, count, prepare the result,
        // then copy every piece into it.
        SplitRouting routing(*m, grads, node, split, 3, SplitRouting::Buffers{lists.data(), pieces.data()});
        for (std::size_t p = 0; p < pieces.size(); ++p) routing.route(p);
        routing.count();
        PartitionResult partition;
        routing.prepare(partition);
        for (std::size_t p = 0; p < pieces.size(); ++p) routing.copy(p, partition);
        for (const bool left : {true, false}) {
          const RowIndices& side = left ? partition.left_rows : partition.right_rows;
          // Eight extra entries filled with 7 act as a guard region past the columns.
          std::vector<std::uint16_t> columns(side.size() * features + 8, 7);
          std::vector<std::uint8_t> columns8(side.size() * features + 8, 7);
          // The output buffer's element width matches the matrix's bin width.
          void* out = m->row_major.is_u8() ? static_cast<void*>(columns8.data()) : columns.data();
          for (std::size_t p = 0; p < pieces.size(); ++p) routing.pack_bins(p, left, out, side.size());
          for (std::size_t f = 0; f < features; ++f) {
            for (std::size_t k = 0; k < side.size(); ++k) {
              // The layout is column per feature: feature f, list position k is at f * side.size()
              // + k.
              const std::uint16_t got = m->row_major.is_u8() ? columns8[f * side.size() + k] : columns[f * side.size() + k];
              ASSERT_EQ(got, m->bin(side[k], f)) << "feature " << f << ", position " << k;
            }
          }
          // The tail past the columns must still hold the fill value 7.
          for (std::size_t k = side.size() * features; k < columns.size(); ++k) {
            ASSERT_EQ(m->row_major.is_u8() ? columns8[k] : columns[k], 7) << "written past the columns";
          }
        }
      }
    }
  }
}

TEST(Partition, ChunkedPathAtEveryPoolSize) {
  const std::size_t rows = 60000;
  const BinnedMatrix m = random_u8_matrix(rows, 2, 50, 0.1, 4);
  const auto grads = random_gradients(rows, 9);
  const SplitCandidate split = numeric_split(1, 24, true);
  // The sizes sit at and around the pooled threshold, plus the full matrix.
  for (std::size_t node_rows : {49999u, 50000u, 60000u}) {
    RowIndices ids(node_rows);
    std::iota(ids.begin(), ids.end(), 0u);
    const NodeSlice node{ids, 3};
    for (std::size_t pool : {1u, 2u, 4u, 8u, 16u}) {
      SCOPED_TRACE("rows " + std::to_string(node_rows) + " pool " + std::to_string(pool));
      ScopedPoolSizeOverride override_pool(pool);
      // This uses the same chunk rule as the random test above.
      const std::size_t chunk = node_rows < kPartitionPoolRows ? 0 : kPartitionChunkRows;
      expect_same_partition(apply_split_with_stats(m, grads, node, split),
                            reference_partition(m, grads, node, split, chunk));
    }
  }
}

// The chunks of a pooled node have one length at every pool size, so its
// side sums keep their bits whatever the machine's core count.
TEST(Partition, PooledSumsDoNotDependOnThePoolSize) {
  // 130000 rows splits into several chunks, so chunk boundaries matter.
  const std::size_t rows = 130000;
  const BinnedMatrix m = random_u8_matrix(rows, 2, 50, 0.1, 14);
  const auto grads = random_gradients(rows, 15);
  RowIndices ids(rows);
  std::iota(ids.begin(), ids.end(), 0u);
  const NodeSlice node{ids, 0};
  const SplitCandidate split = numeric_split(0, 25, false);
  PartitionResult serial;
  {
    // A pool of one gives the baseline result that every other pool size must match exactly.
    const ScopedPoolSizeOverride one(1);
    serial = apply_split_with_stats(m, grads, node, split);
  }
  for (const std::size_t pool : {2u, 3u, 4u, 5u, 8u, 16u}) {
    SCOPED_TRACE("pool " + std::to_string(pool));
    const ScopedPoolSizeOverride override_pool(pool);
    expect_same_partition(apply_split_with_stats(m, grads, node, split), serial);
  }
}

// Shared and pooled nodes check their rows piece by piece while routing; the
// error must still name the node's first bad row, and come before the split
// feature's.
TEST(Partition, RowErrorsOfLargeNodesNameTheFirstBadRow) {
  const std::size_t rows = 60000;
  // A missing fraction of 0.0 is passed to the matrix builder.
  const BinnedMatrix m = random_u8_matrix(rows, 2, 50, 0.0, 5);
  const auto grads = random_gradients(rows, 6);
  for (const std::size_t node_rows : {5000u, 55000u}) {
    RowIndices ids(node_rows);
    std::iota(ids.begin(), ids.end(), 0u);
    // A bad row placed later in the list must not be the one reported.
    ids[node_rows - 10] = 60009;  // a later piece
    ids[100] = 60001;             // the first bad row
    const NodeSlice node{ids, 0};
    for (const std::size_t pool : {1u, 3u, 8u}) {
      // Feature 2 is out of range for this two-feature matrix, so the bad row must be reported
      // before the feature error.
      for (const std::uint32_t feature : {1u, 2u}) {
        SCOPED_TRACE("rows " + std::to_string(node_rows) + " pool " + std::to_string(pool) + " feature " +
                     std::to_string(feature));
        ScopedPoolSizeOverride override_pool(pool);
        try {
          apply_split_with_stats(m, grads, node, numeric_split(feature, 20, true));
          ADD_FAILURE() << "no error";
        } catch (const EngineError& e) {
          // The message must name 60001, the earlier of the two bad rows.
          EXPECT_EQ(std::string(e.what()), "core error: validation error: row index 60001 is out of bounds for row_count 60000");
        }
      }
    }
  }
}

TEST(Partition, ErrorsBeforeRouting) {
  const BinnedMatrix m = random_u8_matrix(10, 2, 5, 0.0, 1);
  const auto grads = random_gradients(10, 1);
  const auto short_grads = random_gradients(8, 1);
  // Rows 0–2 are valid for the 10-row matrix; row 12 in `bad` is not.
  const NodeSlice good{{0, 1, 2}, 0};
  const NodeSlice bad{{0, 12}, 0};
  struct Case {
    std::string name;
    const std::vector<GradientPair>* grads;
    const NodeSlice* node;
    std::uint32_t feature;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"row bounds first", &short_grads, &bad, 5,
       "core error: validation error: row index 12 is out of bounds for row_count 10"},
      {"gradient length", &short_grads, &good, 5, "contract violation: gradients length 8 does not match row_count 10"},
      {"feature index", &grads, &good, 2, "contract violation: split feature_index 2 exceeds feature_count 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      apply_split_with_stats(m, *c.grads, *c.node, numeric_split(c.feature, 1, false));
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(std::string(e.what()), c.display);
    }
  }
}

}  // namespace
}  // namespace quorlane
