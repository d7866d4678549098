#include "engine/morph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace quorlane {
namespace {

MorphConfig cosine_config(float warmup_frac) {
  MorphConfig config;
  config.lr_schedule = LrSchedule::WarmupCosine{warmup_frac};
  config.depth_penalty_base = 1.0f;
  return config;
}

// The schedule from its definition, in double: a linear ramp over W rounds,
// then a cosine from the base rate down towards 1% of it.
std::vector<double> schedule_in_double(std::uint32_t n, std::uint32_t w, double b) {
  std::vector<double> out;
  for (std::uint32_t j = 0; j < w; ++j) out.push_back((j + 1) * b / w);
  const std::uint32_t r = n - w;
  for (std::uint32_t o = 1; o <= r; ++o) {
    out.push_back((std::cos(static_cast<double>(o - 1) / r * std::numbers::pi) + 1) * 0.5 * (b - 0.01 * b) + 0.01 * b);
  }
  return out;
}

TEST(MorphSchedule, WarmupCosineFollowsItsDefinition) {
  struct Case {
    std::uint32_t rounds;
    float warmup_frac;
    std::uint32_t warmup_rounds;
  };
  const std::vector<Case> cases = {
      {10, 0.3f, 3},   // 3 ramp rounds, 7 decay rounds
      {10, 0.0f, 1},   // at least one warm-up round
      {10, 1.0f, 10},  // pure ramp
      {7, 0.5f, 4},    // 3.5 rounds half away from zero
      {5, -2.0f, 1},   // negative fraction saturates to 0, then raised to 1
      {5, std::numeric_limits<float>::quiet_NaN(), 1},
      {4, 100.0f, 4},  // capped at the round count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rounds) + " rounds, warmup_frac " + std::to_string(c.warmup_frac));
    EXPECT_EQ(warmup_round_count(c.rounds, c.warmup_frac), c.warmup_rounds);
    const auto rates = resolve_lr_schedule(true, c.rounds, c.warmup_frac, 0.1f);
    const auto expected = schedule_in_double(c.rounds, c.warmup_rounds, 0.1);
    ASSERT_EQ(rates.size(), expected.size());
    for (std::size_t i = 0; i < rates.size(); ++i) EXPECT_NEAR(rates[i], expected[i], 2e-8) << "round " << i;
    // The first decayed round is the full rate again; the last stays above 1%.
    if (c.warmup_rounds < c.rounds) {
      EXPECT_EQ(rates[c.warmup_rounds], 0.1f);
      EXPECT_GT(rates.back(), 0.001f);
    }
  }
  EXPECT_NEAR(resolve_lr_schedule(true, 10, 0.3f, 0.1f).back(), 0.0059, 1e-4);
  EXPECT_TRUE(resolve_lr_schedule(true, 0, 0.3f, 0.1f).empty());
  EXPECT_EQ(resolve_lr_schedule(false, 3, 0.3f, 0.2f), std::vector<float>(3, 0.2f));
}

TEST(MorphState, WarmupPhaseAndLossThresholdScale) {
  const MorphState cosine = MorphState::create(cosine_config(0.3f), 1, 10, 0.1f);
  for (std::size_t round = 0; round < 12; ++round) EXPECT_EQ(cosine.is_in_warmup_phase(round), round < 3) << round;
  EXPECT_FLOAT_EQ(cosine.lr_loss_threshold_scale(0), cosine.learning_rates[0] / 0.1f);
  EXPECT_EQ(cosine.lr_loss_threshold_scale(3), 1.0f);
  EXPECT_FLOAT_EQ(cosine.lr_loss_threshold_scale(9), cosine.learning_rates[9] / 0.1f);
  EXPECT_EQ(cosine.lr_loss_threshold_scale(50), cosine.lr_loss_threshold_scale(9));  // past the end: last rate

  // A rate far below the largest is floored at 0.01.
  MorphState steep = cosine;
  steep.learning_rates = {1e-6f, 1.0f};
  EXPECT_EQ(steep.lr_loss_threshold_scale(0), 0.01f);
  // Degenerate schedules give 1.
  steep.learning_rates = {std::numeric_limits<float>::quiet_NaN(), -1.0f};
  EXPECT_EQ(steep.lr_loss_threshold_scale(0), 1.0f);
  steep.learning_rates.clear();
  EXPECT_EQ(steep.lr_loss_threshold_scale(0), 1.0f);
  EXPECT_FALSE(steep.is_in_warmup_phase(0));

  MorphConfig constant;
  const MorphState flat = MorphState::create(constant, 3, 10, 0.1f);
  EXPECT_EQ(flat.ema_stats.size(), 3u);
  EXPECT_EQ(flat.learning_rates, std::vector<float>(10, 0.1f));
  for (std::size_t round = 0; round < 10; ++round) {
    EXPECT_FALSE(flat.is_in_warmup_phase(round));
    EXPECT_EQ(flat.lr_loss_threshold_scale(round), 1.0f);
  }
  EXPECT_EQ(MorphState::create(constant, 0, 1, 0.1f).ema_stats.size(), 1u);
}

TEST(MorphState, ContextAndGradientAverages) {
  MorphConfig config = cosine_config(0.2f);
  config.morph_warmup_iters = 2;
  config.info_score_weight = 0.5f;
  MorphState state = MorphState::create(config, 2, 20, 0.1f);
  const std::vector<GradientPair> pairs = {{2.0f, 1.0f}, {4.0f, 1.0f}};
  state.update_ema_from_gradient_pairs(pairs, 1);
  EXPECT_EQ(state.gradient_scratch, (std::vector<float>{2.0f, 4.0f}));
  EXPECT_EQ(state.ema_stats[0], GradientEmaStats{});
  EXPECT_FLOAT_EQ(state.ema_stats[1].mean, 0.05f * 3.0f);
  EXPECT_THROW(state.update_ema_from_gradient_pairs(pairs, 2), std::out_of_range);

  const MorphContext context = state.morph_context(7, 20, 1);
  EXPECT_EQ(context.round_index, 7u);
  EXPECT_EQ(context.total_rounds, 20u);
  EXPECT_EQ(context.ema_mean, state.ema_stats[1].mean);
  EXPECT_EQ(context.ema_std, state.ema_stats[1].std);
  EXPECT_EQ(context.precomputed, MorphPrecomputed::for_iteration(config, 7));
  // An output past the end uses the last entry.
  EXPECT_EQ(state.morph_context(7, 20, 3).ema_mean, state.ema_stats[1].mean);
}

}  // namespace
}  // namespace quorlane
