// Interaction values: per row one plain TreeSHAP pass, then for every
// feature c an ON pass (c follows the row) and an OFF pass (c unknown) over
// every tree; M[i][c] = (on[i] - off[i]) / 2.
//
// Most of a conditioned pass repeats the plain pass: a node outside every
// subtree of a split on c whose own subtree has no split on c sees exactly
// the plain pass's path, fractions and a condition fraction of 1, so its
// leaves add exactly the plain pass's deltas, in the same order. The plain
// pass therefore records its adds (feature, delta) with each node's range of
// them, and the conditioned passes replay those ranges instead of walking
// such subtrees again: the same additions in the same order, so the same
// bits, at a fraction of the cost (the unwound sums are what cost).
//
// The plain pass ticks the row's interrupt countdown at every node it
// enters (tree_shap_walk.h); a conditioned pass once per leaf it reaches and
// once per subtree it replays, plus once per 32 of the replayed adds (an add
// costs about a thirtieth of a node). Its split nodes, a fraction of a
// leaf's cost each, go without: at most a path's length of them comes
// between two ticks.
#include "shap/interactions.h"

#include <algorithm>
#include <cstdint>

#include "core/loop_interrupt.h"
#include "shap/linear_terms.h"
#include "shap/model_preparation.h"
#include "shap/path.h"
#include "shap/row_parallel.h"
#include "shap/std_tree.h"
#include "shap/stump_forest.h"
#include "shap/tree_shap.h"
#include "shap/tree_shap_walk.h"

namespace quorlane {
namespace {

using tree_shap_walk::both_zero;
using tree_shap_walk::Sides;
using tree_shap_walk::sides_of;

// The distinct split features below each node of one tree (the node's own
// included), ascending.
struct SubtreeFeatures {
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> end;
  std::vector<std::uint32_t> pool;

  explicit SubtreeFeatures(const StdTree& tree) : begin(tree.nodes.size()), end(tree.nodes.size()) {
    std::vector<std::uint32_t> scratch;
    collect(tree, 0, scratch);
  }

  bool contains(std::uint32_t at, std::uint32_t feature) const noexcept {
    return std::binary_search(pool.begin() + begin[at], pool.begin() + end[at], feature);
  }

 private:
  void collect(const StdTree& tree, std::uint32_t at, std::vector<std::uint32_t>& scratch) {
    const StdTreeNode& node = tree.nodes[at];
    if (node.leaf) {
      begin[at] = end[at] = static_cast<std::uint32_t>(pool.size());
      return;
    }
    collect(tree, node.left, scratch);
    collect(tree, node.right, scratch);
    scratch.clear();
    std::set_union(pool.begin() + begin[node.left], pool.begin() + end[node.left], pool.begin() + begin[node.right],
                   pool.begin() + end[node.right], std::back_inserter(scratch));
    const auto own = std::lower_bound(scratch.begin(), scratch.end(), node.feature);
    if (own == scratch.end() || *own != node.feature) scratch.insert(own, node.feature);
    begin[at] = static_cast<std::uint32_t>(pool.size());
    pool.insert(pool.end(), scratch.begin(), scratch.end());
    end[at] = static_cast<std::uint32_t>(pool.size());
  }
};

// The plain pass's adds in order, and each entered node's range of them.
struct AddLog {
  std::vector<std::uint32_t> features;
  std::vector<double> deltas;
  std::vector<std::uint32_t> node_begin;  // per node of every tree (tree offsets below)
  std::vector<std::uint32_t> node_end;
};

struct RecordingSink {
  double* phi;
  AddLog& log;
  std::size_t node_offset;

  void add(std::int64_t f, double delta) {
    phi[f] = delta + phi[f];
    log.features.push_back(static_cast<std::uint32_t>(f));
    log.deltas.push_back(delta);
  }
  void node_begin(std::uint32_t at) noexcept {
    log.node_begin[node_offset + at] = static_cast<std::uint32_t>(log.deltas.size());
  }
  void node_end(std::uint32_t at) noexcept {
    log.node_end[node_offset + at] = static_cast<std::uint32_t>(log.deltas.size());
  }
};

struct ConditionedPass {
  const StdTree& tree;
  const SubtreeFeatures& features;
  const AddLog& log;
  std::size_t node_offset;
  std::span<const float> row;
  bool strict;
  std::size_t stride;
  std::int64_t feature_count;
  std::uint32_t condition;
  bool off;  // OFF pass: the condition feature is unknown
  double* phi;
  InterruptCountdown& countdown;

