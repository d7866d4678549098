#include "engine/joint/round.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/format.h"
#include "core/parallel.h"
#include "engine/dart.h"
#include "model/error.h"
#include "engine/joint/error.h"
#include "engine/joint/morph_context.h"
#include "engine/joint/row_selection.h"
#include "engine/joint/tree_walk.h"
#include "engine/trainer/leaf_refinement.h"
#include "model/node_id.h"

namespace quorlane {

namespace {

constexpr float kF32Epsilon = 1.1920929e-7f;  // 2^-23

[[noreturn]] void fail_encoding(const EngineError& error) {
  throw JointTrainingError("encode_tree_node_id: " + error.debug());
}

[[noreturn]] void fail_non_finite(const JointTrainingState& state, std::uint64_t iteration, std::size_t output,
                                  const std::string& what) {
  throw JointTrainingError("round " + std::to_string(iteration) + " turned output " + std::to_string(output) + " (" +
                           std::string(state.objectives[output].name()) + ") non-finite: " + what +
                           "; lower learning_rate or rescale that output's targets");
}

// The new tree's node values after shrinkage: a value past the float range
// would reach every score of its rows.
void check_finite_node_values(const JointTrainingState& state, std::uint64_t iteration,
                              std::span<const TrainedStump> stumps) {
  for (const TrainedStump& stump : stumps) {
    if (!stump.multi_output_values) continue;
    for (const std::vector<float>* side : {&stump.multi_output_values->first, &stump.multi_output_values->second}) {
      for (std::size_t k = 0; k < side->size(); ++k) {
        if (!std::isfinite((*side)[k])) {
          fail_non_finite(state, iteration, k, "a node value is " + format_f32((*side)[k]));
        }
      }
    }
  }
}

// The predictions at the end of a round: finite node values can still add
// up past the float range.
void check_finite_predictions(const JointTrainingState& state, std::uint64_t iteration) {
  constexpr std::size_t kBlockRows = 65536;
  for (std::size_t k = 0; k < state.predictions.size(); ++k) {
    const std::vector<float>& predictions = state.predictions[k];
    // Branch-free passes over fixed blocks of rows, on the pool for large
    // outputs; the row is looked up only on failure, from the first failing
    // block.
    const std::size_t rows = predictions.size();
    const std::size_t threads = rows >= 2 * kBlockRows ? region_threads() : 1;
    const std::size_t block =
        first_block_not_holding(rows, kBlockRows, threads, [&](std::size_t begin, std::size_t end) {
          bool finite = true;
          for (std::size_t i = begin; i < end; ++i) finite &= std::isfinite(predictions[i]);
          return finite;
        });
    if (block * kBlockRows >= rows) continue;
    const auto row = static_cast<std::size_t>(
        std::find_if(predictions.begin() + static_cast<std::ptrdiff_t>(block * kBlockRows), predictions.end(),
                     [](float p) { return !std::isfinite(p); }) -
        predictions.begin());
    fail_non_finite(state, iteration, k, "row " + std::to_string(row) + " predicts " + format_f32(predictions[row]));
  }
}

// Walks DART tree `tree`'s stumps into the predictions, scaled by
// factor * weight.
void walk_dart_tree(JointTrainingState& state, std::size_t tree, float factor, float weight) {
  const std::span<const StumpRange> ranges = state.dart->ranges(tree);
  if (ranges.empty()) return;
  walk_tree_ranges_into_predictions(state.stumps, ranges, *state.binned, factor, weight, state.predictions);
}

// The ascending trees DART drops in round `iteration`, walked out of the
// predictions for the round: none without DART or before the first tree.
// The draw takes the user's seed as it is.
std::vector<std::size_t> drop_dart_trees(JointTrainingState& state, std::uint64_t iteration) {
  if (!state.dart || state.dart->unit_count() == 0) return {};
  std::vector<std::size_t> dropped = state.dart->draw(state.params->seed, iteration);
  for (const std::size_t tree : dropped) walk_dart_tree(state, tree, -1.0f, state.dart->weight(tree));
  return dropped;
}

// The shared tree of the round from the builder the parameters choose.
JointRoundResult grow_round_tree(JointTrainingState& state, std::uint64_t iteration,
                                 const std::optional<std::vector<std::uint32_t>>& round_rows,
                                 const std::optional<JointMorphContext>& morph_context) {
  const TrainParams& params = *state.params;
  JointBuildInputs inputs;
  inputs.params = &params;
  inputs.binned = state.binned;
  inputs.gradients = state.gradients;
  inputs.n_outputs = state.objectives.size();
  inputs.categorical_features = state.categorical_features;
  inputs.iteration = iteration;
  if (round_rows) inputs.rows = std::span<const std::uint32_t>(*round_rows);
  inputs.morph = morph_context ? &*morph_context : nullptr;
  inputs.exposures = state.exposures;
  inputs.interrupt = &state.interrupt;
  if (params.tree_growth == TreeGrowth::Leaf) {
    if (!params.max_leaves) {
      throw JointTrainingError("tree_growth='leaf' requires max_leaves to be set on the joint trainer");
    }
    return state.builder.build_leaf_wise(inputs, *params.max_leaves);
  }
  return state.builder.build_depth_wise(inputs);
}

// A local id that cannot be encoded fails the round at storage time; it is
// reported before the refinement routes rows through ids that no longer fit
// the stump's 32-bit field.
void check_encodable_node_ids(const JointRoundResult& tree, std::uint64_t iteration) {
  for (const std::uint64_t local_id : tree.local_node_ids) {
    if (local_id < kTreeNodeStride) continue;
    try {
      encode_tree_node_id(iteration, local_id);
    } catch (const EngineError& error) {
      fail_encoding(error);
    }
  }
}

// Scales every per-output node value of the new tree by its stump's
// shrinkage and makes the scalar side values output 0's scaled values.
void shrink_node_values(const JointTrainingState& state, std::uint64_t iteration, JointRoundResult& tree) {
  const std::optional<JointShrinkage> shrinkage =
      joint_round_shrinkage(*state.params, state.morph ? &*state.morph : nullptr, iteration, state.total_rounds_f);
  if (!shrinkage) return;
  for (std::size_t i = 0; i < tree.stumps.size(); ++i) {
    TrainedStump& stump = tree.stumps[i];
    if (!stump.multi_output_values) continue;
    const float scale = shrinkage->scale_for(tree.local_node_ids[i]);
    auto& [left, right] = *stump.multi_output_values;
    for (float& value : left) value *= scale;
    for (float& value : right) value *= scale;
    stump.left_value = LeafValue::constant(left.empty() ? 0.0f : left[0]);
    stump.right_value = LeafValue::constant(right.empty() ? 0.0f : right[0]);
  }
}

// Appends the new tree's stumps, their node ids encoded with the round's
// tree index, to the model's stump list; returns where they lie in it.
StumpRange store_tree(JointTrainingState& state, std::uint64_t iteration, JointRoundResult& tree) {
  for (std::size_t i = 0; i < tree.stumps.size(); ++i) {
    try {
      tree.stumps[i].node_id = encode_tree_node_id(iteration, tree.local_node_ids[i]);
    } catch (const EngineError& error) {
      fail_encoding(error);
    }
  }
  const StumpRange stored{state.stumps.size(), tree.stumps.size()};
  state.stumps.insert(state.stumps.end(), std::make_move_iterator(tree.stumps.begin()),
                      std::make_move_iterator(tree.stumps.end()));
  return stored;
}

// DART normalisation with k trees dropped: the new tree keeps w = 1/(k+1) of
// itself, each dropped tree returns with its weight times s (1/(k+1) for
// "forest", k/(k+1) for "tree"), and the ledger records the round: the
// dropped trees keep those products as their weights, the new tree (the
// stumps of `new_tree`) weight w.
void normalise_dart_round(JointTrainingState& state, std::uint64_t iteration, std::span<const std::size_t> dropped,
                          StumpRange new_tree) {
  DartLedger& ledger = *state.dart;
  const DartRoundFactors factors = ledger.factors(dropped.size());
  if (std::fabs(1.0f - factors.new_tree) > kF32Epsilon) {
    const std::span<const TrainedStump> stumps(state.stumps.data() + new_tree.first, new_tree.count);
    walk_tree_into_predictions(stumps, *state.binned, -1.0f, 1.0f - factors.new_tree, state.predictions);
  }
  std::vector<float> dropped_weights(dropped.size());
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    dropped_weights[i] = ledger.weight(dropped[i]) * factors.dropped;
    walk_dart_tree(state, dropped[i], 1.0f, dropped_weights[i]);
  }
  ledger.record_round(iteration, dropped, dropped_weights, factors.new_tree, std::span<const StumpRange>(&new_tree, 1));
}

}  // namespace

