// One tree on 1M rows x 100 features: leaf-wise with 255 leaves and
// level-wise to depth 8, on one thread and on the whole pool.
//
// The backend is wrapped in a timing shim, so every run also reports how the
// tree's time splits between histogram building, split search and partition
// (the counters hist_s, search_s and partition_s are seconds per tree).
#include <benchmark/benchmark.h>

#include <chrono>
#include <numeric>
#include <random>
#include <vector>

#include "backend_cpu/cpu_backend.h"
#include "core/parallel.h"
#include "engine/tree_build/leaf_wise.h"
#include "engine/tree_build/level_wise.h"
#include "engine/sampling.h"

namespace quorlane {
namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kFeatures = 100;

struct Data {
  BinnedMatrix matrix;
  std::vector<GradientPair> gradients;
};

// Bins uniform over 0..254; the gradient depends on a handful of features so
// that trees keep finding splits down to 255 leaves.
const Data& data() {
  // Built once on first use, before any timed loop, and shared by every configuration.
  static const Data d = [] {
    Data out;
    std::mt19937_64 rng(3);
    std::vector<std::uint8_t> bins(kRows * kFeatures);
    // Every bin falls in 0..254, and 254 is passed as the highest bin below.
    for (auto& b : bins) b = static_cast<std::uint8_t>(rng() % 255);
    out.matrix = BinnedMatrix::create(kRows, kFeatures, 254, std::move(bins));
    std::normal_distribution<float> noise(0.0f, 1.0f);
    out.gradients.resize(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      // Points at row r's kFeatures bytes in the row-major copy held by the matrix.
      const std::uint8_t* b = &out.matrix.row_major.u8[r * kFeatures];
      // Only features 0 to 5 carry signal. For example, bins 200, 100, 50, 14, 100 and 30 give 2 +
      // 1 - 1 + 1.5 - 0.5 = 3.0 before noise.
      const float signal = (b[0] > 127 ? 2.0f : -2.0f) + 0.01f * b[1] - 0.02f * b[2] + (b[3] % 7 == 0 ? 1.5f : 0.0f) +
                           0.005f * b[4] * (b[5] > 60 ? 1.0f : -1.0f);
      out.gradients[r] = {signal + noise(rng), 1.0f};
    }
    return out;
  }();
  return d;
}

using Clock = std::chrono::steady_clock;

// Satisfies the backend interface by forwarding each call to a CpuBackend. Histogram, search and
// partition calls add their wall time to one of three totals, which BM_GrowOneTree divides by the
// iteration count at the end.
struct TimingBackend {
  CpuBackend inner;
  // Mutable, because the backend methods are const but must still add to these totals.
  mutable double histogram_seconds = 0;
  mutable double search_seconds = 0;
  mutable double partition_seconds = 0;

