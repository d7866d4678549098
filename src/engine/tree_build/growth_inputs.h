// What a tree grower receives and returns. Both growers (leaf-wise and
// level-wise) take the same inputs and return the same result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "backend_cpu/cpu_backend.h"
#include "backend_cpu/split_search.h"
#include "backend_cpu/split_search_options.h"
#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "core/gradient.h"
#include "core/loop_interrupt.h"
#include "core/train_params.h"
#include "engine/morph.h"
#include "engine/tree_build/controls.h"
#include "engine/tree_build/histogram_memory.h"
#include "model/tree.h"

namespace quorlane {

// What a round hands to tree growth when the fit has an adaptive
// learning-rate state.
struct MorphRoundInput {
  const MorphState* morph_state = nullptr;
  std::size_t output_index = 0;
  std::uint32_t round = 0;
  std::uint32_t total_rounds = 0;
  float learning_rate = 0.0f;  // used for the leaf values instead of TrainParams::learning_rate
};

// The borrowed inputs of one tree, besides the backend and the root rows.
struct TreeGrowthInputs {
  const BinnedMatrix& matrix;
  std::span<const GradientPair> gradients;       // one per matrix row
  std::size_t tree_index;                        // global round index: the tree part of every node id
  std::span<const FeatureTile> feature_tiles;    // every histogram of the tree covers these
  const SplitSearchOptions& split_options;
  const TrainParams& params;
  const IterationControls& controls;
  std::span<float> candidate_predictions;        // the new tree's output is added here
  std::span<const float> feature_weights;
  CategoricalFeatureSpan categorical_features;
  const MorphRoundInput* morph = nullptr;        // absent without a morph state
  std::span<const float> raw_values;             // row-major, stride = feature count; may be empty
  const FactorExposureMatrix* factor_exposures = nullptr;
  // Work of the caller's with no part in the tree (it must not touch the
  // candidate predictions' rows after the root's histograms are built, nor
  // anything tree growth reads), run once beside the root's histogram build
  // when the backend can, else before it; may be null.
  const std::function<void()>* beside_root = nullptr;
  // The fit's histogram memory, checked before the tree builds more node
  // histograms; may be null (no check).
  const HistogramBudget* histogram_budget = nullptr;
  // The fit's interrupt (core/loop_interrupt.h), which the tree looks at
  // within its work once that has taken a few milliseconds (a tree on a pool
  // worker as well); may be null (no looks).
  LoopInterrupt* interrupt = nullptr;
};

// The new tree and why it stopped: CompletedRequestedRounds whenever it has a
// stump, else the reason its root was not split.
struct GrownTree {
  std::vector<TrainedStump> stumps;  // in the order the splits were accepted
  IterationStopReason stop_reason = IterationStopReason::NoSplitCandidate;
};

// A grower: grow_tree_leaf_wise or grow_tree_level_wise.
template <BackendOps Backend>
using TreeGrower = GrownTree (*)(const Backend&, const TreeGrowthInputs&, std::span<const std::uint32_t>);

// Runs `Grow` with its inputs given one by one in their usual order. The
// growers' build_tree_* names refer to its instances.
template <BackendOps Backend, TreeGrower<Backend> Grow>
GrownTree build_tree_with(const Backend& backend, const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                          std::span<const std::uint32_t> root_rows, std::size_t tree_index,
                          std::span<const FeatureTile> feature_tiles, const SplitSearchOptions& split_options,
                          const TrainParams& params, const IterationControls& controls,
                          std::span<float> candidate_predictions, std::span<const float> feature_weights,
                          CategoricalFeatureSpan categorical_features, const MorphRoundInput* morph,
                          std::span<const float> raw_values, const FactorExposureMatrix* factor_exposures,
                          const std::function<void()>* beside_root,
                          const HistogramBudget* histogram_budget, LoopInterrupt* interrupt) {
  const TreeGrowthInputs in{matrix,         gradients,  tree_index, feature_tiles,   split_options,
                            params,         controls,   candidate_predictions,       feature_weights,
                            categorical_features,       morph,      raw_values,      factor_exposures,
                            beside_root,    histogram_budget,       interrupt};
  return Grow(backend, in, root_rows);
}

}  // namespace quorlane