  static std::int64_t replay_ticks(std::uint32_t begin, std::uint32_t end) noexcept {
    return 1 + static_cast<std::int64_t>((end - begin) >> 5);
  }

  void replay(std::uint32_t at) const {
    const std::uint32_t b = log.node_begin[node_offset + at];
    const std::uint32_t e = log.node_end[node_offset + at];
    countdown.tick(replay_ticks(b, e));
    for (std::uint32_t i = b; i < e; ++i) phi[log.features[i]] = log.deltas[i] + phi[log.features[i]];
  }

  // `inside`: below a split on the condition feature.
  void recurse(std::uint32_t at, PathElement* path, std::size_t d, double zero_fraction, double one_fraction,
               double condition_fraction, std::int64_t parent_feature, bool inside) const {
    if (condition_fraction == 0.0) return;
    if (!inside && !features.contains(at, condition)) {
      replay(at);
      return;
    }
    const auto condition_feature = static_cast<std::int64_t>(condition);
    if (parent_feature != condition_feature) extend_path(path, d, zero_fraction, one_fraction, parent_feature);
    const StdTreeNode& node = tree.nodes[at];
    if (node.leaf) {
      countdown.tick();
      tree_shap_walk::for_each_leaf_term(path, d, node.value, feature_count, [&](std::int64_t f, double term) {
        phi[f] = (term * condition_fraction) + phi[f];
      });
      return;
    }
    const Sides s = sides_of(tree, node, row, strict);
    const auto split_feature = static_cast<std::int64_t>(node.feature);
    const std::size_t k = find_path_feature(path, d, split_feature);
    double incoming_zero = 1.0;
    double incoming_one = 1.0;
    if (k != 0) {
      incoming_zero = path[k].zero_fraction;
      incoming_one = path[k].one_fraction;
      unwind_path(path, d, k);
    }
    double hot_condition = condition_fraction;
    double cold_condition = condition_fraction;
    const bool on_condition = split_feature == condition_feature;
    if (on_condition) {
      if (off) {
        hot_condition = condition_fraction * s.hot_fraction;
        cold_condition = condition_fraction * s.cold_fraction;
      } else {
        cold_condition = 0.0;
      }
    }
    // A repeated feature keeps the depth (its element was unwound); a split
    // on the condition feature adds no element.
    const std::size_t child_depth = (k != 0 || on_condition) ? d : d + 1;
    const bool child_inside = inside || on_condition;
    PathElement* child = path + stride;
    const double hot_zero = s.hot_fraction * incoming_zero;
    if (!both_zero(hot_zero, incoming_one)) {
      std::copy(path, path + d + 1, child);
      recurse(s.hot, child, child_depth, hot_zero, incoming_one, hot_condition, split_feature, child_inside);
    }
    const double cold_zero = s.cold_fraction * incoming_zero;
    if (!both_zero(cold_zero, 0.0)) {
      std::copy(path, path + d + 1, child);
      recurse(s.cold, child, child_depth, cold_zero, 0.0, cold_condition, split_feature, child_inside);
    }
  }
};

struct Workspace {
  PathArena arena;
  AddLog log;
  std::vector<double> phi;
  std::vector<double> on;
  std::vector<double> off;
  std::vector<double> matrix;
  std::vector<double> linear;
};

ShapInteractionBatch explain_interactions(const TrainedModel& model, std::span<const std::vector<float>> rows,
                                          const BinningContext* context,
                                          std::span<const std::vector<float>> raw_rows) {
  const std::size_t features = model.feature_count;
  check_stump_features_for_context(model, context);

  const StumpForest links(model.stumps);
  const StdForest forest = build_std_forest(links, model.base_score, baseline_of(model), context);
  const bool strict = context != nullptr;
  const bool linear = model_has_linear_sides(model.stumps);
  std::vector<SubtreeFeatures> subtree_features;
  std::vector<std::size_t> node_offsets;
  std::size_t nodes = 0;
  subtree_features.reserve(forest.trees.size());
  for (const StdTree& tree : forest.trees) {
    throw_if_interrupted();  // large forests take a while: the calling thread looks before each tree
    subtree_features.emplace_back(tree);
    node_offsets.push_back(nodes);
    nodes += tree.nodes.size();
  }

  ShapInteractionBatch batch;
  batch.expected_value = forest.expected_value;
  batch.feature_count = features;
  batch.values.resize(rows.size());
  const auto feature_count = static_cast<std::int64_t>(features);

  const std::size_t threads = shap_row_threads(rows.size(), nodes * (2 * features + 1));
  for_each_row<Workspace>(
      rows.size(), threads,
      [&] {
        Workspace ws{PathArena(forest.depth), {}, std::vector<double>(features), std::vector<double>(features),
                     std::vector<double>(features), std::vector<double>(features * features),
                     std::vector<double>(features)};
        ws.log.node_begin.resize(nodes);
        ws.log.node_end.resize(nodes);
        return ws;
      },
      [&](std::size_t r, Workspace& ws, LoopInterrupt& interrupt) {
        InterruptCountdown countdown(interrupt, kShapWalkNodesPerLook);
        const std::span<const float> row = rows[r];
        std::fill(ws.phi.begin(), ws.phi.end(), 0.0);
        std::fill(ws.matrix.begin(), ws.matrix.end(), 0.0);
        ws.log.features.clear();
        ws.log.deltas.clear();
        for (std::size_t t = 0; t < forest.trees.size(); ++t) {
          RecordingSink sink{ws.phi.data(), ws.log, node_offsets[t]};
          tree_shap_walk::recurse(forest.trees[t], 0, row, strict, ws.arena.root(), ws.arena.stride(), 0, 1.0, 1.0,
                                  -1, feature_count, sink, countdown);
        }
        for (std::size_t c = 0; c < features; ++c) {
          std::fill(ws.on.begin(), ws.on.end(), 0.0);
          std::fill(ws.off.begin(), ws.off.end(), 0.0);
          for (std::size_t t = 0; t < forest.trees.size(); ++t) {
            ConditionedPass pass{forest.trees[t], subtree_features[t], ws.log, node_offsets[t], row, strict,
                                 ws.arena.stride(), feature_count, static_cast<std::uint32_t>(c), false,
                                 ws.on.data(), countdown};
            if (!subtree_features[t].contains(0, pass.condition)) {
              // Neither pass meets the condition feature: both add the plain deltas.
              const std::uint32_t b = ws.log.node_begin[node_offsets[t]];
              const std::uint32_t e = ws.log.node_end[node_offsets[t]];
              countdown.tick(2 * ConditionedPass::replay_ticks(b, e));
              for (std::uint32_t i = b; i < e; ++i) {
                const std::uint32_t f = ws.log.features[i];
                ws.on[f] = ws.log.deltas[i] + ws.on[f];
                ws.off[f] = ws.log.deltas[i] + ws.off[f];
              }
              continue;
            }
            pass.recurse(0, ws.arena.root(), 0, 1.0, 1.0, 1.0, -1, false);
            pass.off = true;
            pass.phi = ws.off.data();
            pass.recurse(0, ws.arena.root(), 0, 1.0, 1.0, 1.0, -1, false);
          }
          for (std::size_t i = 0; i < features; ++i) {
            if (i != c) ws.matrix[i * features + c] = (ws.on[i] - ws.off[i]) * 0.5;
          }
        }
        for (std::size_t i = 0; i < features; ++i) {
          double off_diagonal = 0.0;
          for (std::size_t j = 0; j < features; ++j) {
            if (j != i) off_diagonal += ws.matrix[i * features + j];
          }
          ws.matrix[i * features + i] = ws.phi[i] - off_diagonal;
        }
        if (linear) {
          std::fill(ws.linear.begin(), ws.linear.end(), 0.0);
          distribute_linear_terms_for_row(links, row, raw_rows[r], baseline_of(model), context, ws.linear);
          for (std::size_t i = 0; i < features; ++i) {
            ws.matrix[i * features + i] = ws.linear[i] + ws.matrix[i * features + i];
          }
        }
        std::vector<float> values(features * features);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(ws.matrix[i]);
        batch.values[r] = std::move(values);
      });
  return batch;
}

}  // namespace

ShapInteractionBatch explain_interactions_from_model(const TrainedModel& model,
                                                     std::span<const std::vector<float>> rows,
                                                     const BinningContext* context) {
  return explain_prepared_model(model, rows, context, explain_interactions);
}

}  // namespace quorlane
