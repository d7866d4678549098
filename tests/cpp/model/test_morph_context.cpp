/*
 * Tests the per-iteration morph weights and the gradient EMA. Iterations below morph_warmup_iters
 * carry no score weight and are flagged negligible. Later iterations blend a tanh term with
 * info_score_weight. Each EMA update folds in the batch mean and std with a 0.05 share, unless the
 * batch is empty or its statistics are not finite.
 */
#include "model/morph_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorlane {
namespace {

TEST(MorphPrecomputed, WeightsByIteration) {
  MorphConfig config;
  config.morph_warmup_iters = 5;
  config.info_score_weight = 0.4f;
  config.balance_penalty = true;
  for (std::uint32_t it = 0; it < 5; ++it) {
    const auto p = MorphPrecomputed::for_iteration(config, it);
    EXPECT_TRUE(p.in_warmup);
    EXPECT_TRUE(p.negligible);
    EXPECT_EQ(p.one_minus_weight, 1.0f);
    EXPECT_EQ(p.blend, 0.0f);
    EXPECT_TRUE(p.balance_penalty);
  }
  const auto p5 = MorphPrecomputed::for_iteration(config, 5);
  EXPECT_FALSE(p5.in_warmup);
  EXPECT_FLOAT_EQ(p5.tanh_term, std::tanh(0.25f));
  EXPECT_FLOAT_EQ(p5.one_minus_weight, 0.6f);
  EXPECT_FLOAT_EQ(p5.blend, std::tanh(0.25f) * 0.4f);
  EXPECT_FALSE(p5.negligible);
  config.info_score_weight = 0.0f;
  EXPECT_TRUE(MorphPrecomputed::for_iteration(config, 50).negligible);
  // NaN compares unequal to zero, so a NaN weight is not flagged negligible even though it is no
  // usable weight.
  config.info_score_weight = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(MorphPrecomputed::for_iteration(config, 50).negligible);
}

TEST(GradientEmaStats, UpdatesAndRefusals) {
  GradientEmaStats stats;
  stats.update({});
  EXPECT_EQ(stats, GradientEmaStats{});
  stats.update(std::vector<float>{1.0f, 3.0f});  // mean 2, variance 1
  EXPECT_FLOAT_EQ(stats.mean, 0.05f * 2.0f);
  // The 0.95 term keeps a prior std of 1, so a default-constructed stats object starts with mean 0
  // and std 1.
  EXPECT_FLOAT_EQ(stats.std, 0.05f * 1.0f + 0.95f * 1.0f);
  const GradientEmaStats before = stats;
  stats.update(std::vector<float>{3e38f, 3e38f});  // the sum overflows: mean not finite
  EXPECT_EQ(stats, before);
  stats.update(std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(stats, before);
}

}  // namespace
}  // namespace quorlane
