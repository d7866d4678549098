// Per-round sampling over many rows: the hashed row subsample, GOSS with
// in-place amplification, and the factor projection of a round's gradients.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/factor_projection.h"
#include "engine/sampling.h"

namespace quorlane {
namespace {

// Arguments: rows, subsample in percent.
void BM_RowSubsample(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  // The percent becomes a fraction; for example, 50 becomes 0.5.
  const float fraction = static_cast<float>(state.range(1)) / 100.0f;
  const BoostingMode mode(BoostingMode::Standard{});
  // Incremented every iteration, so each call samples for a new round under the fixed seed 42, as
  // successive boosting rounds would.
  std::uint64_t round = 0;
  for (auto _ : state) {
    // No gradients are passed in standard mode; only the row count, seed, round and fraction are
    // given.
    auto selected = select_row_indices_for_round(mode, rows, 42, round++, {}, fraction);
    benchmark::DoNotOptimize(selected.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RowSubsample)->Args({1'000'000, 50})->Args({10'000'000, 10})->Args({10'000'000, 80})
    ->Unit(benchmark::kMillisecond);

// The seed is fixed, so every call returns the same gradients: normal draws with a hessian of 1.
std::vector<GradientPair> random_gradients(std::size_t rows) {
  std::vector<GradientPair> out(rows);
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  for (auto& p : out) p = {normal(rng), 1.0f};
  return out;
}

// Arguments: rows. Top rate 0.2, other rate 0.1.
void BM_Goss(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const std::vector<GradientPair> original = random_gradients(rows);
  std::vector<GradientPair> gradients = original;
  const BoostingMode mode(BoostingMode::Goss{0.2f, 0.1f});
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The unmodified gradients are restored, outside the timing, before each call. GOSS rewrites
    // them in place, so without this step each iteration would sample from the previous
    // iteration's amplified values.
    gradients = original;
    state.ResumeTiming();
    auto selected = select_row_indices_for_round(mode, rows, 42, round++, gradients, 1.0f);
    benchmark::DoNotOptimize(selected.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Goss)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// Arguments: rows, factors. One projection of a round's gradients.
void BM_ProjectGradients(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const std::size_t factors = static_cast<std::size_t>(state.range(1));
  std::vector<float> values(rows * factors);
  std::mt19937 rng(2);
  std::normal_distribution<float> normal;
  for (float& v : values) v = normal(rng);
  const FactorExposureMatrix exposures = FactorExposureMatrix::create(rows, factors, std::move(values));
  const FactorProjector projector(exposures, std::nullopt, 1e-6f);
  std::vector<GradientPair> gradients = random_gradients(rows);
  for (auto _ : state) {
    // No reset is done, so each iteration projects the previous iteration's output; the cost per
    // call does not depend on the values.
    projector.project_gradient_pairs_in_place(gradients);
    benchmark::DoNotOptimize(gradients.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Both runs use 1M rows, so the figures isolate the cost of 4 versus 16 factors.
BENCHMARK(BM_ProjectGradients)->Args({1'000'000, 4})->Args({1'000'000, 16})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorlane
