/*
 * Builds and reads the adaptive learning-rate state. create resolves the whole schedule and sizes
 * the averages once. morph_context, is_in_warmup_phase and lr_loss_threshold_scale only read that
 * state. update_ema_from_gradient_pairs feeds one output's gradients to its average.
 * warmup_round_count is used both when the schedule is built and when the warm-up is tested, so
 * both agree on its length.
 */
#include "engine/morph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "core/numeric.h"

namespace quorlane {

std::uint64_t warmup_round_count(std::uint64_t total_rounds, float warmup_frac) noexcept {
  // std::round rounds half away from zero; saturating_cast maps NaN and
  // negatives to 0 and clamps at the u64 maximum.
  const float scaled = warmup_frac * static_cast<float>(total_rounds);
  const std::uint64_t rounded = saturating_cast<std::uint64_t>(std::round(scaled));
  // Example: 100 rounds with frac 0.1 give 10; frac 0 gives at least 1; frac 2 gives 200, which is
  // capped at 100.
  return std::min(total_rounds, std::max<std::uint64_t>(1, rounded));
}

std::vector<float> resolve_lr_schedule(bool warmup_cosine, std::uint32_t total_rounds, float warmup_frac,
                                       float base_rate) {
  // Zero rounds give an empty schedule, which the readers below treat as degenerate.
  if (total_rounds == 0) return {};
  if (!warmup_cosine) return std::vector<float>(total_rounds, base_rate);
  std::vector<float> rates;
  rates.reserve(total_rounds);
  const auto warmup = static_cast<std::uint32_t>(warmup_round_count(total_rounds, warmup_frac));
  const float warmup_f = static_cast<float>(warmup);
  // Round j gets (j + 1) / warmup of the base, so the last warm-up round reaches the base exactly.
  // Example: warmup 4 with base 0.1 gives 0.025, 0.05, 0.075, 0.1.
  for (std::uint32_t j = 0; j < warmup; ++j) rates.push_back((static_cast<float>(j + 1) * base_rate) / warmup_f);
  // A warm-up that covers every round leaves no decay phase.
  if (warmup < total_rounds) {
    const std::uint32_t decay_rounds = total_rounds - warmup;
    const float decay_f = static_cast<float>(decay_rounds);
    const float floor = 0.01f * base_rate;
    const float amplitude = base_rate - floor;
    constexpr float pi = std::numbers::pi_v<float>;
    for (std::uint32_t o = 1; o <= decay_rounds; ++o) {
      // The phase starts at 0, so the first decay round gets the full base rate. It stays below
      // pi, so the last round stays above the floor. Example: 2 decay rounds give base, then 0.5 *
      // amplitude + floor = 0.505 * base.
      const float phase = (static_cast<float>(o - 1) / decay_f) * pi;
      rates.push_back((std::cos(phase) + 1.0f) * 0.5f * amplitude + floor);
    }
  }
  return rates;
}

MorphState MorphState::create(const MorphConfig& config, std::size_t output_count, std::uint32_t total_rounds,
                              float base_learning_rate) {
  MorphState state;
  // At least one entry, even for zero outputs, so morph_context always has averages to read.
  state.ema_stats.assign(std::max<std::size_t>(output_count, 1), GradientEmaStats{});
  const auto* cosine = config.lr_schedule.warmup_cosine();
  // Without a cosine schedule the warm-up fraction passed is 0, which resolve_lr_schedule never
  // reads.
  state.learning_rates = resolve_lr_schedule(cosine != nullptr, total_rounds,
                                             cosine != nullptr ? cosine->warmup_frac : 0.0f, base_learning_rate);
  state.config = config;
  return state;
}

MorphContext MorphState::morph_context(std::uint32_t round_index, std::uint32_t total_rounds,
                                       std::size_t output_index) const {
  // Clamped so that an output index past the end reads the last averages; an empty vector falls
  // back to default stats.
  const std::size_t last = ema_stats.empty() ? 0 : ema_stats.size() - 1;
  const GradientEmaStats stats = ema_stats.empty() ? GradientEmaStats{} : ema_stats[std::min(output_index, last)];
  MorphContext context;
  context.config = config;
  context.precomputed = MorphPrecomputed::for_iteration(config, round_index);
  context.round_index = round_index;
  context.total_rounds = total_rounds;
  context.ema_mean = stats.mean;
  context.ema_std = stats.std;
  return context;
}

bool MorphState::is_in_warmup_phase(std::size_t round) const noexcept {
  const auto* cosine = config.lr_schedule.warmup_cosine();
  if (cosine == nullptr || learning_rates.empty()) return false;
  // learning_rates.size() is the fit's round count, so this recomputes the same warm-up length the
  // schedule used.
  return round < warmup_round_count(learning_rates.size(), cosine->warmup_frac);
}

float MorphState::lr_loss_threshold_scale(std::size_t round) const noexcept {
  if (learning_rates.empty()) return 1.0f;
  // Rounds past the schedule use its last rate.
  const float current = learning_rates[std::min(round, learning_rates.size() - 1)];
  float largest = -std::numeric_limits<float>::infinity();
  // Starts at negative infinity and skips NaN rates, so an all-NaN or non-positive schedule falls
  // back to 1.0.
  for (const float rate : learning_rates) largest = max_ignoring_nan(largest, rate);
  if (!(std::isfinite(largest) && largest > 0.0f)) return 1.0f;
  // Example: a current rate of 0.05 against a largest of 0.1 gives 0.5; a ratio under 0.01 is
  // raised to 0.01.
  return min_ignoring_nan(max_ignoring_nan(current / largest, 0.01f), 1.0f);
}

void MorphState::update_ema_from_gradient_pairs(std::span<const GradientPair> pairs, std::size_t output_index) {
  // Checked before the scratch buffer is touched.
  if (output_index >= ema_stats.size()) {
    throw std::out_of_range("morph output index " + std::to_string(output_index) + " is out of range for " +
                            std::to_string(ema_stats.size()) + " outputs");
  }
  // clear keeps the buffer's capacity, so repeated calls reuse the same allocation for the
  // gradient copies.
  gradient_scratch.clear();
  gradient_scratch.reserve(pairs.size());
  for (const GradientPair& pair : pairs) gradient_scratch.push_back(pair.gradient);
  ema_stats[output_index].update(gradient_scratch);
}

}  // namespace quorlane
