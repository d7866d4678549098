// Binning throughput: dense f32 training values into a BinnedMatrix with its
// metadata (prepare_training_matrices_from_dense_values, end to end), the
// whole-matrix quantizer alone with metadata already derived, and the
// metadata derivation alone.
//
// Counters: items_per_second is values binned per second; peak_rss_mb is the
// process's peak resident set during the benchmark (reset before each one),
// which includes the input matrix itself.
//
// The 2.5M x 780 shape needs about 20 GB and runs only with
// QUORLANE_BENCH_LARGE=1.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "binning/binning_metadata.h"
#include "binning/dense_quantizer.h"
#include "binning/training_matrices.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Features of mixed shape: gaussian-like, skewed, few distinct values; about
// 1 % missing.
const std::vector<float>& dataset(std::size_t rows, std::size_t features) {
  static std::map<std::pair<std::size_t, std::size_t>, std::vector<float>> cache;
  auto& values = cache[{rows, features}];
  if (!values.empty()) return values;
  cache.clear();  // keep one matrix alive at a time
  auto& fresh = cache[{rows, features}];
  fresh.resize(rows * features);
  parallel_for(rows, region_threads(), [&](std::size_t r) {
    for (std::size_t f = 0; f < features; ++f) {
      const std::uint64_t h = splitmix64(r * 1000003ull + f);
      const float u = static_cast<float>(h >> 40) / 16777216.0f;
      float v;
      switch (f % 3) {
        case 0: v = (u - 0.5f) * 4.0f + static_cast<float>((h >> 8) & 0xFF) / 256.0f; break;
        case 1: v = std::exp(6.0f * u); break;
        default: v = static_cast<float>((h >> 16) % 12); break;
      }
      if ((h & 0x7F) == 0) v = std::nanf("");
      fresh[r * features + f] = v;
    }
  });
  return fresh;
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

bool large_enabled() {
  const char* flag = std::getenv("QUORLANE_BENCH_LARGE");
  return flag != nullptr && std::string(flag) == "1";
}

// Args: rows, features, strategy (0 linear, 1 rank, 2 quantile), threads (0 = all).
void BM_PrepareTrainingMatrices(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto features = static_cast<std::size_t>(state.range(1));
  if (rows * features > 200'000'000 && !large_enabled()) {
    state.SkipWithError("set QUORLANE_BENCH_LARGE=1 to run this shape");
    return;
  }
  const auto strategy = static_cast<ContinuousBinningStrategy>(state.range(2));
  const std::vector<float>& values = dataset(rows, features);
  const std::vector<float> targets(rows, 0.0f);
  ScopedPoolSizeOverride threads(state.range(3) == 0 ? pool_size() : static_cast<std::size_t>(state.range(3)));
  reset_peak_rss();
  for (auto _ : state) {
    auto prepared = prepare_training_matrices_from_dense_values(values, rows, features, targets, std::nullopt,
                                                                 std::nullopt, std::nullopt, strategy, 255, false);
    benchmark::DoNotOptimize(prepared.binned.max_bin);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows * features));
  state.counters["threads"] = static_cast<double>(region_threads());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// The quantizer alone (metadata derived outside the timed loop).
void BM_QuantizeWithMetadata(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto features = static_cast<std::size_t>(state.range(1));
  if (rows * features > 200'000'000 && !large_enabled()) {
    state.SkipWithError("set QUORLANE_BENCH_LARGE=1 to run this shape");
    return;
  }
  const auto strategy = static_cast<ContinuousBinningStrategy>(state.range(2));
  const std::vector<float>& values = dataset(rows, features);
  ScopedPoolSizeOverride threads(state.range(3) == 0 ? pool_size() : static_cast<std::size_t>(state.range(3)));
  const auto metadata = derive_continuous_binning_metadata(values, rows, features, strategy, 255);
  for (auto _ : state) {
    auto bins = quantize_dense_values_with_metadata(values, rows, features, strategy, metadata, false);
    benchmark::DoNotOptimize(bins.max_bin);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows * features));
  state.counters["threads"] = static_cast<double>(region_threads());
}

// The metadata derivation alone (bounds for linear, cut selection for quantile).
void BM_DeriveMetadata(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto features = static_cast<std::size_t>(state.range(1));
  if (rows * features > 200'000'000 && !large_enabled()) {
    state.SkipWithError("set QUORLANE_BENCH_LARGE=1 to run this shape");
    return;
  }
  const auto strategy = static_cast<ContinuousBinningStrategy>(state.range(2));
  const std::vector<float>& values = dataset(rows, features);
  ScopedPoolSizeOverride threads(state.range(3) == 0 ? pool_size() : static_cast<std::size_t>(state.range(3)));
  for (auto _ : state) {
    auto metadata = derive_continuous_binning_metadata(values, rows, features, strategy, 255);
    benchmark::DoNotOptimize(metadata.uses_continuous_binning);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows * features));
  state.counters["threads"] = static_cast<double>(region_threads());
}

void shapes(benchmark::internal::Benchmark* b) {
  for (const auto& [rows, features] : {std::pair{1'000'000, 100}, std::pair{2'500'000, 780}}) {
    for (const int strategy : {0, 2}) {
      for (const int threads : {1, 0}) b->Args({rows, features, strategy, threads});
    }
  }
  b->ArgNames({"rows", "features", "strategy", "threads"});
  b->Unit(benchmark::kMillisecond);
  b->UseRealTime();
}

BENCHMARK(BM_PrepareTrainingMatrices)->Apply(shapes)->Iterations(2);
BENCHMARK(BM_QuantizeWithMetadata)->Apply(shapes)->Iterations(2);
BENCHMARK(BM_DeriveMetadata)->Apply(shapes)->Iterations(2);

}  // namespace
}  // namespace quorlane
