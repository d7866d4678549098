// Bundles large enough for the pool-wide split search (more than
// kSplitSearchSerialFeatures histograms and kSplitSearchPoolBins bins) give
// the same winner, bit for bit, as the serial search on one thread.
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <random>
#include <vector>

#include "backend_cpu/cpu_backend.h"
#include "backend_cpu/split_search.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

void expect_same(const std::optional<SplitCandidate>& a, const std::optional<SplitCandidate>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->feature_index, b->feature_index);
  EXPECT_EQ(a->threshold_bin, b->threshold_bin);
  EXPECT_EQ(a->default_left, b->default_left);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a->gain), std::bit_cast<std::uint32_t>(b->gain));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a->left_stats.sum_gradient),
            std::bit_cast<std::uint32_t>(b->left_stats.sum_gradient));
  EXPECT_EQ(a->left_stats.count, b->left_stats.count);
  EXPECT_EQ(a->right_stats.count, b->right_stats.count);
}

TEST(SplitSearchPool, LargeBundlesMatchTheSerialSearch) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> gradient(-1.0f, 1.0f);
  const std::size_t bins = 256;
  const std::size_t features = kSplitSearchPoolBins / bins + 3;  // just over the pool threshold
  for (int trial = 0; trial < 3; ++trial) {
    HistogramBundle bundle;
    bundle.node_id = 5;
    for (std::uint32_t f = 0; f < features; ++f) {
      FeatureHistogram h{HistogramBins(bins), f};
      for (auto& b : h.bins) {
        const std::uint32_t n = 1 + rng() % 4;
        const float g = gradient(rng);
        b = {g * static_cast<float>(n), static_cast<float>(n), g * g * static_cast<float>(n), n};
      }
      bundle.feature_histograms.push_back(std::move(h));
    }
    // Two features share the best split on the last trial: the first must win.
    if (trial == 2) bundle.feature_histograms[features - 1].bins = bundle.feature_histograms[7].bins;
    SplitSearchOptions options;
    options.missing_bin = bins - 1;
    std::optional<SplitCandidate> serial;
    {
      ScopedPoolSizeOverride one(1);
      serial = CpuBackend{}.best_split_with_factor_context(bundle, options, {}, {}, nullptr);
    }
    ASSERT_TRUE(serial.has_value());
    for (std::size_t pool : {2u, 8u}) {
      ScopedPoolSizeOverride override_pool(pool);
      expect_same(CpuBackend{}.best_split_with_factor_context(bundle, options, {}, {}, nullptr), serial);
    }
  }
}

}  // namespace
}  // namespace quorlane
