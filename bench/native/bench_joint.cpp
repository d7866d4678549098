// Seconds per round of the joint multi-output trainer on generated data:
// 100k and 1M rows of 100 features with K = 1, 4 and 8 outputs (squared
// error), 200k rows of 50 features with K = 4 and 1M rows of 20 features with
// K = 8; level-wise at depth 6 and leaf-wise with 63 leaves (depth at most
// 19). The thread count is the pool's (OMP_NUM_THREADS); bench/joint_bench.py
// runs it at 1 thread and at all threads beside the peers on the same data.
//
// Data (reproduced by bench/joint_bench.py), F features: bin(r, f) = mix(r *
// F + f) % 255; target k of row r = sum over j < 8 of w(k, j) * bin(r, j) / 254 plus
// noise(k, r), with w(k, j) = (mix(1000 + 31k + j) % 2001) / 1000 - 1 and
// noise(k, r) = (mix((k + 1) << 40 ^ r) % 1000) / 1000 - 0.5, in f64, then
// rounded to f32.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/binned_matrix.h"
#include "engine/joint/fit.h"

namespace quorlane {
namespace {

constexpr std::size_t kMaxOutputs = 8;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct JointBenchData {
  BinnedMatrix binned;
  std::vector<std::vector<float>> targets;  // kMaxOutputs
};

const JointBenchData& bench_data(std::size_t rows, std::size_t features) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<JointBenchData>> cache;
  auto& slot = cache[{rows, features}];
  if (slot) return *slot;
  std::vector<std::uint8_t> bins(rows * features);
  for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<std::uint8_t>(mix(i) % 255);
  slot = std::make_unique<JointBenchData>();
  slot->targets.assign(kMaxOutputs, std::vector<float>(rows));
  for (std::size_t k = 0; k < kMaxOutputs; ++k) {
    double w[8];
    for (std::size_t j = 0; j < 8; ++j) w[j] = static_cast<double>(mix(1000 + 31 * k + j) % 2001) / 1000.0 - 1.0;
    for (std::size_t r = 0; r < rows; ++r) {
      double y = 0.0;
      for (std::size_t j = 0; j < 8; ++j) y += w[j] * static_cast<double>(bins[r * features + j]) / 254.0;
      y += static_cast<double>(mix(((k + 1) << 40) ^ r) % 1000) / 1000.0 - 0.5;
      slot->targets[k][r] = static_cast<float>(y);
    }
  }
  slot->binned = BinnedMatrix::create(rows, features, 254, std::move(bins));
  return *slot;
}

TrainParams bench_params(bool leaf_wise) {
  TrainParams p;
  p.learning_rate = 0.1f;
  p.max_depth = leaf_wise ? 19 : 6;
  p.tree_growth = leaf_wise ? TreeGrowth::Leaf : TreeGrowth::Level;
  if (leaf_wise) p.max_leaves = 63;
  p.row_subsample = 1.0f;
  p.col_subsample = 1.0f;
  p.min_data_in_leaf = 20;
  p.lambda_l2 = 1.0f;
  p.seed = 7;
  p.deterministic = true;
  return p;
}

// Arguments: rows, features, outputs, leaf-wise (0/1).
void BM_JointRound(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const std::size_t features = static_cast<std::size_t>(state.range(1));
  const std::size_t outputs = static_cast<std::size_t>(state.range(2));
  const bool leaf_wise = state.range(3) != 0;
  const std::size_t rounds = rows >= 1'000'000 ? 3 : 10;
  const JointBenchData& data = bench_data(rows, features);
  const std::vector<std::vector<float>> targets(data.targets.begin(), data.targets.begin() + outputs);
  const std::vector<JointObjective> objectives(outputs, JointObjective::of(JointObjectiveKind::SquaredError));
  const TrainParams params = bench_params(leaf_wise);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const JointTrainingSummary summary = fit_joint_multi_output_with_warm_start(
        params, features, data.binned, targets, std::nullopt, objectives, rounds, {}, std::nullopt, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(summary.model.stumps.data());
    state.counters["s_per_round"] = seconds / static_cast<double>(summary.rounds_completed);
    state.counters["splits"] = static_cast<double>(summary.model.stumps.size());
  }
}

BENCHMARK(BM_JointRound)
    ->ArgsProduct({{100'000, 1'000'000}, {100}, {1, 4, 8}, {0, 1}})
    ->ArgsProduct({{200'000}, {50}, {4}, {0, 1}})
    ->ArgsProduct({{1'000'000}, {20}, {8}, {0, 1}})
    ->ArgNames({"rows", "features", "K", "leaf"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorlane
