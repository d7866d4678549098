// What the joint split gains read of the adaptive learning-rate state in one
// round.
#pragma once

#include <cstdint>
#include <vector>

#include "core/train_params.h"
#include "engine/morph.h"

namespace quorlane {

struct JointMorphContext {
  std::vector<float> ema_means;  // per output, the mean of its gradient statistics
  std::vector<float> ema_stds;   // per output, their spread
  MorphConfig config;
  MorphPrecomputed precomputed;  // MorphPrecomputed::for_iteration(config, iteration)
  std::uint32_t iteration = 0;   // the global iteration
  std::uint32_t total_rounds = 0;

  static JointMorphContext from_state(const MorphState& state, std::uint32_t iteration, std::uint32_t total_rounds);
};

inline JointMorphContext JointMorphContext::from_state(const MorphState& state, std::uint32_t iteration,
                                                       std::uint32_t total_rounds) {
  JointMorphContext context;
  context.ema_means.reserve(state.ema_stats.size());
  context.ema_stds.reserve(state.ema_stats.size());
  for (const GradientEmaStats& stats : state.ema_stats) {
    context.ema_means.push_back(stats.mean);
    context.ema_stds.push_back(stats.std);
  }
  context.config = state.config;
  context.precomputed = MorphPrecomputed::for_iteration(state.config, iteration);
  context.iteration = iteration;
  context.total_rounds = total_rounds;
  return context;
}

}  // namespace quorlane
