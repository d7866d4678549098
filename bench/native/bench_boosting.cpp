// Time per boosting round on 1M rows x 28 features: single-output level-wise
// (depth 6) and leaf-wise (255 leaves), multiclass with K = 3 and 10, and the
// per-round work outside tree growth (gradients, diagnostics, candidate copy,
// loss, acceptance swap).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include "backend_cpu/cpu_backend.h"
#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "engine/objectives/multiclass.h"
#include "engine/objectives/pointwise.h"
#include "engine/sampling.h"
#include "engine/trainer/diagnostics.h"
#include "engine/trainer/trainer.h"

namespace quorlane {
namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kFeatures = 28;

// A splitmix64-style finalizer. It turns each cell index into a fixed pseudo-random value, so the
// data is the same on every run.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct BenchData {
  TrainingDataset dataset;
  BinnedMatrix binned;
  // Index 0 holds labels in 0..2 and index 1 holds labels in 0..9. Both come from the same rows'
  // bins.
  std::vector<float> class_targets[2];  // K = 3 and K = 10
};

// The lambda runs once, on first use. Every benchmark then shares this 28M-cell matrix without
// rebuilding it.
const BenchData& bench_data() {
  static const BenchData data = [] {
    BenchData d;
    std::vector<std::uint8_t> bins(kRows * kFeatures);
    std::vector<float> targets(kRows);
    d.class_targets[0].resize(kRows);
    d.class_targets[1].resize(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      float t = 0.0f;
      for (std::size_t f = 0; f < kFeatures; ++f) {
        // Bins fall in 0..63, which matches the max_bin of 63 passed to `BinnedMatrix::create`
        // below.
        const auto bin = static_cast<std::uint8_t>(mix(r * kFeatures + f) % 64);
        bins[r * kFeatures + f] = bin;
        // Only the first six features drive the regression target. Even features add 0.05 per bin
        // and odd ones subtract 0.03 per bin. The next line adds noise between 0 and 0.999.
        if (f < 6) t += static_cast<float>(bin) * (f % 2 == 0 ? 0.05f : -0.03f);
      }
      targets[r] = t + static_cast<float>(mix(r ^ 0x5555) % 1000) * 1e-3f;
      // Integer division: bin0 = 10 and bin1 = 7 give a score of 10 + 3 = 13. That row's class is
      // then 13 % 3 = 1 for K = 3 and 13 % 10 = 3 for K = 10.
      const std::size_t score = bins[r * kFeatures] + bins[r * kFeatures + 1] / 2;
      d.class_targets[0][r] = static_cast<float>(score % 3);
      d.class_targets[1][r] = static_cast<float>(score % 10);
    }
    // The dataset holds only the shape and the targets. The bins the trainer reads come from
    // `binned`.
    d.dataset.matrix = DatasetMatrix::new_metadata_only(kRows, kFeatures);
    d.dataset.targets = std::move(targets);
    d.binned = BinnedMatrix::create(kRows, kFeatures, 63, std::move(bins));
    return d;
  }();
  return data;
}

TrainParams bench_params(TreeGrowth growth) {
  TrainParams p;
  p.learning_rate = 0.1f;
  // Level-wise trees stop at depth 6. Leaf-wise trees may reach depth 12, but they are also capped
  // at 255 leaves below.
  p.max_depth = growth == TreeGrowth::Level ? 6 : 12;
  p.row_subsample = 1.0f;
  p.col_subsample = 1.0f;
  p.min_data_in_leaf = 20;
  p.lambda_l2 = 1.0f;
  p.tree_growth = growth;
  if (growth == TreeGrowth::Leaf) p.max_leaves = 255;
  p.tweedie_variance_power = 1.5f;
  p.quantile_alpha = 0.5f;
  p.seed = 42;
  p.deterministic = true;
  return p;
}

void report_per_round(benchmark::State& state, double seconds, std::size_t rounds) {
  // With kAvgIterations the counter is divided by the number of iterations, so it reports the
  // average per-round milliseconds across the timed fits.
  state.counters["ms_per_round"] = benchmark::Counter(seconds * 1e3 / static_cast<double>(rounds),
                                                      benchmark::Counter::kAvgIterations);
}

