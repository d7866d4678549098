// The parts of the adaptive learning-rate ("morph") state that split search
// and the artifact read: the per-output gradient averages, the per-round
// weights of the information term of the morph split gain, and the context of
// one split search. the MorphState of a fit produces them.
#pragma once

#include <cstdint>
#include <span>

#include "core/train_params.h"

namespace quorlane {

// Exponential moving mean and spread of the gradients of one output.
struct GradientEmaStats {
  float mean = 0.0f;
  float std = 1.0f;
  float decay = 0.05f;

  // Blends in the mean and standard deviation of `gradients` (sums in f32, in
  // order). An empty list, or a non-finite mean or variance, changes nothing.
  void update(std::span<const float> gradients) noexcept;

  bool operator==(const GradientEmaStats&) const = default;
};

// The per-round weights of the information term of the morph split gain.
struct MorphPrecomputed {
  float tanh_term = 0.0f;
  float one_minus_weight = 1.0f;
  float blend = 0.0f;
  bool in_warmup = true;
  bool balance_penalty = false;
  bool negligible = true;

  static MorphPrecomputed for_iteration(const MorphConfig& config, std::uint32_t iteration) noexcept;

  bool operator==(const MorphPrecomputed&) const = default;
};

// What one split search reads of the morph state.
struct MorphContext {
  MorphConfig config;
  MorphPrecomputed precomputed;
  std::uint32_t round_index = 0;
  std::uint32_t total_rounds = 0;
  float ema_mean = 0.0f;
  float ema_std = 1.0f;
};

}  // namespace quorlane
