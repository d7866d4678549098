#include "backend_cpu/partition.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "backend_cpu/backend_test_util.h"
#include "core/parallel.h"
#include "engine/error.h"

namespace quorlane {
namespace {

using testing_util::random_gradients;
using testing_util::random_u16_matrix;
using testing_util::random_u8_matrix;
using testing_util::same_bin;

// The routing rules written out one by one.
bool reference_left(const SplitCandidate& s, std::uint32_t bin, std::uint32_t missing) {
  if (bin == missing) return s.default_left;
  if (!s.is_categorical) return bin <= s.threshold_bin;
  if (!s.categorical_bitset) return s.default_left;
  const auto& bits = *s.categorical_bitset;
  return bin / 8 < bits.size() && ((bits[bin / 8] >> (bin % 8)) & 1);
}

// Reference partition: lists in node order; sums over chunks of
// `chunk_length` rows (the whole node when 0), chunk sums added in order.
PartitionResult reference_partition(const BinnedMatrix& m, const std::vector<GradientPair>& g, const NodeSlice& node,
                                    const SplitCandidate& s, std::size_t chunk_length) {
  PartitionResult out;
  const std::size_t n = node.row_indices.size();
  if (chunk_length == 0) chunk_length = std::max<std::size_t>(n, 1);
  for (std::size_t begin = 0; begin < n; begin += chunk_length) {
    HistogramBin l{}, r{};
    for (std::size_t i = begin; i < std::min(n, begin + chunk_length); ++i) {
      const std::uint32_t row = node.row_indices[i];
      HistogramBin& side = reference_left(s, m.bin(row, s.feature_index), m.missing_bin) ? l : r;
      (&side == &l ? out.left_rows : out.right_rows).push_back(row);
      side.sum_gradient += g[row].gradient;
      side.sum_hessian += g[row].hessian;
      side.sum_gradient_sq += g[row].gradient * g[row].gradient;
    }
    out.left_stats.sum_gradient += l.sum_gradient;
    out.left_stats.sum_hessian += l.sum_hessian;
    out.left_stats.sum_gradient_sq += l.sum_gradient_sq;
    out.right_stats.sum_gradient += r.sum_gradient;
    out.right_stats.sum_hessian += r.sum_hessian;
    out.right_stats.sum_gradient_sq += r.sum_gradient_sq;
  }
  out.left_stats.count = static_cast<std::uint32_t>(out.left_rows.size());
  out.right_stats.count = static_cast<std::uint32_t>(out.right_rows.size());
  return out;
}

void expect_same_partition(const PartitionResult& a, const PartitionResult& b) {
  EXPECT_EQ(a.left_rows, b.left_rows);
  EXPECT_EQ(a.right_rows, b.right_rows);
  EXPECT_TRUE(same_bin(a.left_stats, b.left_stats));
  EXPECT_TRUE(same_bin(a.right_stats, b.right_stats));
}

SplitCandidate numeric_split(std::uint32_t feature, std::uint16_t threshold, bool default_left) {
  SplitCandidate s;
  s.feature_index = feature;
  s.threshold_bin = threshold;
  s.default_left = default_left;
  return s;
}

SplitCandidate categorical_split(std::uint32_t feature, std::optional<std::vector<std::uint8_t>> bits,
                                 bool default_left) {
  SplitCandidate s;
  s.feature_index = feature;
  s.is_categorical = true;
  s.categorical_bitset = std::move(bits);
  s.default_left = default_left;
  return s;
}

std::vector<std::uint32_t> some_rows(std::size_t n, std::size_t step_mod) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (r % step_mod != 1) rows.push_back(r);
  }
  return rows;
}

TEST(Partition, RoutesLikeTheRulesSerially) {
  const BinnedMatrix m8 = random_u8_matrix(3000, 3, 20, 0.15, 7);
  const BinnedMatrix m16 = random_u16_matrix(3000, 3, 600, 700, 0.15, 7);
  const auto grads = random_gradients(3000, 2);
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
    for (const BinnedMatrix* m : {&m8, &m16}) {
      const PartitionResult actual = apply_split_with_stats(*m, grads, node, c.split);
      expect_same_partition(actual, reference_partition(*m, grads, node, c.split, 0));
      EXPECT_EQ(actual.left_rows.size() + actual.right_rows.size(), node.row_indices.size());
    }
  }
  // The threshold above every data bin sends every non-missing row left.
  const PartitionResult all_left = apply_split_with_stats(m8, grads, node, numeric_split(0, 254, false));
  for (std::uint32_t r : all_left.right_rows) EXPECT_EQ(m8.bin(r, 0), 255);
  // Missing rows follow default_left even when their bit is set.
  const PartitionResult bit_set = apply_split_with_stats(m8, grads, node,
                                                         categorical_split(2, std::vector<std::uint8_t>(32, 0xff), false));
  for (std::uint32_t r : bit_set.right_rows) EXPECT_EQ(m8.bin(r, 2), 255);
  EXPECT_FALSE(bit_set.right_rows.empty());
}

TEST(Partition, ChunkedPathAtEveryPoolSize) {
  const std::size_t rows = 60000;
  const BinnedMatrix m = random_u8_matrix(rows, 2, 50, 0.1, 4);
  const auto grads = random_gradients(rows, 9);
  const SplitCandidate split = numeric_split(1, 24, true);
  for (std::size_t node_rows : {49999u, 50000u, 60000u}) {
    std::vector<std::uint32_t> ids(node_rows);
    std::iota(ids.begin(), ids.end(), 0u);
    const NodeSlice node{ids, 3};
    for (std::size_t pool : {1u, 2u, 4u, 8u, 16u}) {
      SCOPED_TRACE("rows " + std::to_string(node_rows) + " pool " + std::to_string(pool));
      ScopedPoolSizeOverride override_pool(pool);
      const std::size_t chunk = node_rows < kPartitionPoolRows ? 0 : partition_chunk_length(node_rows, pool);
      expect_same_partition(apply_split_with_stats(m, grads, node, split),
                            reference_partition(m, grads, node, split, chunk));
    }
  }
  EXPECT_EQ(partition_chunk_length(50000, 4), 12500u);
  EXPECT_EQ(partition_chunk_length(50000, 16), 4096u);
  EXPECT_EQ(partition_chunk_length(50000, 0), 50000u);
}

TEST(Partition, ErrorsBeforeRouting) {
  const BinnedMatrix m = random_u8_matrix(10, 2, 5, 0.0, 1);
  const auto grads = random_gradients(10, 1);
  const auto short_grads = random_gradients(8, 1);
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
