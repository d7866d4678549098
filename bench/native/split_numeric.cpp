// Numeric split scan of one feature histogram (the plain batched path).
//
// Histograms are filled from random logistic-like gradients of `rows` rows
// spread over `bins - 1` value bins plus the missing bin (the last one).
// Arguments: bins, missing share in percent (0 = empty missing bin), kernel
// (0 = the automatic choice, 1 = the SSE2 build).
// Figures are feature scans per second; each iteration scans a ring of 64
// different histograms so that branch history does not learn one input.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "backend_cpu/split_numeric.h"

namespace quorlane {
namespace {

constexpr std::size_t kRing = 64;
constexpr std::size_t kRows = 20'000;

std::vector<FeatureHistogram> histograms(std::size_t bins, int missing_percent, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<FeatureHistogram> out;
  for (std::size_t k = 0; k < kRing; ++k) {
    FeatureHistogram h{HistogramBins(bins), static_cast<std::uint32_t>(k)};
    // A smooth trend over the bins so that the best threshold moves around.
    const float shift = unit(rng);
    for (std::size_t r = 0; r < kRows; ++r) {
      const bool missing = static_cast<int>(rng() % 100) < missing_percent;
      const std::size_t b = missing ? bins - 1 : rng() % (bins - 1);
      const float x = static_cast<float>(b) / static_cast<float>(bins) - shift;
      const float p = 1.0f / (1.0f + std::exp(-4.0f * x));
      const float label = unit(rng) < 0.5f + 0.3f * x ? 1.0f : 0.0f;
      const float g = p - label;
      HistogramBin& bin = h.bins[b];
      bin.sum_gradient += g;
      bin.sum_hessian += p * (1.0f - p);
      bin.sum_gradient_sq += g * g;
      bin.count += 1;
    }
    out.push_back(std::move(h));
  }
  return out;
}

void BM_NumericScan(benchmark::State& state) {
  const auto bins = static_cast<std::size_t>(state.range(0));
  const auto hs = histograms(bins, static_cast<int>(state.range(1)), 11);
  SplitSearchOptions options;
  options.missing_bin = bins - 1;
  options.min_child_hessian = 1e-3f;
  const NumericScanKernel previous =
      force_numeric_scan_kernel(state.range(2) == 1 ? NumericScanKernel::sse2 : NumericScanKernel::automatic);
  std::size_t k = 0;
  for (auto _ : state) {
    auto candidate = best_split_for_feature_batched(hs[k], 7, options);
    benchmark::DoNotOptimize(candidate);
    k = (k + 1) % kRing;
  }
  force_numeric_scan_kernel(previous);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumericScan)
    ->ArgsProduct({{256, 1024}, {0, 5}, {0, 1}})
    ->Args({64, 0, 0});

}  // namespace
}  // namespace quorlane
