/*
 * Tests the multi-output histogram helpers: summing gradient and hessian pairs per bin for K
 * outputs, scoring a threshold split from those sums, the morph-weighted gain, and row-count
 * estimation. Each histogram test builds a one-feature, 256-bin histogram through one_feature. It
 * then checks the result against hand-worked numbers, or against single_output_gain, which
 * restates the plain gain formula. Gains over several outputs are expected to add up, and in
 * warm-up the morph gain must match the plain gain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/joint/histogram.h"

namespace quorlane {
namespace {

// One feature, 256 bins, K outputs; rows (bin, g per output, h per output).
MultiOutputHistogram one_feature(std::size_t outputs, const std::vector<std::uint8_t>& bins,
                                 const std::vector<float>& gradients, const std::vector<float>& hessians) {
  // Gradients and hessians are laid out row by row, K values per row, and only feature 0 is
  // filled.
  MultiOutputHistogram histogram = MultiOutputHistogram::zeroed(1, 256, outputs);
  build_multi_output_histogram_inplace(histogram, 0, bins, gradients, hessians, outputs);
  return histogram;
}

// The terms are summed in this order, with 1e-6 added after lambda, because the tests compare
// gains with EXPECT_EQ, bit for bit.
float single_output_gain(float gl, float hl, float gr, float hr, float lambda) {
  const float g = gr + gl, h = hr + hl;
  return gl * gl / ((hl + lambda) + 1e-6f) + gr * gr / ((hr + lambda) + 1e-6f) - g * g / ((h + lambda) + 1e-6f);
}

TEST(JointHistogramTest, AccumulatesEveryOutputsPairsIntoTheRowsBins) {
  const MultiOutputHistogram h =
      one_feature(2, {3, 3, 255}, {1.0f, 10.0f, 2.0f, 20.0f, 4.0f, 40.0f}, {0.5f, 5.0f, 0.25f, 2.5f, 1.0f, 1.0f});
  // Each bin holds K (gradient, hessian) pairs, so output k of bin b starts at float (b*2+k)*2.
  const auto pair = [&](std::size_t bin, std::size_t k) { return &h.data[(bin * 2 + k) * 2]; };
  // Rows 0 and 1 both land in bin 3: output 0 sums gradients 1+2=3 and hessians 0.5+0.25=0.75.
  EXPECT_EQ(pair(3, 0)[0], 3.0f);
  EXPECT_EQ(pair(3, 0)[1], 0.75f);
  EXPECT_EQ(pair(3, 1)[0], 30.0f);
  EXPECT_EQ(pair(3, 1)[1], 7.5f);
  EXPECT_EQ(pair(255, 1)[0], 40.0f);
  EXPECT_EQ(h.data.size(), 256u * 2 * 2);

  // With zero outputs the histogram holds no floats, and building from two rows with empty
  // gradient arrays writes nothing.
  MultiOutputHistogram empty = MultiOutputHistogram::zeroed(1, 256, 0);
  build_multi_output_histogram_inplace(empty, 0, std::vector<std::uint8_t>{1, 2}, {}, {}, 0);
  EXPECT_TRUE(empty.data.empty());
}

TEST(JointHistogramTest, ThresholdGainWorkedCases) {
  // Bins 0 and 1 left of threshold 1, bin 5 and the missing bin right.
  const std::vector<std::uint8_t> bins = {0, 1, 5, 255};
  const std::vector<float> g = {1.0f, -2.0f, 3.0f, 0.5f};
  const std::vector<float> hess = {1.0f, 1.0f, 1.0f, 1.0f};
  const MultiOutputHistogram h = one_feature(1, bins, g, hess);
  // At threshold 1 the left side has g=-1, h=2 and the right side g=3.5, h=2, with lambda 1.
  EXPECT_EQ(compute_multi_output_split_gain(h, 0, 1, 1.0f),
            single_output_gain(1.0f + -2.0f, 2.0f, 3.0f + 0.5f, 2.0f, 1.0f));
  // A threshold at or past the last bin puts every row left: gain 0.
  EXPECT_EQ(compute_multi_output_split_gain(h, 0, 255, 1.0f), 0.0f);
  EXPECT_EQ(compute_multi_output_split_gain(h, 0, 400, 1.0f), 0.0f);
  // No outputs: 0 for both gains.
  const MultiOutputHistogram none = MultiOutputHistogram::zeroed(1, 256, 0);
  EXPECT_EQ(compute_multi_output_split_gain(none, 0, 3, 1.0f), 0.0f);
  JointMorphContext morph;
  EXPECT_EQ(compute_multi_output_split_gain_morph(none, 0, 3, morph, 1.0f), 0.0f);
}

TEST(JointHistogramTest, TwoIdenticalOutputsDoubleTheGain) {
  const std::vector<std::uint8_t> bins = {0, 2, 2, 7, 9, 255};
  const std::vector<float> g1 = {0.3f, -1.2f, 0.7f, 2.5f, -0.4f, 1.1f};
  const std::vector<float> h1 = {1.0f, 0.5f, 2.0f, 1.5f, 0.7f, 0.9f};
  std::vector<float> g2, h2;
  for (std::size_t r = 0; r < bins.size(); ++r) {
    g2.insert(g2.end(), {g1[r], g1[r]});
    h2.insert(h2.end(), {h1[r], h1[r]});
  }
  const MultiOutputHistogram single = one_feature(1, bins, g1, h1);
  const MultiOutputHistogram doubled = one_feature(2, bins, g2, h2);
  // Thresholds 0 to 11 run past the highest used bin, 9. Adding two equal floats and doubling one
  // are both exact, so EQ holds.
  for (std::size_t t = 0; t < 12; ++t) {
    EXPECT_EQ(compute_multi_output_split_gain(doubled, 0, t, 0.5f),
              2.0f * compute_multi_output_split_gain(single, 0, t, 0.5f))
        << t;
  }
}

TEST(JointHistogramTest, RowCountEstimates) {
  EXPECT_EQ(estimate_row_count(0.0f), 0u);
  EXPECT_EQ(estimate_row_count(-1.0f), 0u);
  EXPECT_EQ(estimate_row_count(NAN), 0u);
  EXPECT_EQ(estimate_row_count(std::numeric_limits<float>::infinity()), 0u);
  // Fractions round up (0.2 gives 1, 2.5 gives 3). 4294967040 is a float that converts exactly,
  // while 1e12 saturates at the uint32 maximum, as saturating_add does.
  EXPECT_EQ(estimate_row_count(0.2f), 1u);
  EXPECT_EQ(estimate_row_count(2.5f), 3u);
  EXPECT_EQ(estimate_row_count(7.0f), 7u);
  EXPECT_EQ(estimate_row_count(4294967040.0f), 4294967040u);
  EXPECT_EQ(estimate_row_count(1e12f), 4294967295u);
  EXPECT_EQ(saturating_add(4294967290u, 10u), 4294967295u);
}

TEST(JointHistogramTest, MorphGainOfOneOutput) {
  MorphPrecomputed warmup;  // in warm-up: the plain gain, right term first
  warmup.balance_penalty = false;
  const float plain = 2.0f * 2.0f / ((3.0f + 1.0f) + 1e-6f) + 1.0f * 1.0f / ((2.0f + 1.0f) + 1e-6f) -
                      3.0f * 3.0f / ((5.0f + 1.0f) + 1e-6f);
  // Here the left sums are 1 and 2, the right 2 and 3 and the parent 3 and 5, with lambda 1. With
  // the penalty off, the first two arguments leave the result unchanged.
  EXPECT_EQ(morph_gain_per_output(2, 3, warmup, 0, 10, 1.0f, 2.0f, 2.0f, 3.0f, 1.0f, 0.5f, 0.0f, 1.0f), plain);

  // Balance penalty: 1 of 100 rows on one side loses 0.5 (1 - e^-0.1); 10 of
  // 100 loses nothing.
  MorphPrecomputed balanced = warmup;
  balanced.balance_penalty = true;
  // 10*(1/100) = 0.1, so the loss is 0.5*(1-e^-0.1), about 0.0476.
  const float one_sided = morph_gain_per_output(1, 99, balanced, 0, 10, 1.0f, 2.0f, 2.0f, 3.0f, 1.0f, 0.5f, 0.0f, 1.0f);
  EXPECT_EQ(one_sided, plain + (1.0f - std::exp(-10.0f * (1.0f / 100.0f))) * -0.5f);
  EXPECT_NEAR(one_sided - plain, -0.0476f, 1e-4f);
  EXPECT_EQ(morph_gain_per_output(10, 90, balanced, 0, 10, 1.0f, 2.0f, 2.0f, 3.0f, 1.0f, 0.5f, 0.0f, 1.0f), plain);
  // A side with 0 rows is also left unpenalised.
  EXPECT_EQ(morph_gain_per_output(0, 90, balanced, 0, 10, 1.0f, 2.0f, 2.0f, 3.0f, 1.0f, 0.5f, 0.0f, 1.0f), plain);

  // Past warm-up the information term is blended in.
  MorphPrecomputed active;
  active.in_warmup = false;
  active.negligible = false;
  active.one_minus_weight = 0.75f;
  active.blend = 0.2f;
  // With the 0.5, 4 and 10 arguments, d = 1 + 0.5*4/10 = 1.2.
  const float d = 1.0f + 0.5f * (4.0f / 10.0f);
  const auto info = [&](float g, float n) {
    const float m = g / n;
    // m is a side's gradient sum over its hessian sum (left: 1/2 = 0.5), shifted by the 0.1
    // argument and scaled by the 0.8 argument.
    return std::log(std::fabs(m) + 1.0f) * std::fabs((m - 0.1f) / (0.8f + 1e-10f)) / d;
  };
  // The plain gain is weighted by 0.75, and the left-plus-right-minus-parent information term by
  // 0.2.
  const float expected = plain * 0.75f + (info(1.0f, 2.0f) + info(2.0f, 3.0f) - info(3.0f, 5.0f)) * 0.2f;
  EXPECT_EQ(morph_gain_per_output(2, 3, active, 4, 10, 1.0f, 2.0f, 2.0f, 3.0f, 1.0f, 0.5f, 0.1f, 0.8f), expected);
}

TEST(JointHistogramTest, MorphThresholdGainInWarmupIsThePlainGain) {
  const std::vector<std::uint8_t> bins = {0, 1, 1, 4, 6, 255};
  const std::vector<float> g = {0.3f, -1.2f, 0.7f, 2.5f, -0.4f, 1.1f, 0.2f, 0.1f, -0.9f, 0.6f, 0.0f, 1.5f};
  const std::vector<float> hess = {1.0f, 0.5f, 2.0f, 1.5f, 0.7f, 0.9f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const MultiOutputHistogram h = one_feature(2, bins, g, hess);
  MorphConfig config;
  config.morph_warmup_iters = 10;
  // The state has 2 outputs and 10 warm-up iterations; the test checks that the context built from
  // it is in warm-up.
  MorphState state = MorphState::create(config, 2, 20, 0.1f);
  const JointMorphContext morph = JointMorphContext::from_state(state, 3, 20);
  EXPECT_TRUE(morph.precomputed.in_warmup);
  for (std::size_t t = 0; t < 8; ++t) {
    // FLOAT_EQ allows a few ulps of difference here rather than bit equality.
    EXPECT_FLOAT_EQ(compute_multi_output_split_gain_morph(h, 0, t, morph, 1.0f),
                    compute_multi_output_split_gain(h, 0, t, 1.0f));
  }
}

}  // namespace
}  // namespace quorlane