void run_single_output(benchmark::State& state, TreeGrowth growth) {
  const BenchData& data = bench_data();
  const TrainParams params = bench_params(growth);
  const Trainer trainer = Trainer::create(params);
  // The round count is the benchmark argument, which is 5 in the registrations below.
  const IterationControls controls = Trainer::default_iteration_controls(params, static_cast<std::size_t>(state.range(0)));
  CpuBackend backend;
  SquaredErrorObjective objective;
  for (auto _ : state) {
    // Wall-clock time around `fit` only. Building the trainer, backend and objective stays outside
    // the measurement.
    const auto start = std::chrono::steady_clock::now();
    IterationRunSummary s = trainer.fit(SingleOutputFitRequest{.dataset = data.dataset,
                                                               .binned = data.binned,
                                                               .backend = backend,
                                                               .objective = objective,
                                                               .controls = controls});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(s.final_train_loss);
    // Divides by the requested round count, not by the number of rounds actually finished.
    report_per_round(state, seconds, controls.rounds);
  }
}

void BM_SingleOutputLevelWiseDepth6(benchmark::State& state) { run_single_output(state, TreeGrowth::Level); }
void BM_SingleOutputLeafWise255Leaves(benchmark::State& state) { run_single_output(state, TreeGrowth::Leaf); }

void BM_MulticlassLevelWiseDepth6(benchmark::State& state) {
  const BenchData& data = bench_data();
  const std::size_t classes = static_cast<std::size_t>(state.range(0));
  TrainingDataset dataset;
  dataset.matrix = data.dataset.matrix;
  // K = 3 uses the first target set; any other class count uses the K = 10 set.
  dataset.targets = data.class_targets[classes == 3 ? 0 : 1];
  const TrainParams params = bench_params(TreeGrowth::Level);
  const Trainer trainer = Trainer::create(params);
  // Fixed at 3 rounds whatever the class count.
  const IterationControls controls = Trainer::default_iteration_controls(params, 3);
  CpuBackend backend;
  const MultiClassSoftmaxObjective objective = MultiClassSoftmaxObjective::create(classes);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    MultiClassIterationRunSummary s = trainer.fit(MultiClassFitRequest{
        .dataset = dataset, .binned = data.binned, .backend = backend, .objective = objective, .controls = controls});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(s.final_train_loss);
    report_per_round(state, seconds, controls.rounds);
  }
}

// The steps a single-output round runs besides tree growth, on the same
// buffers the loop reuses: gradients into the buffer, the row selection,
// the diagnostics snapshot, the candidate copy, the training loss and the
// acceptance swap.
void BM_RoundOverheadOutsideTreeGrowth(benchmark::State& state) {
  const BenchData& data = bench_data();
  SquaredErrorObjective objective;
  // Both score buffers start at 0.5 and are created once outside the loop, so the loop measures
  // only the per-round steps.
  std::vector<float> train(kRows, 0.5f);
  std::vector<float> candidate(kRows, 0.5f);
  std::vector<GradientPair> gradients;
  // Reserved before the loop, so the first growth of the vector is not part of an iteration.
  gradients.reserve(kRows);
  const BoostingMode mode;
  std::size_t round = 0;
  for (auto _ : state) {
    objective.compute_gradients_into(train, data.dataset.targets, std::nullopt, gradients);
    // `round` increases each iteration, so sampling gets a new round number each time. The
    // fraction 1.0 is also passed.
    std::vector<std::uint32_t> rows = select_row_indices_for_round(mode, kRows, 42, round, gradients, 1.0f);
    const SampledFeatureTiles tiles = sampled_feature_tiles(kFeatures, 42, round, 1.0f);
    const IterationDiagnostics diagnostics =
        IterationDiagnostics::from_gradient_snapshot(gradients, std::nullopt, rows.size(), tiles.tiles.size());
    // A full copy of the scores into the candidate buffer, followed by a loss over all 1M rows.
    // `std::swap` then only exchanges the two vectors' buffers.
    std::copy(train.begin(), train.end(), candidate.begin());
    const float loss = objective.loss(candidate, data.dataset.targets, std::nullopt);
    std::swap(train, candidate);
    benchmark::DoNotOptimize(loss);
    benchmark::DoNotOptimize(diagnostics);
    ++round;
  }
}

// Argument 5 is the round count. Two full fits are timed.
BENCHMARK(BM_SingleOutputLevelWiseDepth6)->Arg(5)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleOutputLeafWise255Leaves)->Arg(5)->Iterations(2)->Unit(benchmark::kMillisecond);
// One fit each for 3 and 10 classes, since each multiclass fit grows one tree per class every
// round.
BENCHMARK(BM_MulticlassLevelWiseDepth6)->Arg(3)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
// No fixed iteration count, so the library picks how many times to repeat the overhead steps.
BENCHMARK(BM_RoundOverheadOutsideTreeGrowth)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorlane
