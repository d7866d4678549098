// Refinement of trained leaf values.
//
// Regression: a back-fitting pass over a finished single-output model that
// replaces, round by round, every leaf output by the weighted mean residual of
// the training rows ending in it (residuals against the base score and all
// other trees), propagating each change into the running prediction.
//
// Quantile: every new tree of a quantile fit gets, before it is added to the
// predictions, the weighted alpha-quantile of its leaves' residuals, scaled
// by the round's learning rate. The joint multi-output trainer does the same
// for its quantile outputs on the per-output node value vectors.
//
// Per tree, all tables are keyed by local node id (root 0, children 2m + 1
// and 2m + 2). A node with a stump is a split node; any other id reached from
// a split node is terminal. The absolute output of a node is the sum of the
// side values along the path to it (constant value or linear intercept,
// without the stump weight); refined outputs are the new absolute outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/binned_matrix.h"
#include "core/training_parameters.h"
#include "engine/objectives/objective.h"
#include "engine/tree_apply.h"
#include "model/tree.h"

namespace quorlane {

// Local id -> the stump of that node (a later stump replaces an earlier one).
using RefinementNodeTable = std::unordered_map<std::uint32_t, const TrainedStump*>;
// Local id -> absolute or refined output.
using NodeOutputTable = std::unordered_map<std::uint32_t, float>;

// (sum of weight x residual, sum of weight) of the rows ending in a leaf.
struct LeafStatistics {
  float weighted_residual_sum = 0.0f;
  float weight_sum = 0.0f;
};
using LeafStatisticsTable = std::unordered_map<std::uint32_t, LeafStatistics>;

// The residuals (row order) of the rows ending in one terminal node, with the
// same rows' sample weights when the fit has weights.
struct LeafResiduals {
  std::vector<float> residuals;
  std::optional<std::vector<float>> weights;
};
using LeafResidualTable = std::unordered_map<std::uint32_t, LeafResiduals>;

// (refined value x mass, mass) of a subtree.
struct RefinedMass {
  float weighted_value = 0.0f;
  float mass = 0.0f;
};

// ---- shared per-tree machinery ----

// Node table of one tree keyed by the low 20 bits of each stump's node id.
RefinementNodeTable build_refinement_node_table(std::span<const TrainedStump> tree);

// One value per binned row: 0 plus the tree(s) added with
// apply_tree_to_binned_predictions, without raw feature rows.
std::vector<float> tree_predictions_for_binned_rows(const BinnedMatrix& binned, std::span<const TrainedStump> tree);

// The local id of the terminal node `row` ends in, routed like the tree walks
// (missing bin -> default side, categorical bitset, bin <= threshold).
std::uint32_t terminal_local_node_id_for_row(std::size_t row, const BinnedMatrix& binned,
                                             const RefinementNodeTable& nodes);

// absolute[2m + 1] = left + absolute[m], absolute[2m + 2] = absolute[m] +
// right, recursively below `local_id` (nothing when it has no stump).
void populate_child_absolute_outputs(std::uint32_t local_id, const RefinementNodeTable& nodes,
                                     NodeOutputTable& absolute);

// Bottom-up: a leaf's refined output is its clamped weighted mean residual
// (its old absolute output when no row reaches it); a split node's is the
// clamped mass-weighted mean of its children's.
RefinedMass fill_refined_subtree_absolute_output(std::uint32_t local_id, const RefinementNodeTable& nodes,
                                                 const LeafStatisticsTable& statistics,
                                                 const NodeOutputTable& absolute, NodeOutputTable& refined,
                                                 float bound);

// ---- regression refinement ----

// Rewrites `stumps` (the whole model, trees in round order) in place.
// `round_stump_counts` holds one count per completed round and must add up to
// the stump count. The refined side values are constants and carry no
// learning-rate factor. Failures are EngineError::ContractViolation.
void refine_regression_leaf_values(std::span<const float> targets, WeightsView weights, const BinnedMatrix& binned,
                                   float baseline, float bound, std::vector<TrainedStump>& stumps,
                                   std::span<const std::size_t> round_stump_counts);

// ---- quantile refinement ----

struct QuantileRefinementOptions {
  float alpha = parameter_defaults::quantile_alpha;
  float learning_rate = 0.1f;
  float bound = 1e6f;               // max_abs_leaf_value
  float depth_penalty_base = 1.0f;  // read only with `morph`
  bool morph = false;               // scale by depth_penalty_base^((depth + 1) / 3)
};

// Rewrites the new tree's side values in place: each leaf gets the weighted
// alpha-quantile of the residuals (target - prediction - linear part of the
// path) of the training rows ending in it, clamped to +-bound, internal nodes
// the clamped mass-weighted mean of their children; a side stores (child -
// node) x factor. `predictions` are the training predictions before this
// tree. On failure the tree is unchanged.
void refine_quantile_leaf_values(std::span<TrainedStump> tree, const BinnedMatrix& binned,
                                 std::span<const float> predictions, std::span<const float> targets,
                                 WeightsView weights, RawFeatureView raw, const QuantileRefinementOptions& options);

// The quantile counterpart of fill_refined_subtree_absolute_output below the
// root: fills nodes 1 and 2 and returns the sum of their (value x mass,
// mass); (0, 0) when the tree has no stump at node 0.
RefinedMass fill_refined_child_quantile_absolute_outputs(const RefinementNodeTable& nodes,
                                                         const LeafResidualTable& residuals,
                                                         const NodeOutputTable& absolute, NodeOutputTable& refined,
                                                         float alpha, float bound);

RefinedMass fill_refined_subtree_quantile_absolute_output(std::uint32_t local_id, const RefinementNodeTable& nodes,
                                                          const LeafResidualTable& residuals,
                                                          const NodeOutputTable& absolute, NodeOutputTable& refined,
                                                          float alpha, float bound);

// ---- joint multi-output quantile refinement ----

// Joint trees store absolute node values: `multi_output_values` holds each
// side's own value per output. For every output whose entry in
// `quantile_alpha_per_output` is present, each side's k-th value becomes the
// unclamped alpha-quantile of the residuals target_k - prediction_k of the
// rows reaching it (internal sides: the mass-weighted mean of their
// children; sides no row reaches keep their value). Stumps are keyed by their
// node ids as given (local ids). Other outputs, scalar side values and stumps
// without per-output vectors do not change.
void refine_joint_quantile_leaves(std::span<TrainedStump> tree, const BinnedMatrix& binned,
                                  std::span<const std::vector<float>> predictions,
                                  std::span<const std::vector<float>> targets,
                                  std::span<const std::optional<float>> quantile_alpha_per_output);

// absolute[child] = the child side's own k-th value (the scalar side value
// when the stump has no per-output vectors), recursively below `local_id`.
void populate_child_absolute_outputs_joint(std::uint32_t local_id, std::size_t output,
                                           const RefinementNodeTable& nodes, NodeOutputTable& absolute);

}  // namespace quorlane