  template <typename F>
  static auto timed(double& total, F&& f) {
    const auto start = Clock::now();
    auto result = f();
    total += std::chrono::duration<double>(Clock::now() - start).count();
    return result;
  }
  HistogramBundle build_histograms(const BinnedMatrix& m, std::span<const GradientPair> g, const NodeSlice& node,
                                   std::span<const FeatureTile> tiles) const {
    return timed(histogram_seconds, [&] { return inner.build_histograms(m, g, node, tiles); });
  }
  PartitionResult apply_split_with_stats(const BinnedMatrix& m, std::span<const GradientPair> g,
                                         const NodeSlice& node, const SplitCandidate& split) const {
    return timed(partition_seconds, [&] { return inner.apply_split_with_stats(m, g, node, split); });
  }
  std::optional<SplitCandidate> best_split_with_factor_context(const HistogramBundle& bundle,
                                                               const SplitSearchOptions& options,
                                                               std::span<const float> weights,
                                                               CategoricalFeatureSpan categorical,
                                                               const FactorSplitContext* factor) const {
    return timed(search_seconds,
                 [&] { return inner.best_split_with_factor_context(bundle, options, weights, categorical, factor); });
  }
  std::optional<SplitCandidate> best_split_morph_with_factor_context(const HistogramBundle& bundle,
                                                                     const SplitSearchOptions& options,
                                                                     std::span<const float> weights,
                                                                     CategoricalFeatureSpan categorical,
                                                                     const MorphContext& morph,
                                                                     const FactorSplitContext* factor) const {
    return timed(search_seconds, [&] {
      return inner.best_split_morph_with_factor_context(bundle, options, weights, categorical, morph, factor);
    });
  }
  std::optional<std::pair<LinearLeaf, LinearLeaf>> compute_linear_leaf_pair_from_partitions(
      const BinnedMatrix& m, std::span<const GradientPair> g, std::span<const float> raw, std::size_t f,
      std::uint32_t feature, std::uint16_t threshold, bool default_left, std::span<const std::uint32_t> linear,
      std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, float lr, float lambda) const {
    // Not timed, so any time spent on linear leaves falls outside all three counters.
    return inner.compute_linear_leaf_pair_from_partitions(m, g, raw, f, feature, threshold, default_left, linear,
                                                          left, right, lr, lambda);
  }
};
// Fails the build if the shim stops matching the interface that the tree growers require.
static_assert(BackendOps<TimingBackend>);

// Arguments: growth (0 leaf-wise 255 leaves, 1 level-wise depth 8), threads
// (0 = the whole pool).
void BM_GrowOneTree(benchmark::State& state) {
  const bool leaf_wise = state.range(0) == 0;
  // Argument 0 means the whole pool; any other value pins the pool to that many threads for this
  // run.
  const std::size_t threads = state.range(1) == 0 ? pool_size() : static_cast<std::size_t>(state.range(1));
  const ScopedPoolSizeOverride pool(threads);
  const Data& d = data();

  TrainParams params;
  params.learning_rate = 0.1f;
  // Leaf-wise growth gets a depth limit of 32, so the 255-leaf cap is what actually stops it.
  params.max_depth = leaf_wise ? 32 : 8;
  IterationControls controls;
  controls.min_rows_per_leaf = 20;
  if (leaf_wise) controls.max_leaves = 255;
  SplitSearchOptions options;
  options.missing_bin = d.matrix.missing_bin;
  options.lambda_l2 = 1.0f;

  std::vector<FeatureTile> tiles;
  std::vector<std::size_t> features(kFeatures);
  std::iota(features.begin(), features.end(), std::size_t{0});
  // The tile width cap depends on the thread count, so each pool size gets its own feature tiling.
  tiles = cut_feature_tiles(features, feature_tile_width_cap(kFeatures, threads));
  // Every row of the matrix, in order, forms the root node.
  std::vector<std::uint32_t> rows(kRows);
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<float> predictions(kRows, 0.0f);

  // A fresh shim for each call, so the counters cover only this call's iterations.
  TimingBackend backend;
  std::size_t stumps = 0;
  for (auto _ : state) {
    const TreeGrowthInputs in{d.matrix, d.gradients, 0,  tiles, options, params, controls, predictions,
                              {},       {},          nullptr, {}, nullptr};
    const GrownTree tree = leaf_wise ? grow_tree_leaf_wise(backend, in, rows) : grow_tree_level_wise(backend, in, rows);
    // Holds the last tree's stump count, which is reported as a counter.
    stumps = tree.stumps.size();
    benchmark::DoNotOptimize(tree.stumps.data());
  }
  const double trees = static_cast<double>(state.iterations());
  state.counters["stumps"] = static_cast<double>(stumps);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["hist_s"] = backend.histogram_seconds / trees;
  state.counters["search_s"] = backend.search_seconds / trees;
  // Seconds per tree, the phase totals divided by the number of trees grown.
  state.counters["partition_s"] = backend.partition_seconds / trees;
}

// Four runs: each growth mode on one thread and on the whole pool.
BENCHMARK(BM_GrowOneTree)
    ->ArgNames({"levelwise", "threads"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorlane
