// What a single-output fit continues from.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/morph.h"
#include "model/tree.h"

namespace quorlane {

// Built from a model loaded from an earlier artifact. Copies are deep.
struct WarmStartState {
  std::vector<TrainedStump> stumps;  // the trees of the model, in stored order
  std::optional<std::vector<GradientEmaStats>> initial_ema_stats;  // one per output
  std::optional<std::vector<float>> initial_dart_tree_weights;
  std::size_t initial_rounds_completed = 0;
  float baseline = 0.0f;  // base score of the model being continued
};

}  // namespace quorlane
