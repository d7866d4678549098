/*
 * Re-fits the leaf outputs of trees that are already grown, using the rows that reach each leaf.
 * Trees are indexed by local node id, with the children of node n at 2n+1 and 2n+2. Absolute
 * outputs are pushed from the root down the tree. TerminalRouter sends binned rows to terminal
 * nodes, on a check-free path when the tree and matrix allow it. Each split node's refined output
 * is then rebuilt bottom-up as the mass-weighted mean of its children. Regression refinement walks
 * the trees in round order, fitting each to what the other trees leave unexplained. Quantile
 * refinement uses per-leaf residual quantiles scaled by a learning rate, and the joint variant
 * repeats this for each quantile output of multi-output stumps.
 */
#include "engine/trainer/leaf_refinement.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "engine/objectives/objective.h"
#include "engine/objectives/quantile.h"
#include "model/error.h"
#include "model/node_id.h"

namespace quorlane {

namespace {

// clamp(x, -c, c) that keeps NaN.
inline float clamp_to_bound(float value, float bound) {
  // Both comparisons are false for NaN, so NaN falls through unchanged. Example: with bound 2, -5
  // gives -2 and 1.5 stays 1.5.
  if (value < -bound) return -bound;
  if (value > bound) return bound;
  return value;
}

inline float value_or_zero(const NodeOutputTable& table, std::uint64_t id) {
  // An id beyond 32 bits can never be a key, so it is treated like an absent node and reads as 0.
  if (id > std::numeric_limits<std::uint32_t>::max()) return 0.0f;
  const auto it = table.find(static_cast<std::uint32_t>(id));
  return it == table.end() ? 0.0f : it->second;
}

inline std::optional<float> lookup(const NodeOutputTable& table, std::uint64_t id) {
  // The same out-of-range rule as value_or_zero, but absent is reported as nullopt so the caller
  // can choose the fallback.
  if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto it = table.find(static_cast<std::uint32_t>(id));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// A side's value as the refinement sees it: the constant, or the intercept of
// a linear leaf.
inline float side_constant_part(const LeafValue& value) {
  if (const float* constant = value.as_constant()) return *constant;
  // A side that is not a constant is assumed to be linear; as_linear is dereferenced without a
  // check.
  return value.as_linear()->intercept;
}

// Replaces a side's constant part, keeping the coefficients of a linear leaf.
inline void set_side_constant_part(LeafValue& value, float constant) {
  if (LinearLeaf* linear = value.as_linear()) {
    linear->intercept = constant;
  } else {
    // A constant side is replaced whole, since it has nothing else to keep.
    value = LeafValue::constant(constant);
  }
}

[[noreturn]] void fail_targets_length(std::size_t targets, std::size_t rows) {
  throw EngineError::contract_violation("targets length " + std::to_string(targets) +
                                        " does not match binned row_count " + std::to_string(rows));
}

void check_targets_and_weights(std::span<const float> targets, WeightsView weights, const BinnedMatrix& binned) {
  // Targets must have exactly one entry per binned row; the weight length rule is the objective's
  // shared check.
  if (targets.size() != binned.row_count) fail_targets_length(targets.size(), binned.row_count);
  objective_checks::check_weights_length(targets, weights);
}

// The row-major cell holding `row`'s bin of the stump's split feature; throws
// when the feature lies beyond the matrix, the index overflows or the cell
// lies beyond the bins.
std::size_t checked_split_cell(std::size_t row, const TrainedStump& stump, std::size_t feature_count,
                               std::size_t bins_length) {
  if (stump.feature_index >= feature_count) {
    throw EngineError::contract_violation("split feature_index " + std::to_string(stump.feature_index) +
                                          " exceeds feature_count " + std::to_string(feature_count));
  }
  std::size_t cell = 0;
  // Computes row * feature_count + feature_index with overflow detection. Example: row 3, 10
  // features, feature 4 gives cell 34.
  if (__builtin_mul_overflow(row, feature_count, &cell) ||
      __builtin_add_overflow(cell, static_cast<std::size_t>(stump.feature_index), &cell)) {
    throw EngineError::contract_violation("binned cell index overflow");
  }
  // A cell inside the index range can still lie past the stored bins, for instance when the row is
  // beyond the matrix.
  if (cell >= bins_length) {
    throw EngineError::contract_violation("binned cell index " + std::to_string(cell) +
                                          " is out of bounds for bins length " + std::to_string(bins_length));
  }
  return cell;
}

// The routing of terminal_local_node_id_for_row with every child resolved to
// a position once per tree, so that rows never touch the hash table. It
// reports the same errors in the same order as the table-driven walk.
class TerminalRouter {
 public:
  // Positions follow the node table's iteration order. A temporary id-to-position map resolves the
  // children once, after which routing uses only vector indices.
  TerminalRouter(const BinnedMatrix& binned, const RefinementNodeTable& nodes) : binned_(binned) {
    std::unordered_map<std::uint32_t, std::int32_t> position;
    position.reserve(nodes.size() * 2);
    nodes_.reserve(nodes.size());
    for (const auto& [id, stump] : nodes) {
      position.emplace(id, static_cast<std::int32_t>(nodes_.size()));
      // Both children start as terminal and are upgraded below when the child id is itself a split
      // node.
      nodes_.push_back(Node{stump, id, {kTerminal, kTerminal}, {0, 0}});
    }
    for (Node& node : nodes_) {
      for (int side = 0; side < 2; ++side) {
        // Child ids are computed in 64 bits. The stored 32-bit id is only read for terminal
        // children that did not overflow, because an overflowing side throws in the checked walk
        // and turns off the fast path.
        const std::uint64_t child = 2 * static_cast<std::uint64_t>(node.id) + 1 + static_cast<std::uint64_t>(side);
        node.child_id[side] = static_cast<std::uint32_t>(child);
        if (child > std::numeric_limits<std::uint32_t>::max()) {
          node.child[side] = kOverflow;
        } else if (const auto it = position.find(node.child_id[side]); it != position.end()) {
          node.child[side] = it->second;
        }
      }
    }
    // A tree without a root split keeps root_ at kTerminal, and route_slot throws for every row.
    const auto root = position.find(0);
    root_ = root == position.end() ? kTerminal : root->second;

    // When no visit can fail (every feature inside the matrix, no child id
    // overflow, row-major storage of exactly rows x features), rows take a
    // check-free walk over a compact copy of the split fields.
    std::size_t cells = 0;
    // The fast path also requires that the row-major bins hold exactly rows x features cells, so
    // row * feature_count + feature_index stays in bounds for any row below row_count.
    fast_ = root_ != kTerminal && !__builtin_mul_overflow(binned.row_count, binned.feature_count, &cells) &&
            cells == binned.row_major.size();
    compact_.reserve(nodes_.size());
    for (const Node& node : nodes_) {
      const TrainedStump& stump = *node.stump;
      // A single node with an out-of-range feature or an overflowing child turns the fast path off
      // for the whole tree.
      fast_ = fast_ && stump.feature_index < binned.feature_count && node.child[0] != kOverflow &&
              node.child[1] != kOverflow;
      compact_.push_back(CompactNode{stump.feature_index, stump.threshold_bin, stump.default_left,
                                     stump.is_categorical,
                                     stump.categorical_bitset ? &*stump.categorical_bitset : nullptr,
                                     {node.child[0], node.child[1]}});
    }
  }

  // Terminal nodes are numbered densely as slots: slot 2p + side is the
  // child on `side` (0 left, 1 right) of the split at position p.
  std::size_t slot_count() const { return 2 * nodes_.size(); }
  // Slot s belongs to the split at position s / 2, on side s % 2.
  std::uint32_t terminal_id(std::size_t slot) const { return nodes_[slot / 2].child_id[slot % 2]; }

  std::size_t route_slot(std::size_t row) const {
    if (root_ == kTerminal) throw EngineError::contract_violation("tree is missing split for local node 0");
    // Rows at or beyond row_count take the checked walk, where checked_split_cell reports the
    // out-of-bounds cell.
    if (fast_ && row < binned_.row_count) {
      return binned_.row_major.is_u8() ? route_fast<std::uint8_t>(binned_.row_major.u8.data(), row)
                                       : route_fast<std::uint16_t>(binned_.row_major.u16.data(), row);
    }
    // visit hands the lambda the bins in their stored width, so the checked walk works for both
    // storage types.
    return binned_.row_major.visit([&](auto bins) { return route_in(bins, row); });
  }

 private:
  static constexpr std::int32_t kTerminal = -1;
  static constexpr std::int32_t kOverflow = -2;

  struct Node {
    const TrainedStump* stump;
    std::uint32_t id;
    std::int32_t child[2];  // position, kTerminal or kOverflow
    std::uint32_t child_id[2];
  };

  // The split fields the check-free walk reads, without the pointer hop to
  // the stump.
  struct CompactNode {
    std::uint32_t feature_index;
    std::uint16_t threshold_bin;
    bool default_left;
    bool is_categorical;
    const std::vector<std::uint8_t>* bitset;
    std::int32_t child[2];
  };

  template <class Bin>
  std::size_t route_fast(const Bin* bins, std::size_t row) const {
    // This multiply cannot overflow: the constructor proved that rows x features fits and that row
    // is below row_count.
    const Bin* row_bins = bins + row * binned_.feature_count;
    const std::uint16_t missing_bin = binned_.missing_bin;
    std::int32_t position = root_;
    while (true) {
      const CompactNode& node = compact_[static_cast<std::size_t>(position)];
      const std::uint16_t bin = row_bins[node.feature_index];
      // The rule of stump_routes_left.
      bool left;
      if (bin == missing_bin) {
        left = node.default_left;
      } else if (node.is_categorical) {
        // A categorical split without a bitset sends every non-missing bin the default way.
        left = node.bitset ? categorical_bitset_goes_left(*node.bitset, bin) : node.default_left;
      } else {
        left = bin <= node.threshold_bin;
      }
      const int side = left ? 0 : 1;
      const std::int32_t next = node.child[side];
      // Ends at the first side that leads to no split node. Example: position 3, going right,
      // gives slot 7.
      if (next == kTerminal) return 2 * static_cast<std::size_t>(position) + static_cast<std::size_t>(side);
      position = next;
    }
  }

  template <class Bins>
  std::size_t route_in(Bins bins, std::size_t row) const {
    const std::size_t feature_count = binned_.feature_count;
    std::int32_t position = root_;
    while (true) {
      const Node& node = nodes_[static_cast<std::size_t>(position)];
      const TrainedStump& stump = *node.stump;
      const std::size_t cell = checked_split_cell(row, stump, feature_count, bins.size());
      const int side = stump_routes_left(stump, bins[cell], binned_.missing_bin) ? 0 : 1;
      const std::int32_t next = node.child[side];
      // An overflowing child only throws when a row actually heads toward it, as in the
      // table-driven walk.
      if (next == kOverflow) {
        throw EngineError::contract_violation(std::string(side == 0 ? "left" : "right") +
                                              " child id overflow for local node " + std::to_string(node.id));
      }
      if (next == kTerminal) return 2 * static_cast<std::size_t>(position) + static_cast<std::size_t>(side);
      position = next;
    }
  }

  const BinnedMatrix& binned_;
  std::vector<Node> nodes_;
  std::vector<CompactNode> compact_;
  std::int32_t root_ = kTerminal;
  bool fast_ = false;
};

// Rewrites one stump from the refined outputs: side = (child - node) x factor,
// where a child without a refined output keeps node + its current side value.
void rewrite_sides_from_refined(TrainedStump& stump, std::uint32_t local_id, const NodeOutputTable& refined,
                                float factor) {
  // Refined values are absolute, and sides store differences from the node, times factor. Example:
  // node 1.0, left child 1.5, factor 0.1 gives a left side of 0.05. A child with no refined value
  // yields old side x factor, so with factor 1 it is unchanged.
  const float node_value = value_or_zero(refined, local_id);
  const std::uint64_t left_id = 2 * static_cast<std::uint64_t>(local_id) + 1;
  const float left = lookup(refined, left_id).value_or(node_value + side_constant_part(stump.left_value));
  const float right = lookup(refined, left_id + 1).value_or(node_value + side_constant_part(stump.right_value));
  set_side_constant_part(stump.left_value, (left - node_value) * factor);
  set_side_constant_part(stump.right_value, (right - node_value) * factor);
}

// absolute[child] = child_output(stump, is_left, own) for both children of
// every split node from `local_id` down, `own` being the node's absolute
// output (0 when it has none).
template <class ChildOutput>
void populate_children(std::uint32_t local_id, const RefinementNodeTable& nodes, NodeOutputTable& absolute,
                       const ChildOutput& child_output) {
  // Recursion stops at any id that is not a split node, which is a terminal.
  const auto it = nodes.find(local_id);
  if (it == nodes.end()) return;
  const TrainedStump& stump = *it->second;
  // The parent's call has already written this node's absolute value before recursing, so own is
  // ready; at the root it is whatever the caller seeded.
  const float own = value_or_zero(absolute, local_id);
  const std::uint32_t left_id = left_child_node_id(local_id);
  const std::uint32_t right_id = right_child_node_id(local_id);
  // Both children are written before either subtree is visited, so each child's own value is set
  // before its own children read it.
  absolute[left_id] = child_output(stump, true, own);
  absolute[right_id] = child_output(stump, false, own);
  populate_children(left_id, nodes, absolute, child_output);
  populate_children(right_id, nodes, absolute, child_output);
}

// The feature terms (without intercept) that the linear sides on the path to
// `terminal` add for `row`, summed from the terminal node up to the root.
float linear_terms_on_path(std::uint32_t terminal, const RefinementNodeTable& nodes, RawFeatureView raw,
                           std::size_t row) {
  float linear_part = 0.0f;
  // Walks from the terminal node up to the root. An odd child id is a left child, and parent =
  // (child - 1) / 2; the root (id 0) ends the walk.
  for (std::uint32_t child = terminal; child != 0;) {
    const std::uint32_t parent = (child - 1) / 2;
    if (const auto it = nodes.find(parent); it != nodes.end()) {
      const LeafValue& side = (child % 2 == 1) ? it->second->left_value : it->second->right_value;
      if (const LinearLeaf* linear = side.as_linear()) {
        // Subtracting the intercept leaves only the part of the side's value that depends on the
        // row, since the intercept is already counted in the absolute outputs.
        linear_part += leaf_value_for_row(side, raw, row) - linear->intercept;
      }
    }
    child = parent;
  }
  return linear_part;
}

// The refined output of a split node from its children, shared by the mean
// and the quantile refinements.
template <class FillChild>
RefinedMass fill_split_node(std::uint32_t local_id, const NodeOutputTable& absolute, NodeOutputTable& refined,
                            float bound, FillChild&& fill_child) {
  const std::uint32_t left_id = left_child_node_id(local_id);
  const std::uint32_t right_id = right_child_node_id(local_id);
  const RefinedMass left = fill_child(left_id);
  const RefinedMass right = fill_child(right_id);
  // Example: left value 1 with mass 2 (weighted 2) and right value 4 with mass 1 (weighted 4) give
  // (2 + 4) / 3 = 2, then clamped to the bound.
  const float mass = right.mass + left.mass;
  // With no mass below, the node keeps its previous absolute output.
  const float value = mass > 0.0f ? clamp_to_bound((left.weighted_value + right.weighted_value) / mass, bound)
                                  : value_or_zero(absolute, local_id);
  refined[local_id] = value;
  // The parent receives value x mass, so a clamp here also limits how far this subtree can pull
  // the parent.
  return {value * mass, mass};
}

}  // namespace

// ---- shared per-tree machinery ----

RefinementNodeTable build_refinement_node_table(std::span<const TrainedStump> tree) {
  RefinementNodeTable nodes;
  nodes.reserve(tree.size() * 2);
  // If two stumps share a local id, the later one wins.
  for (const TrainedStump& stump : tree) nodes[local_node_id(stump.node_id)] = &stump;
  return nodes;
}

std::vector<float> tree_predictions_for_binned_rows(const BinnedMatrix& binned, std::span<const TrainedStump> tree) {
  // Starts from zeros, so the result is this tree's own output alone.
  std::vector<float> predictions(binned.row_count, 0.0f);
  apply_tree_to_binned_predictions(predictions, binned, tree);
  return predictions;
}

std::uint32_t terminal_local_node_id_for_row(std::size_t row, const BinnedMatrix& binned,
                                             const RefinementNodeTable& nodes) {
  // The walk returns the first child id that has no split entry; a missing root throws.
  std::uint32_t local = 0;
  auto it = nodes.find(local);
  if (it == nodes.end()) throw EngineError::contract_violation("tree is missing split for local node 0");
  while (true) {
    const TrainedStump& stump = *it->second;
    const std::size_t cell = checked_split_cell(row, stump, binned.feature_count, binned.row_major.size());
    const bool left = stump_routes_left(stump, binned.row_major[cell], binned.missing_bin);
    const std::uint32_t child = left ? left_child_node_id(local) : right_child_node_id(local);
    it = nodes.find(child);
    if (it == nodes.end()) return child;
    local = child;
  }
}

void populate_child_absolute_outputs(std::uint32_t local_id, const RefinementNodeTable& nodes,
                                     NodeOutputTable& absolute) {
  populate_children(local_id, nodes, absolute, [](const TrainedStump& stump, bool left, float own) {
    // Child absolute = parent absolute + the side's constant part; the coefficients of a linear
    // side are not counted here.
    return left ? side_constant_part(stump.left_value) + own : own + side_constant_part(stump.right_value);
  });
}

RefinedMass fill_refined_subtree_absolute_output(std::uint32_t local_id, const RefinementNodeTable& nodes,
                                                 const LeafStatisticsTable& statistics,
                                                 const NodeOutputTable& absolute, NodeOutputTable& refined,
                                                 float bound) {
  // A split node is rebuilt from its children; anything else is a leaf and uses its own
  // statistics.
  if (nodes.contains(local_id)) {
    return fill_split_node(local_id, absolute, refined, bound, [&](std::uint32_t child) {
      return fill_refined_subtree_absolute_output(child, nodes, statistics, absolute, refined, bound);
    });
  }
  float value = 0.0f;
  float mass = 0.0f;
  const auto stats = statistics.find(local_id);
  // Example: weighted residual sum 3 over weight 2 gives 1.5, then clamped to the bound.
  if (stats != statistics.end() && stats->second.weight_sum > 0.0f) {
    value = clamp_to_bound(stats->second.weighted_residual_sum / stats->second.weight_sum, bound);
    mass = stats->second.weight_sum;
  } else {
    // No row reaches the leaf: it keeps its previous output and adds nothing.
    value = value_or_zero(absolute, local_id);
    // A leaf that has statistics but a weight sum that is not above 0 reports that sum as its mass
    // while keeping its old value.
    mass = stats != statistics.end() ? stats->second.weight_sum : 0.0f;
  }
  refined[local_id] = value;
  return {value * mass, mass};
}

// ---- regression refinement ----

namespace {

// The weighted residual sums of the leaves the rows reach, keyed by local
// id. Rows accumulate into dense terminal slots (row order per leaf), which
// become the table afterwards.
LeafStatisticsTable terminal_residual_statistics(const BinnedMatrix& binned, const RefinementNodeTable& nodes,
                                                 std::span<const float> residuals, WeightsView weights) {
  const TerminalRouter router(binned, nodes);
  std::vector<LeafStatistics> slot_statistics(router.slot_count());
  std::vector<char> slot_reached(router.slot_count(), 0);
  for (std::size_t j = 0; j < residuals.size(); ++j) {
    const std::size_t slot = router.route_slot(j);
    // Without weights each row counts 1, so the leaf mean is a plain mean.
    const float w = weights ? (*weights)[j] : 1.0f;
    LeafStatistics& leaf = slot_statistics[slot];
    leaf.weighted_residual_sum += residuals[j] * w;
    leaf.weight_sum += w;
    slot_reached[slot] = 1;
  }
  LeafStatisticsTable statistics;
  for (std::size_t slot = 0; slot < slot_statistics.size(); ++slot) {
    // Only slots that some row reached become entries; an unreached leaf then keeps its previous
    // output in the fill step.
    if (slot_reached[slot]) statistics.emplace(router.terminal_id(slot), slot_statistics[slot]);
  }
  return statistics;
}

}  // namespace

void refine_regression_leaf_values(std::span<const float> targets, WeightsView weights, const BinnedMatrix& binned,
                                   float baseline, float bound, std::vector<TrainedStump>& stumps,
                                   std::span<const std::size_t> round_stump_counts) {
  // No stumps or no rounds leaves the model untouched and skips every check.
  if (stumps.empty() || round_stump_counts.empty()) return;
  check_targets_and_weights(targets, weights, binned);
  const std::size_t n = targets.size();
  const std::span<TrainedStump> all(stumps);

  // Each round's end is checked for overflow and against the stump count before any subspan is
  // taken.
  auto round_end = [&](std::size_t offset, std::size_t count) {
    std::size_t end = 0;
    if (__builtin_add_overflow(offset, count, &end)) {
      throw EngineError::contract_violation("round stump count overflow");
    }
    if (end > stumps.size()) throw EngineError::contract_violation("round stump counts exceed trained stump count");
    return end;
  };

  // The total output of all trees, without the base score.
  std::vector<float> total(n, 0.0f);
  std::size_t offset = 0;
  for (const std::size_t count : round_stump_counts) {
    const std::size_t end = round_end(offset, count);
    apply_tree_to_binned_predictions(total, binned, all.subspan(offset, end - offset));
    offset = end;
  }
  // The counts must cover the stumps exactly; a leftover tail is refused rather than left
  // unrefined.
  if (offset != stumps.size()) {
    throw EngineError::contract_violation("round stump counts do not cover all trained stumps");
  }

  std::vector<float> residuals(n);
  // One tree's own output per row, before and after its refinement.
  std::vector<float> old_predictions(n);
  std::vector<float> new_predictions(n);
  offset = 0;
  for (const std::size_t count : round_stump_counts) {
    const std::size_t end = round_end(offset, count);
    const std::size_t start = offset;
    offset = end;
    // A round without stumps is skipped, but its range has already been consumed.
    if (count == 0) continue;
    const std::span<TrainedStump> tree = all.subspan(start, count);

    std::fill(old_predictions.begin(), old_predictions.end(), 0.0f);
    apply_tree_to_binned_predictions(old_predictions, binned, tree);
    for (std::size_t j = 0; j < n; ++j) {
      // The residual is what this tree should explain once the baseline and every other tree are
      // removed. Example: target 5, baseline 1, total 3 and this tree 1 give 5 - 1 - (3 - 1) = 2.
      residuals[j] = (targets[j] - baseline) - (total[j] - old_predictions[j]);
    }

    const RefinementNodeTable nodes = build_refinement_node_table(tree);
    NodeOutputTable absolute{{0u, 0.0f}};
    populate_child_absolute_outputs(0, nodes, absolute);

    const LeafStatisticsTable statistics = terminal_residual_statistics(binned, nodes, residuals, weights);

    // The root's own output is never refined and stays 0.
    NodeOutputTable refined{{0u, 0.0f}};
    if (nodes.contains(0)) {
      // The two subtrees under the root are refined separately; each leaf is fitted to the mean of
      // its own residuals.
      fill_refined_subtree_absolute_output(1, nodes, statistics, absolute, refined, bound);
      fill_refined_subtree_absolute_output(2, nodes, statistics, absolute, refined, bound);
    }

    // Each stump reads only its own old side values, so the tree is
    // rewritten in place; a linear leaf becomes a constant.
    for (TrainedStump& stump : tree) {
      const std::uint32_t local = local_node_id(stump.node_id);
      // A factor of 1 stores refined differences as they are, without any learning-rate scaling.
      rewrite_sides_from_refined(stump, local, refined, 1.0f);
      stump.left_value = LeafValue::constant(side_constant_part(stump.left_value));
      stump.right_value = LeafValue::constant(side_constant_part(stump.right_value));
    }

    std::fill(new_predictions.begin(), new_predictions.end(), 0.0f);
    apply_tree_to_binned_predictions(new_predictions, binned, tree);
    // Swapping this tree's new output into the total lets the trees after it fit against the
    // refined version, so the refinement order is the round order.
    for (std::size_t j = 0; j < n; ++j) total[j] = (new_predictions[j] - old_predictions[j]) + total[j];
  }
}

// ---- quantile refinement ----

namespace {

struct LeafQuantile {
  float value;  // clamped alpha-quantile of the residuals
  float mass;   // row count, or weight sum
};

// None when the leaf has no rows or its weight sum is not above 0.
std::optional<LeafQuantile> leaf_quantile(const LeafResiduals& rows, float alpha, float bound) {
  // Without weights, the mass is the row count.
  if (!rows.weights) {
    if (rows.residuals.empty()) return std::nullopt;
    return LeafQuantile{clamp_to_bound(weighted_quantile(rows.residuals, std::nullopt, alpha), bound),
                        static_cast<float>(rows.residuals.size())};
  }
  float weight_sum = -0.0f;
  for (const float w : *rows.weights) weight_sum += w;
  // No weights, or a weight sum that is zero, negative or NaN, means the leaf has no usable
  // quantile.
  if (rows.weights->empty() || !(weight_sum > 0.0f)) return std::nullopt;
  return LeafQuantile{clamp_to_bound(weighted_quantile(rows.residuals, WeightsView(*rows.weights), alpha), bound),
                      weight_sum};
}

}  // namespace

RefinedMass fill_refined_subtree_quantile_absolute_output(std::uint32_t local_id, const RefinementNodeTable& nodes,
                                                          const LeafResidualTable& residuals,
                                                          const NodeOutputTable& absolute, NodeOutputTable& refined,
                                                          float alpha, float bound) {
  if (nodes.contains(local_id)) {
    return fill_split_node(local_id, absolute, refined, bound, [&](std::uint32_t child) {
      return fill_refined_subtree_quantile_absolute_output(child, nodes, residuals, absolute, refined, alpha, bound);
    });
  }
  // A leaf with rows (and a positive weight sum) takes the clamped quantile
  // of its residuals; otherwise it keeps its absolute output and has no mass.
  float value = value_or_zero(absolute, local_id);
  float mass = 0.0f;
  if (const auto it = residuals.find(local_id); it != residuals.end()) {
    if (const std::optional<LeafQuantile> quantile = leaf_quantile(it->second, alpha, bound)) {
      value = quantile->value;
      mass = quantile->mass;
    }
  }
  refined[local_id] = value;
  return {value * mass, mass};
}

RefinedMass fill_refined_child_quantile_absolute_outputs(const RefinementNodeTable& nodes,
                                                         const LeafResidualTable& residuals,
                                                         const NodeOutputTable& absolute, NodeOutputTable& refined,
                                                         float alpha, float bound) {
  // Without a root split there is nothing to refine, and the result has zero mass.
  if (!nodes.contains(0)) return {};
  const std::uint32_t left_id = left_child_node_id(0);
  const std::uint32_t right_id = right_child_node_id(0);
  const RefinedMass left =
      fill_refined_subtree_quantile_absolute_output(left_id, nodes, residuals, absolute, refined, alpha, bound);
  const RefinedMass right =
      fill_refined_subtree_quantile_absolute_output(right_id, nodes, residuals, absolute, refined, alpha, bound);
  // The root's own output is not written here; callers seed refined[0] with 0.
  return {left.weighted_value + right.weighted_value, left.mass + right.mass};
}

void refine_quantile_leaf_values(std::span<TrainedStump> tree, const BinnedMatrix& binned,
                                 std::span<const float> predictions, std::span<const float> targets,
                                 WeightsView weights, RawFeatureView raw, const QuantileRefinementOptions& options) {
  if (tree.empty()) return;
  check_targets_and_weights(targets, weights, binned);
  // Every row's prediction is read.
  if (predictions.size() != targets.size()) {
    throw EngineError::contract_violation("predictions length " + std::to_string(predictions.size()) +
                                          " does not match targets length " + std::to_string(targets.size()));
  }

  const RefinementNodeTable nodes = build_refinement_node_table(tree);
  NodeOutputTable absolute{{0u, 0.0f}};
  populate_child_absolute_outputs(0, nodes, absolute);

  bool has_linear_sides = false;
  for (const TrainedStump& stump : tree) has_linear_sides |= stump.left_value.is_linear() || stump.right_value.is_linear();
  // Linear terms are removed only when some side is linear and raw features are present; otherwise
  // the residual is target - prediction.
  const bool add_linear_terms = has_linear_sides && !raw.values.empty();

  // Residuals are collected per dense terminal slot, in row order, and moved
  // into the table keyed by local id afterwards.
  const TerminalRouter router(binned, nodes);
  std::vector<LeafResiduals> slot_residuals(router.slot_count());
  std::vector<char> slot_reached(router.slot_count(), 0);
  for (std::size_t j = 0; j < targets.size(); ++j) {
    const std::size_t slot = router.route_slot(j);
    const float linear_part =
        add_linear_terms ? linear_terms_on_path(router.terminal_id(slot), nodes, raw, j) : 0.0f;
    // Example: target 4, prediction 3 and linear part 0.5 give residual 0.5.
    const float residual = (targets[j] - predictions[j]) - linear_part;
    LeafResiduals& leaf = slot_residuals[slot];
    if (!slot_reached[slot]) {
      slot_reached[slot] = 1;
      // A slot's weight list is created on its first row, so residuals and weights stay aligned
      // one to one.
      if (weights) leaf.weights.emplace();
    }
    leaf.residuals.push_back(residual);
    if (weights) leaf.weights->push_back((*weights)[j]);
  }
  LeafResidualTable residuals;
  for (std::size_t slot = 0; slot < slot_residuals.size(); ++slot) {
    if (slot_reached[slot]) residuals.emplace(router.terminal_id(slot), std::move(slot_residuals[slot]));
  }

  NodeOutputTable refined{{0u, 0.0f}};
  // Alpha and the clamp bound both come from the options; the return value is not needed here.
  fill_refined_child_quantile_absolute_outputs(nodes, residuals, absolute, refined, options.alpha, options.bound);

  for (TrainedStump& stump : tree) {
    const std::uint32_t local = local_node_id(stump.node_id);
    float factor = options.learning_rate;
    if (options.morph) {
      // Example: local 0 gives depth 0 and exponent 1/3; local 3 gives depth 2 and exponent 1, so
      // base 0.5 with learning rate 0.1 gives 0.05.
      const int depth = std::bit_width(static_cast<std::uint64_t>(local) + 1) - 1;  // floor(log2(local + 1))
      const float exponent = static_cast<float>(depth + 1) / 3.0f;
      factor = std::pow(options.depth_penalty_base, exponent) * options.learning_rate;
    }
    // Unlike the regression path, linear sides keep their coefficients; only the intercept
    // changes.
    rewrite_sides_from_refined(stump, local, refined, factor);
  }
}

// ---- joint multi-output quantile refinement ----

namespace {

inline float joint_side_value(const TrainedStump& stump, bool left, std::size_t output) {
  // The first vector holds the left child's values and the second the right's; a stump without
  // them falls back to its single-output sides.
  if (stump.multi_output_values) {
    return left ? stump.multi_output_values->first[output] : stump.multi_output_values->second[output];
  }
  return side_constant_part(left ? stump.left_value : stump.right_value);
}

}  // namespace

void populate_child_absolute_outputs_joint(std::uint32_t local_id, std::size_t output,
                                           const RefinementNodeTable& nodes, NodeOutputTable& absolute) {
  // Joint side values are the children's own outputs, not differences.
  populate_children(local_id, nodes, absolute, [output](const TrainedStump& stump, bool left, float) {
    return joint_side_value(stump, left, output);
  });
}

void refine_joint_quantile_leaves(std::span<TrainedStump> tree, const BinnedMatrix& binned,
                                  std::span<const std::vector<float>> predictions,
                                  std::span<const std::vector<float>> targets,
                                  std::span<const std::optional<float>> quantile_alpha_per_output) {
  if (tree.empty()) return;
  // The output count is taken from targets, and every other per-output input must match it.
  const std::size_t outputs = targets.size();
  if (quantile_alpha_per_output.size() != outputs) {
    throw EngineError::contract_violation("per_output_objective length " +
                                          std::to_string(quantile_alpha_per_output.size()) + " != n_outputs " +
                                          std::to_string(outputs));
  }
  bool any_quantile = false;
  for (const auto& alpha : quantile_alpha_per_output) any_quantile |= alpha.has_value();
  // Without any quantile output the tree is returned unchanged, before the size checks below run.
  if (!any_quantile) return;

  // Inputs the joint trainer always supplies in full; refused rather than
  // read out of bounds.
  if (predictions.size() != outputs) {
    throw EngineError::contract_violation("per-output predictions count " + std::to_string(predictions.size()) +
                                          " != n_outputs " + std::to_string(outputs));
  }
  for (std::size_t k = 0; k < outputs; ++k) {
    // Each output needs at least one value per binned row; any extra entries are not read.
    if (predictions[k].size() < binned.row_count || targets[k].size() < binned.row_count) {
      throw EngineError::contract_violation("output " + std::to_string(k) +
                                            " predictions or targets do not cover binned row_count " +
                                            std::to_string(binned.row_count));
    }
  }
  for (const TrainedStump& stump : tree) {
    if (stump.multi_output_values && (stump.multi_output_values->first.size() < outputs ||
                                      stump.multi_output_values->second.size() < outputs)) {
      throw EngineError::contract_violation("multi-output values of local node " + std::to_string(stump.node_id) +
                                            " hold fewer than n_outputs " + std::to_string(outputs) + " values");
    }
  }

  RefinementNodeTable nodes;
  nodes.reserve(tree.size() * 2);
  // This table is keyed by node_id as it stands, unlike build_refinement_node_table, which keys by
  // local_node_id.
  for (const TrainedStump& stump : tree) nodes[stump.node_id] = &stump;

  std::vector<NodeOutputTable> absolute(outputs);
  for (std::size_t k = 0; k < outputs; ++k) {
    // Each output's absolute table is seeded with 0 at the root before the joint child values are
    // filled in.
    absolute[k][0] = 0.0f;
    populate_child_absolute_outputs_joint(0, k, nodes, absolute[k]);
  }

  // Rows by terminal node, routed once and reused for every quantile output.
  const TerminalRouter router(binned, nodes);
  std::vector<std::vector<std::uint32_t>> rows_of_slot(router.slot_count());
  for (std::size_t j = 0; j < binned.row_count; ++j) {
    // Routing happens once per row; row indices are stored as 32-bit values.
    rows_of_slot[router.route_slot(j)].push_back(static_cast<std::uint32_t>(j));
  }

  // An infinite bound makes every clamp a no-op, so joint leaf quantiles are not limited.
  constexpr float kUnbounded = std::numeric_limits<float>::infinity();
  std::vector<NodeOutputTable> refined(outputs);
  for (std::size_t k = 0; k < outputs; ++k) {
    refined[k][0] = 0.0f;
    // Outputs without an alpha keep a refined table holding only the root and are skipped again
    // below.
    if (!quantile_alpha_per_output[k]) continue;
    LeafResidualTable residuals;
    for (std::size_t slot = 0; slot < rows_of_slot.size(); ++slot) {
      const std::vector<std::uint32_t>& rows = rows_of_slot[slot];
      // Slots that no row reached get no entry, so those leaves keep their absolute output.
      if (rows.empty()) continue;
      LeafResiduals& leaf = residuals[router.terminal_id(slot)];
      leaf.residuals.reserve(rows.size());
      // Joint residuals carry no weights, so each leaf's mass is its row count.
      for (const std::uint32_t j : rows) leaf.residuals.push_back(targets[k][j] - predictions[k][j]);
    }
    fill_refined_child_quantile_absolute_outputs(nodes, residuals, absolute[k], refined[k],
                                                 *quantile_alpha_per_output[k], kUnbounded);
  }

  // Absolute node values: a side takes its child's refined output, or keeps
  // its value when the child has none.
  for (TrainedStump& stump : tree) {
    if (!stump.multi_output_values) continue;
    const std::uint64_t left_id = 2 * static_cast<std::uint64_t>(stump.node_id) + 1;
    for (std::size_t k = 0; k < outputs; ++k) {
      if (!quantile_alpha_per_output[k]) continue;
      float& left = stump.multi_output_values->first[k];
      float& right = stump.multi_output_values->second[k];
      // Joint sides are absolute, so the refined child output is written directly, with no node
      // difference or factor; a side without a refined child keeps its value.
      left = lookup(refined[k], left_id).value_or(left);
      right = lookup(refined[k], left_id + 1).value_or(right);
    }
  }
}

}  // namespace quorlane