float JointShrinkage::scale_for(std::uint64_t local_id) const noexcept {
  if (!morph) return round_rate;
  const float depth = static_cast<float>(joint_node_depth(local_id));
  return std::pow(depth_penalty_base, depth / 3.0f) * round_rate;
}

std::optional<JointShrinkage> joint_round_shrinkage(const TrainParams& params, const MorphState* morph,
                                                    std::uint64_t iteration, float total_rounds_f) {
  if (morph == nullptr) {
    if (std::fabs(params.learning_rate - 1.0f) <= kF32Epsilon) return std::nullopt;
    return JointShrinkage{false, params.learning_rate, 1.0f};
  }
  const std::vector<float>& schedule = morph->learning_rates;
  float base = 0.1f;
  if (iteration < schedule.size()) {
    base = schedule[iteration];
  } else if (!schedule.empty()) {
    base = schedule.back();
  }
  const float decay =
      std::fmax(1.0f - (static_cast<float>(iteration) / total_rounds_f) * morph->config.morph_rate, 0.0f);
  return JointShrinkage{true, base * decay, morph->config.depth_penalty_base};
}

JointRoundOutcome run_joint_round(JointTrainingState& state, std::uint64_t iteration) {
  const TrainParams& params = *state.params;
  const BinnedMatrix& binned = *state.binned;
  const std::size_t outputs = state.objectives.size();
  const std::size_t rows = binned.row_count;

  // DART drops: the dropped trees leave the predictions for this round.
  const std::vector<std::size_t> dropped = drop_dart_trees(state, iteration);

  // Gradients of every output, output by output (the first failing
  // output reports), into the buffers of the previous round.
  state.gradients.resize(outputs);
  for (std::size_t k = 0; k < outputs; ++k) {
    state.objectives[k].compute_gradients_into(state.predictions[k], state.targets[k], state.group_ids,
                                               state.gradients[k]);
  }

  // Per-round gradient neutralisation.
  if (state.projector) {
    for (std::size_t k = 0; k < outputs; ++k) {
      try {
        state.projector->project_gradient_pairs_in_place(state.gradients[k]);
      } catch (const EngineError& error) {
        throw JointTrainingError("per_round_gradient projection: " + error.debug());
      }
    }
  }

  // Gradient statistics and the round's morph context.
  std::optional<JointMorphContext> morph_context;
  if (state.morph) {
    for (std::size_t k = 0; k < outputs; ++k) state.morph->update_ema_from_gradient_pairs(state.gradients[k], k);
    morph_context =
        JointMorphContext::from_state(*state.morph, static_cast<std::uint32_t>(iteration), state.total_rounds);
  }

  // Rows: GOSS, else the row subsample, else all rows.
  std::optional<std::vector<std::uint32_t>> round_rows =
      select_joint_row_indices_for_round(params.boosting_mode, rows, params.seed, iteration, state.gradients);
  if (!round_rows) round_rows = joint_row_subsample(params.row_subsample, params.seed, iteration, rows);

  // One shared tree.
  JointRoundResult tree = grow_round_tree(state, iteration, round_rows, morph_context);

  // No split ends the fit.
  if (tree.stumps.empty()) return JointRoundOutcome::NoSplit;
  check_encodable_node_ids(tree, iteration);

  // Quantile outputs take the alpha-quantile of their residuals.
  std::vector<std::optional<float>> alphas(outputs);
  for (std::size_t k = 0; k < outputs; ++k) alphas[k] = state.objectives[k].quantile_alpha();
  try {
    refine_joint_quantile_leaves(tree.stumps, binned, state.predictions, state.targets, alphas);
  } catch (const EngineError& error) {
    throw JointTrainingError(error.what());
  }

  // Shrinkage.
  shrink_node_values(state, iteration, tree);
  check_finite_node_values(state, iteration, tree.stumps);

  // The new tree joins the predictions.
  walk_tree_into_predictions(tree.stumps, binned, 1.0f, 1.0f, state.predictions);
  ++state.rounds_completed_now;

  // Storage with encoded ids.
  const StumpRange new_tree = store_tree(state, iteration, tree);

  // DART normalisation.
  if (state.dart) normalise_dart_round(state, iteration, dropped, new_tree);
  check_finite_predictions(state, iteration);
  return JointRoundOutcome::TreeAdded;
}

}  // namespace quorlane
