// The serial per-node steps of tree growth: the row partition of a split, the
// prediction update of its two sides, and the row bound check of a node.
//
// The matrix has 200,000 rows and 28 features; a node is a sorted random
// subset of its rows (as tree growth leaves them) of the given size.
// Arguments: node rows, bin width (8 or 16), threads of the pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "backend_cpu/partition.h"
#include "bench_data.h"
#include "core/parallel.h"
#include "engine/tree_apply.h"

namespace quorlane {
namespace {

constexpr std::size_t kRows = 200'000;
constexpr std::size_t kFeatures = 28;

const BinnedMatrix& matrix_for(int width) {
  static std::map<int, std::unique_ptr<BinnedMatrix>> cache;
  auto& slot = cache[width];
  if (!slot) {
    slot = bench::random_binned_matrix(kRows, kFeatures, width, 41 + width);
  }
  return *slot;
}

const std::vector<GradientPair>& gradients() {
  static const std::vector<GradientPair> g = bench::random_gradients(kRows);
  return g;
}

// A sorted random subset of `count` matrix rows.
NodeSlice node_of(std::size_t count) {
  RowIndices all(kRows);
  std::iota(all.begin(), all.end(), 0u);
  std::mt19937 rng(static_cast<std::uint32_t>(count));
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(count);
  std::sort(all.begin(), all.end());
  return NodeSlice{std::move(all), 0};
}

void BM_PartitionNumeric(benchmark::State& state) {
  const BinnedMatrix& m = matrix_for(static_cast<int>(state.range(1)));
  const NodeSlice node = node_of(state.range(0));
  SplitCandidate split;
  split.feature_index = 3;
  split.threshold_bin = static_cast<std::uint16_t>(m.max_bin / 2);
  split.default_left = true;
  ScopedPoolSizeOverride pool(state.range(2));
  for (auto _ : state) {
    PartitionResult result = apply_split_with_stats(m, gradients(), node, split);
    benchmark::DoNotOptimize(result.left_rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PartitionCategorical(benchmark::State& state) {
  const BinnedMatrix& m = matrix_for(static_cast<int>(state.range(1)));
  const NodeSlice node = node_of(state.range(0));
  SplitCandidate split;
  split.feature_index = 5;
  split.is_categorical = true;
  std::vector<std::uint8_t> bits(20);
  std::mt19937 rng(3);
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
  split.categorical_bitset = std::move(bits);
  ScopedPoolSizeOverride pool(state.range(2));
  for (auto _ : state) {
    PartitionResult result = apply_split_with_stats(m, gradients(), node, split);
    benchmark::DoNotOptimize(result.left_rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A numeric split after every pool thread has rewritten the gradients (as
// the objective's pass leaves them each round): the pairs then come from
// other cores' caches. Arguments: node rows, threads of the pool.
void BM_PartitionAfterPoolPass(benchmark::State& state) {
  const BinnedMatrix& m = matrix_for(8);
  const NodeSlice node = node_of(state.range(0));
  std::vector<GradientPair> g = gradients();
  SplitCandidate split;
  split.feature_index = 3;
  split.threshold_bin = static_cast<std::uint16_t>(m.max_bin / 2);
  const std::size_t threads = state.range(1);
  ScopedPoolSizeOverride pool(threads);
  for (auto _ : state) {
    state.PauseTiming();
    parallel_for(threads, threads, [&](std::size_t t) {
      const std::size_t piece = (kRows + threads - 1) / threads;
      for (std::size_t r = t * piece; r < std::min(kRows, (t + 1) * piece); ++r) {
        float v = g[r].gradient;
        benchmark::DoNotOptimize(v);
        g[r].gradient = v;
      }
    });
    state.ResumeTiming();
    PartitionResult result = apply_split_with_stats(m, g, node, split);
    benchmark::DoNotOptimize(result.left_rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PartitionAfterPoolPass)
    ->ArgsProduct({{5'000, 20'000, 49'999, 100'000}, {1, 4, 8}})
    ->ArgNames({"rows", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void node_args(benchmark::internal::Benchmark* b) {
  for (int rows : {1'000, 5'000, 20'000, 49'999, 100'000})
    for (int width : {8, 16})
      for (int threads : {1, 4, 8}) b->Args({rows, width, threads});
  b->ArgNames({"rows", "bits", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_PartitionNumeric)->Apply(node_args);
BENCHMARK(BM_PartitionCategorical)->Apply(node_args);

// One node's two sides added to a prediction vector over the matrix rows.
// Arguments: node rows, threads of the pool.
void BM_LeafUpdates(benchmark::State& state) {
  const NodeSlice node = node_of(state.range(0));
  PartitionResult partition;
  for (std::size_t i = 0; i < node.row_indices.size(); ++i) {
    (i % 3 == 0 ? partition.left_rows : partition.right_rows).push_back(node.row_indices[i]);
  }
  std::vector<float> predictions(kRows, 0.0f);
  ScopedPoolSizeOverride pool(state.range(1));
  for (auto _ : state) {
    apply_partition_leaf_updates(predictions, partition, 0.125f, -0.0625f);
    benchmark::DoNotOptimize(predictions.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LeafUpdates)
    ->ArgsProduct({{1'000, 5'000, 20'000, 49'999, 100'000}, {1, 4, 8}})
    ->ArgNames({"rows", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same with the prediction vector written by every pool thread before
// each update (as the objective's pass leaves it): the lines then come from
// other cores' caches rather than this core's.
void BM_LeafUpdatesAfterPoolPass(benchmark::State& state) {
  const NodeSlice node = node_of(state.range(0));
  PartitionResult partition;
  for (std::size_t i = 0; i < node.row_indices.size(); ++i) {
    (i % 3 == 0 ? partition.left_rows : partition.right_rows).push_back(node.row_indices[i]);
  }
  std::vector<float> predictions(kRows, 0.0f);
  const std::size_t threads = state.range(1);
  ScopedPoolSizeOverride pool(threads);
  for (auto _ : state) {
    state.PauseTiming();
    parallel_for(threads, threads, [&](std::size_t t) {
      const std::size_t piece = (kRows + threads - 1) / threads;
      for (std::size_t r = t * piece; r < std::min(kRows, (t + 1) * piece); ++r) predictions[r] *= 0.5f;
    });
    state.ResumeTiming();
    apply_partition_leaf_updates(predictions, partition, 0.125f, -0.0625f);
    benchmark::DoNotOptimize(predictions.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LeafUpdatesAfterPoolPass)
    ->ArgsProduct({{5'000, 20'000, 49'999, 100'000}, {4, 8}})
    ->ArgNames({"rows", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_ValidateBounds(benchmark::State& state) {
  const NodeSlice node = node_of(state.range(0));
  for (auto _ : state) {
    node.validate_bounds(kRows);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateBounds)
    ->Arg(1'000)
    ->Arg(20'000)
    ->Arg(100'000)
    ->ArgName("rows")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorlane
