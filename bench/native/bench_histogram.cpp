// Histogram construction, split search and row partition of the CPU backend.
//
// Histogram figures are histogram updates (node rows x features) per second,
// reported beside a plain scatter-add loop over the same matrix and gradients
// in the same run. Arguments: features, bin width (8 or 16), threads (0 = the
// whole pool), node rows (0 = every row, 1 = a scattered half of the rows,
// 2 = a scattered sixteenth, 4, 5, 6 = one row in 32, 64, 128, 3 = one row
// in 256).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "backend_cpu/cpu_backend.h"
#include "bench_data.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

constexpr std::size_t kRows = 1'000'000;

const BinnedMatrix& matrix_for(std::size_t features, int width) {
  static std::map<std::pair<std::size_t, int>, std::unique_ptr<BinnedMatrix>> cache;
  auto& slot = cache[{features, width}];
  if (!slot) {
    slot = bench::random_binned_matrix(kRows, features, width, 17 + features * 3 + width);
  }
  return *slot;
}

const std::vector<GradientPair>& gradients() {
  static const std::vector<GradientPair> g = bench::random_gradients(kRows);
  return g;
}

const RowIndices& node_rows(int kind) {
  static const RowIndices all = [] {
    RowIndices r(kRows);
    std::iota(r.begin(), r.end(), 0u);
    return r;
  }();
  // A scattered subset: every row kept with probability 1 / (1 << shift).
  auto scattered = [](int shift) {
    RowIndices r;
    std::mt19937 rng(9);
    for (std::uint32_t i = 0; i < kRows; ++i) {
      if ((rng() & ((1u << shift) - 1)) == 0) r.push_back(i);
    }
    return r;
  };
  static const RowIndices half = scattered(1);
  static const RowIndices sixteenth = scattered(4);
  static const RowIndices in_256 = scattered(8);
  static const RowIndices in_32 = scattered(5);
  static const RowIndices in_64 = scattered(6);
  static const RowIndices in_128 = scattered(7);
  switch (kind) {
    case 0: return all;
    case 1: return half;
    case 2: return sixteenth;
    case 4: return in_32;
    case 5: return in_64;
    case 6: return in_128;
    default: return in_256;
  }
}

std::vector<FeatureTile> tiles_for(std::size_t features) {
  std::vector<FeatureTile> tiles;
  for (std::uint32_t s = 0; s < features; s += 16) {
    tiles.push_back({s, static_cast<std::uint32_t>(std::min<std::size_t>(features, s + 16))});
  }
  return tiles;
}

std::size_t threads_arg(std::int64_t arg) { return arg == 0 ? pool_size() : static_cast<std::size_t>(arg); }

void BM_BuildHistograms(benchmark::State& state) {
  const std::size_t features = state.range(0);
  const BinnedMatrix& m = matrix_for(features, static_cast<int>(state.range(1)));
  const std::size_t threads = threads_arg(state.range(2));
  const auto& rows = node_rows(static_cast<int>(state.range(3)));
  const NodeSlice node{rows, 0};
  const auto tiles = tiles_for(features);
  ScopedPoolSizeOverride pool(threads);
  for (auto _ : state) {
    HistogramBundle bundle = build_histograms(m, gradients(), node, tiles);
    benchmark::DoNotOptimize(bundle.feature_histograms.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size() * features));
  state.counters["threads"] = static_cast<double>(threads);
}

// The plain loop: per feature, per node row, gather the bin and the gradient
// pair by row index and add into that feature's histogram. With threads > 1
// the features are shared out over the pool, one feature per hand-out.
template <class Bin>
void plain_scatter_add(const Bin* bins, const RowIndices& rows, std::size_t features,
                       std::vector<std::vector<HistogramBin>>& out, std::size_t threads) {
  const auto& g = gradients();
  parallel_for_dynamic(features, threads, [&](std::size_t f) {
    HistogramBin* h = out[f].data();
    std::fill(out[f].begin(), out[f].end(), HistogramBin{});
    const Bin* column = bins + static_cast<std::size_t>(f) * kRows;
    for (const std::uint32_t r : rows) {
      HistogramBin& bin = h[column[r]];
      bin.sum_gradient += g[r].gradient;
      bin.sum_hessian += g[r].hessian;
      bin.sum_gradient_sq += g[r].gradient * g[r].gradient;
      bin.count += 1;
    }
  });
}

