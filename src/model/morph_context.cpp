/*
 * Updates the per-output gradient averages and derives each round's weights for the information
 * term from the morph config.
 */
#include "model/morph_context.h"

#include <cmath>

#include "core/numeric.h"

namespace quorlane {

void GradientEmaStats::update(std::span<const float> gradients) noexcept {
  if (gradients.empty()) return;
  float sum = 0.0f;
  float sum_sq = 0.0f;
  for (const float g : gradients) {
    sum += g;
    sum_sq += g * g;
  }
  const float n = static_cast<float>(gradients.size());
  const float m = sum / n;
  if (!std::isfinite(m)) return;
  // The variance is E[g²] − mean² in f32, which rounding can push below zero, so it is clamped at
  // 0. With gradients 1 and 3 the mean is 2 and the variance is 5 − 4 = 1; with decay 0.05 the
  // stored mean moves 5% of the way toward 2.
  const float variance = max_ignoring_nan(sum_sq / n - m * m, 0.0f);
  if (!std::isfinite(variance)) return;
  const float old_mean = mean;
  const float old_std = std;
  mean = decay * m + (1.0f - decay) * old_mean;
  std = decay * std::sqrt(variance) + (1.0f - decay) * old_std;
}

MorphPrecomputed MorphPrecomputed::for_iteration(const MorphConfig& config, std::uint32_t iteration) noexcept {
  MorphPrecomputed out;
  out.balance_penalty = config.balance_penalty;
  if (iteration < config.morph_warmup_iters) return out;  // defaults are the warm-up weights
  const float weight = config.info_score_weight;
  // tanh of iteration/20 rises toward 1; it is about 0.76 at iteration 20.
  out.tanh_term = std::tanh(static_cast<float>(iteration) / 20.0f);
  out.one_minus_weight = 1.0f - weight;
  out.blend = out.tanh_term * weight;
  out.in_warmup = false;
  // A NaN blend compares false here, so it counts as not negligible.
  out.negligible = std::fabs(out.blend) < 1e-6f;
  return out;
}

}  // namespace quorlane
