#include "backend_cpu/cpu_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

#include "backend_cpu/backend_test_util.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

using testing_util::expect_same_bundle;
using testing_util::random_gradients;
using testing_util::random_u8_matrix;
using testing_util::same_bin;
using testing_util::same_bits;

struct NodeRun {
  HistogramBundle root;
  std::optional<SplitCandidate> split;
  PartitionResult partition;
  HistogramBundle smaller_child;
  std::optional<SplitCandidate> child_split;
};

// One node step through the backend interface: histograms, search,
// partition, then the smaller child's histograms and search.
template <BackendOps Backend>
NodeRun run_node(const Backend& backend, const BinnedMatrix& m, const std::vector<GradientPair>& grads,
                 const std::vector<FeatureTile>& tiles, const SplitSearchOptions& options,
                 const std::vector<std::pair<std::size_t, std::size_t>>& categorical) {
  NodeRun run;
  RowIndices rows(m.row_count);
  std::iota(rows.begin(), rows.end(), 0u);
  const NodeSlice root{rows, 1};
  run.root = backend.build_histograms(m, grads, root, tiles);
  run.split = backend.best_split_with_factor_context(run.root, options, {}, categorical, nullptr);
  if (!run.split) return run;
  run.partition = backend.apply_split_with_stats(m, grads, root, *run.split);
  const bool left_smaller = run.partition.left_rows.size() <= run.partition.right_rows.size();
  const NodeSlice child{left_smaller ? run.partition.left_rows : run.partition.right_rows, 2};
  run.smaller_child = backend.build_histograms(m, grads, child, tiles);
  run.child_split = backend.best_split_with_factor_context(run.smaller_child, options, {}, categorical, nullptr);
  return run;
}

// f32 sums of tens of thousands of rows added in a different grouping.
void expect_close_sum(float a, float b) { EXPECT_NEAR(a, b, 1e-5 * std::fabs(b) + 1e-3); }

void expect_same_split(const std::optional<SplitCandidate>& a, const std::optional<SplitCandidate>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->feature_index, b->feature_index);
  EXPECT_EQ(a->threshold_bin, b->threshold_bin);
  EXPECT_EQ(a->default_left, b->default_left);
  EXPECT_EQ(a->categorical_bitset, b->categorical_bitset);
  EXPECT_TRUE(same_bits(a->gain, b->gain));
  EXPECT_TRUE(same_bin(a->left_stats, b->left_stats));
  EXPECT_TRUE(same_bin(a->right_stats, b->right_stats));
}

// Large enough for every pool path: histograms over 20 features of 80000
// rows, split search over more than 15 histograms, a partition of a node of
// 50000 rows or more. Histograms, splits and partitions (rows and sums) must
// agree bit for bit across pool sizes.
TEST(CpuBackend, SameResultsForOneTwoAndEightThreads) {
  const std::size_t rows = 80000;
  const BinnedMatrix m = random_u8_matrix(rows, 20, 63, 0.05, 31);
  const auto grads = random_gradients(rows, 32);
  const std::vector<FeatureTile> tiles = {{0, 7}, {7, 16}, {16, 20}};
  SplitSearchOptions options;
  options.missing_bin = m.missing_bin;
  options.lambda_l2 = 1.0f;
  const std::vector<std::pair<std::size_t, std::size_t>> categorical = {{5, 64}, {12, 40}};
  NodeRun serial;
  {
    ScopedPoolSizeOverride one(1);
    serial = run_node(CpuBackend{}, m, grads, tiles, options, categorical);
  }
  ASSERT_TRUE(serial.split.has_value());
  ASSERT_TRUE(serial.child_split.has_value());
  for (std::size_t pool : {2u, 8u}) {
    SCOPED_TRACE("pool " + std::to_string(pool));
    ScopedPoolSizeOverride override_pool(pool);
    const NodeRun run = run_node(CpuBackend{}, m, grads, tiles, options, categorical);
    expect_same_bundle(run.root, serial.root);
    expect_same_split(run.split, serial.split);
    EXPECT_EQ(run.partition.left_rows, serial.partition.left_rows);
    EXPECT_EQ(run.partition.right_rows, serial.partition.right_rows);
    EXPECT_TRUE(same_bin(run.partition.left_stats, serial.partition.left_stats));
    EXPECT_TRUE(same_bin(run.partition.right_stats, serial.partition.right_stats));
    expect_same_bundle(run.smaller_child, serial.smaller_child);
    expect_same_split(run.child_split, serial.child_split);
  }
  // The partition's recomputed sums agree with the histogram sums of the
  // split (up to summation order).
  EXPECT_EQ(serial.partition.left_stats.count, serial.split->left_stats.count);
  expect_close_sum(serial.partition.left_stats.sum_hessian, serial.split->left_stats.sum_hessian);
}

}  // namespace
}  // namespace quorlane