void BM_PlainScatterAdd(benchmark::State& state) {
  const std::size_t features = state.range(0);
  const BinnedMatrix& m = matrix_for(features, static_cast<int>(state.range(1)));
  const std::size_t threads = threads_arg(state.range(2));
  const auto& rows = node_rows(static_cast<int>(state.range(3)));
  std::vector<std::vector<HistogramBin>> out(features, std::vector<HistogramBin>(histogram_bin_count(m)));
  for (auto _ : state) {
    m.column_major.visit([&](auto storage) { plain_scatter_add(storage.data(), rows, features, out, threads); });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size() * features));
  state.counters["threads"] = static_cast<double>(threads);
}

void histogram_args(benchmark::internal::Benchmark* b) {
  for (int features : {28, 100})
    for (int width : {8, 16})
      for (int threads : {1, 0})
        for (int rows : {0, 1, 2, 4, 5, 6, 3}) b->Args({features, width, threads, rows});
  b->ArgNames({"features", "bits", "threads", "rows"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_BuildHistograms)->Apply(histogram_args);
BENCHMARK(BM_PlainScatterAdd)->Apply(histogram_args);

// Split search over one root bundle (every feature numeric, plain options:
// the batched scan), and with every feature categorical.
void BM_SplitSearch(benchmark::State& state) {
  const std::size_t features = state.range(0);
  const BinnedMatrix& m = matrix_for(features, static_cast<int>(state.range(1)));
  const bool categorical = state.range(2) != 0;
  const std::size_t threads = threads_arg(state.range(3));
  const HistogramBundle bundle = build_histograms(m, gradients(), NodeSlice{node_rows(0), 0}, tiles_for(features));
  SplitSearchOptions options;
  options.missing_bin = m.missing_bin;
  options.lambda_l2 = 1.0f;
  std::vector<std::pair<std::size_t, std::size_t>> categories;
  if (categorical) {
    for (std::size_t f = 0; f < features; ++f) categories.push_back({f, m.max_bin + 1u});
  }
  ScopedPoolSizeOverride pool(threads);
  for (auto _ : state) {
    auto best = CpuBackend{}.best_split_with_factor_context(bundle, options, {}, categories, nullptr);
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(features));
}
BENCHMARK(BM_SplitSearch)
    ->ArgsProduct({{28, 100}, {8, 16}, {0, 1}, {1, 0}})
    ->ArgNames({"features", "bits", "categorical", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Partitions `node` on a numeric split of feature 3 over and over, with the
// pool size of argument 1.
void run_partition(benchmark::State& state, const NodeSlice& node) {
  const BinnedMatrix& m = matrix_for(28, 8);
  SplitCandidate split;
  split.feature_index = 3;
  split.threshold_bin = 120;
  ScopedPoolSizeOverride pool(threads_arg(state.range(1)));
  for (auto _ : state) {
    PartitionResult result = apply_split_with_stats(m, gradients(), node, split);
    benchmark::DoNotOptimize(result.left_rows.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(node.row_indices.size()));
}

void BM_Partition(benchmark::State& state) {
  const std::size_t count = state.range(0);
  RowIndices ids(node_rows(1).begin(), node_rows(1).begin() + std::min(count, node_rows(1).size()));
  if (count > ids.size()) ids = RowIndices(node_rows(0).begin(), node_rows(0).begin() + count);
  run_partition(state, NodeSlice{ids, 0});
}
// Partition of a node scattered over the whole matrix, as deeper tree nodes
// are: node rows of kind 1 (half), 2 (a sixteenth) or 3 (one in 256).
void BM_PartitionScattered(benchmark::State& state) {
  run_partition(state, NodeSlice{node_rows(static_cast<int>(state.range(0))), 0});
}
BENCHMARK(BM_PartitionScattered)
    ->ArgsProduct({{1, 2, 3}, {1, 0}})
    ->ArgNames({"rows", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK(BM_Partition)
    ->ArgsProduct({{49'999, 50'000, 1'000'000}, {1, 0}})
    ->ArgNames({"rows", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorlane
