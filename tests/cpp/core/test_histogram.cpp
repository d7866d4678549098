/*
 * Tests the leaf math and histogram allocation. leaf_effective_gradient moves the summed gradient
 * toward zero by l1 plus an optional widening from the per-row gradient variance. leaf_gain_term
 * turns that result into a regularised gain, and HistogramBundle::new_zeroed allocates one zeroed
 * histogram per listed feature.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "core/histogram.h"

namespace quorlane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(LeafEffectiveGradientTest, SoftThresholdCases) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::optional<float> coefficient;
    float g, g2, l1;
    float expected;
  };
  // The threshold is l1 plus, when the coefficient is positive, sqrt(max(G2/n - (G/n)^2, 0)) *
  // coefficient * sqrt(n). G moves toward zero by that amount and becomes 0 inside it; a negative
  // or NaN l1 and a NaN gradient count as 0.
  const Case cases[] = {
      {"inside the threshold", 1, std::nullopt, 0.5f, 0.0f, 1.0f, 0.0f},
      {"negative beyond", 1, std::nullopt, -3.0f, 0.0f, 1.0f, -2.0f},
      {"positive beyond", 1, std::nullopt, 3.0f, 0.0f, 1.0f, 2.0f},
      {"exactly at the threshold", 1, std::nullopt, 1.0f, 0.0f, 1.0f, 0.0f},
      {"negative l1 counts as 0", 1, std::nullopt, 0.25f, 0.0f, -5.0f, 0.25f},
      {"NaN l1 counts as 0", 1, std::nullopt, -0.25f, 0.0f, kNaN, -0.25f},
      {"NaN gradient gives 0", 1, std::nullopt, kNaN, 0.0f, 0.0f, 0.0f},
      // count 4, G 4, G2 8: variance 1, widening sqrt(1) * 1 * sqrt(4) = 2.
      {"uncertainty widens", 4, 1.0f, 4.0f, 8.0f, 0.0f, 2.0f},
      {"uncertainty adds to l1", 4, 1.0f, 4.0f, 8.0f, 1.0f, 1.0f},
      {"zero coefficient ignored", 4, 0.0f, 4.0f, 8.0f, 0.0f, 4.0f},
      {"negative coefficient ignored", 4, -1.0f, 4.0f, 8.0f, 0.0f, 4.0f},
      // G2/n - (G/n)^2 below 0 (inconsistent sums) is floored at 0.
      {"negative variance floored", 3, 5.0f, 0.3f, 0.0f, 0.0f, 0.3f},
      // count 0 counts as 1: variance G2 - G^2 = 4 - 1 = 3, widening sqrt(3) * 0.5.
      {"count 0 as 1", 0, 0.5f, 1.0f, 4.0f, 0.0f, 1.0f - static_cast<float>(std::sqrt(3.0) * 0.5)},
      {"infinite squares give an infinite threshold", 2, 1.0f, 5.0f, kInf, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leaf_effective_gradient(c.count, c.coefficient, c.g, c.g2, c.l1), c.expected);
  }
}

// The widening is computed in f64 and added in f32; compare with a direct f64
// evaluation over random inputs.
TEST(LeafEffectiveGradientTest, MatchesReferenceWithUncertainty) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> grad(-50.0f, 50.0f);
  std::uniform_real_distribution<float> unit(0.0f, 2.0f);
  for (int i = 0; i < 500; ++i) {
    const std::uint32_t count = 1 + rng() % 100;
    const float g = grad(rng);
    // g2 is g * g / count plus a non-negative amount, so the exact variance is that amount over
    // count and never negative.
    const float g2 = g * g / static_cast<float>(count) + unit(rng) * 100.0f;
    const float l1 = unit(rng);
    const float c = unit(rng);
    const double n = count;
    const double var = std::max(static_cast<double>(g2) / n - (g / n) * (g / n), 0.0);
    // The widening is computed in double and rounded to float only before adding l1, which matches
    // the function closely enough for an exact comparison.
    const float t = l1 + static_cast<float>(std::sqrt(var) * (static_cast<double>(c) * std::sqrt(n)));
    const float expected = g > t ? g - t : (g < -t ? g + t : 0.0f);
    EXPECT_EQ(leaf_effective_gradient(count, c, g, g2, l1), expected) << i;
  }
}

TEST(LeafGainTermTest, RegularisedGain) {
  // Arguments are count, coefficient, G, H, G2, l1 and l2. With no shrinkage the gain is 0.5 * G^2
  // / (H + l2 + 1e-6).
  EXPECT_EQ(leaf_gain_term(1, std::nullopt, 2.0f, 1.0f, 0.0f, 0.0f, 0.0f), 0.5f * 4.0f / 1.000001f);
  // l1 shrinks G to 1; l2 adds to the hessian.
  EXPECT_EQ(leaf_gain_term(1, std::nullopt, 2.0f, 1.0f, 0.0f, 1.0f, 3.0f), 0.5f * 1.0f / (4.0f + 1e-6f));
  // count 4, G 4, H 2, G2 8: the variance of 1 widens the threshold by 2, leaving G at 2, so the
  // gain is 0.5 * 4 / (2 + 1e-6).
  EXPECT_EQ(leaf_gain_term(4, 1.0f, 4.0f, 2.0f, 8.0f, 0.0f, 0.0f), 0.5f * 4.0f / (2.0f + 1e-6f));
  // G 0.5 lies inside l1 of 1, so it becomes 0 and the gain is 0.
  EXPECT_EQ(leaf_gain_term(1, std::nullopt, 0.5f, 1.0f, 0.0f, 1.0f, 0.0f), 0.0f);
}

TEST(HistogramBundleTest, NewZeroedFollowsTheFeatureList) {
  const std::vector<std::uint32_t> features = {5, 2, 9};
  // The bundle follows the feature list order 5, 2, 9 without sorting, and node_id starts at 0.
  const auto bundle = HistogramBundle::new_zeroed(features, 4);
  EXPECT_EQ(bundle.node_id, 0u);
  ASSERT_EQ(bundle.feature_histograms.size(), 3u);
  for (std::size_t i = 0; i < features.size(); ++i) {
    const auto& h = bundle.feature_histograms[i];
    EXPECT_EQ(h.feature_index, features[i]);
    ASSERT_EQ(h.bins.size(), 4u);
    for (const auto& bin : h.bins) {
      EXPECT_EQ(bin.sum_gradient, 0.0f);
      EXPECT_EQ(bin.sum_hessian, 0.0f);
      EXPECT_EQ(bin.sum_gradient_sq, 0.0f);
      EXPECT_EQ(bin.count, 0u);
    }
  }
  // An empty feature list gives a bundle with no histograms rather than an error.
  EXPECT_TRUE(HistogramBundle::new_zeroed({}, 4).feature_histograms.empty());
}

}  // namespace
}  // namespace quorlane
