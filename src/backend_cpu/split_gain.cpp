/*
 * Computes the morph split gain. It starts from the plain gain of the two children over their
 * parent. Outside warm-up, and when the morph weight is not negligible, it blends that gain with
 * an information term. An optional penalty then lowers the gain of very unbalanced splits.
 */
#include "backend_cpu/split_gain.h"

#include <algorithm>
#include <cmath>

namespace quorlane {

namespace {

// Information of one side: log(|m| + 1) * |(m - mu) / (sigma + 1e-10)| / damping
// with m the mean effective gradient; 0 for an empty side.
float information(float effective_gradient, std::uint32_t count, float ema_mean, float ema_std,
                  float damping) noexcept {
  // An empty side adds nothing and never divides by a zero count.
  if (count == 0) return 0.0f;
  const float mean = effective_gradient / static_cast<float>(count);
  // The 1e-10 keeps the division finite when ema_std is 0.
  return std::log(std::fabs(mean) + 1.0f) * std::fabs((mean - ema_mean) / (ema_std + 1e-10f)) / damping;
}

}  // namespace

float compute_morph_gain(float left_gradient, float left_hessian, std::uint32_t left_count, float right_gradient,
                         float right_hessian, std::uint32_t right_count, std::uint32_t round_index,
                         std::uint32_t total_rounds, float ema_mean, float ema_std, float lambda_l2,
                         const MorphContext& context) noexcept {
  const float parent_gradient = left_gradient + right_gradient;
  const float parent_hessian = right_hessian + left_hessian;
  // lambda_l2 + H_R equals H_R + lambda_l2 (f32 addition commutes), so every
  // term divides by leaf_denominator.
  const float base = right_gradient * right_gradient / leaf_denominator(right_hessian, lambda_l2) +
                     left_gradient * left_gradient / leaf_denominator(left_hessian, lambda_l2) -
                     parent_gradient * parent_gradient / leaf_denominator(parent_hessian, lambda_l2);
  const MorphPrecomputed& weights = context.precomputed;
  float gain = base;
  if (!weights.in_warmup && !weights.negligible) {
    // Damping grows linearly over the rounds: 1 at round 0, and 1 + evolution_pressure when
    // round_index equals total_rounds.
    const float damping =
        (static_cast<float>(round_index) / static_cast<float>(total_rounds)) * context.config.evolution_pressure + 1.0f;
    const float info = (information(left_gradient, left_count, ema_mean, ema_std, damping) +
                        information(right_gradient, right_count, ema_mean, ema_std, damping)) -
                       information(parent_gradient, left_count + right_count, ema_mean, ema_std, damping);
    gain = weights.one_minus_weight * base + weights.blend * info;
  }
  if (weights.balance_penalty) {
    const std::uint32_t count = left_count + right_count;
    if (count != 0) {
      const float balance = static_cast<float>(std::min(left_count, right_count)) / static_cast<float>(count);
      // Balance is the smaller side's share. Balance 0.05 subtracts 0.5 * (1 - e^-0.5), about
      // 0.197. The penalty is 0 at balance 0 and about 0.316 just below 0.1, and from 0.1 up
      // nothing is subtracted.
      if (balance < 0.1f) gain += (1.0f - std::exp(-10.0f * balance)) * (-0.5f);
    }
  }
  return gain;
}

}  // namespace quorlane
