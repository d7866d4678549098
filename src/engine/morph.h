// The adaptive learning-rate ("morph") state of a fit.
//
// MorphState is created once per fit when the parameters carry a MorphConfig.
// It holds the per-round learning rates (constant, or a linear warm-up followed
// by a cosine decay to 1% of the base rate), one exponential moving average of
// the gradient mean and spread per output, and a copy of the configuration.
// Every round derives a MorphPrecomputed from it, and every split search a
// MorphContext, a plain value read by the morph split gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/gradient.h"
#include "core/train_params.h"
#include "model/morph_context.h"

namespace quorlane {

// Warm-up length of the cosine schedule: min(N, max(1, u)) with u =
// warmup_frac * N rounded half away from zero, saturated to u64.
std::uint64_t warmup_round_count(std::uint64_t total_rounds, float warmup_frac) noexcept;

// N learning rates: N copies of `base_rate`, or with `warmup_cosine` a linear
// ramp over the warm-up rounds and a cosine decay towards 0.01 * base_rate.
std::vector<float> resolve_lr_schedule(bool warmup_cosine, std::uint32_t total_rounds, float warmup_frac,
                                       float base_rate);

struct MorphState {
  std::vector<GradientEmaStats> ema_stats;  // one per output, at least one
  std::vector<float> learning_rates;        // one per round of the fit
  std::vector<float> gradient_scratch;      // reused by update_ema_from_gradient_pairs
  MorphConfig config;

  // max(output_count, 1) fresh averages and the schedule of `config` over
  // `total_rounds` rounds (rounds of a continued model included).
  static MorphState create(const MorphConfig& config, std::size_t output_count, std::uint32_t total_rounds,
                           float base_learning_rate);

  // Continues a model's gradient statistics: they replace the fresh ones
  // when there is one per output, else the fresh ones stay.
  void continue_averages(std::vector<GradientEmaStats> stats) {
    if (stats.size() == ema_stats.size()) ema_stats = std::move(stats);
  }

  // The context of one split search; the output index is clamped to the last
  // averages entry.
  MorphContext morph_context(std::uint32_t round_index, std::uint32_t total_rounds,
                             std::size_t output_index) const;

  // True while `round` lies in the warm-up of a warm-up cosine schedule.
  bool is_in_warmup_phase(std::size_t round) const noexcept;

  // The round's rate relative to the largest rate, in [0.01, 1]; 1.0 for a
  // degenerate schedule (empty, or no positive finite maximum).
  float lr_loss_threshold_scale(std::size_t round) const noexcept;

  // Copies the gradients into gradient_scratch and updates
  // ema_stats[output_index]. An index past the end is an internal invariant
  // failure (std::out_of_range).
  void update_ema_from_gradient_pairs(std::span<const GradientPair> pairs, std::size_t output_index);
};

}  // namespace quorlane
