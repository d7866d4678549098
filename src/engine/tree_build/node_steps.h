// The work tree growth does at one node, shared by the leaf-wise and the
// level-wise grower: split search (with interaction masks and the factor
// split context), split acceptance with its stop reasons, leaf values,
// linear leaves, the prediction update, the stump record and the preparation
// of the two children (the smaller one histogrammed from its rows, the other
// one by subtraction from the parent).
//
// The steps never read bins themselves: everything goes through the backend.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "backend_cpu/cpu_backend.h"
#include "backend_cpu/histogram_subtraction.h"
#include "backend_cpu/node_search.h"
#include "core/error.h"
#include "core/histogram.h"
#include "core/loop_interrupt.h"
#include "core/parallel.h"
#include "engine/interaction.h"
#include "engine/tree_apply.h"
#include "engine/tree_build/growth_inputs.h"
#include "engine/tree_build/histogram_spares.h"
#include "model/error.h"
#include "model/node_id.h"
#include "model/tree.h"

namespace quorlane {

// The node search on its own: the morph search when a morph context is given,
// else the plain one; the factor context may be null.
template <BackendOps Backend>
std::optional<SplitCandidate> find_best_split_dispatch(const Backend& backend, const HistogramBundle& bundle,
                                                       const SplitSearchOptions& options,
                                                       std::span<const float> feature_weights,
                                                       CategoricalFeatureSpan categorical_features,
                                                       const MorphContext* morph, const FactorSplitContext* factor) {
  if (morph != nullptr) {
    return backend.best_split_morph_with_factor_context(bundle, options, feature_weights, categorical_features,
                                                        *morph, factor);
  }
  return backend.best_split_with_factor_context(bundle, options, feature_weights, categorical_features, factor);
}

// A node whose rows and histograms are known.
struct GrowthNode {
  NodeSlice slice;                                // rows and encoded node id
  HistogramBundle histograms;                     // full bundle, never filtered (subtraction needs it)
  std::optional<LinearLeaf> linear_leaf;          // the node's own leaf
  std::optional<std::uint64_t> interaction_mask;  // open groups; absent without constraints
  std::size_t depth = 0;                          // root 0
  std::uint32_t local_node_id = 0;
  float value = 0.0f;                             // the node's own value (root 0)
  // The node's best split, when it was found together with its histograms.
  bool searched = false;
  std::optional<SplitCandidate> best_split;
  // With deferred prediction updates: the value changes of the splits above
  // the node, root side first, not yet added to its rows' predictions, and
  // whether the node's own split handed them on to its children.
  std::vector<float> pending_changes;
  bool changes_handed_on = false;
};

// Backends that build a node's histograms and search them in one pass (see
// backend_cpu/node_search.h); tree growth falls back to the separate steps
// for any other backend, with the same results.
template <class B>
concept FusedNodeSearch = requires(const B& backend, const BinnedMatrix& matrix,
                                   std::span<const GradientPair> gradients, std::span<const FeatureTile> tiles,
                                   const NodeSearchSettings& settings, const NodeSearchTarget& target,
                                   HistogramBundle* derived, HistogramBundle spare,
                                   const std::function<void()>* beside, LoopInterrupt* interrupt) {
  {
    backend.build_and_search_nodes(matrix, gradients, tiles, settings, target, derived, target, std::move(spare),
                                   beside, interrupt)
  } -> std::same_as<NodeSearchResult>;
};

// Backends that partition a node and build and search its children in one
// pass (see backend_cpu/node_search.h); tree growth falls back to the
// separate steps for any other backend, with the same results.
template <class B>
concept FusedSplitSearch = requires(const B& backend, const BinnedMatrix& matrix,
                                    std::span<const GradientPair> gradients, const NodeSlice& node,
                                    const SplitCandidate& split, SplitChildrenRequest* children,
                                    LoopInterrupt* interrupt) {
  {
    backend.split_node_and_search_children(matrix, gradients, node, split, children, interrupt)
  } -> std::same_as<SplitNodeResult>;
};

// Backends that also do that for many splits in one batch.
template <class B>
concept BatchedSplitSearch = FusedSplitSearch<B> && requires(const B& backend, const BinnedMatrix& matrix,
                                                               std::span<const GradientPair> gradients,
                                                               std::span<SplitBatchItem> items,
                                                               std::exception_ptr& error, LoopInterrupt* interrupt) {
  {
    backend.split_nodes_and_search_children(matrix, gradients, items, error, interrupt)
  } -> std::same_as<std::size_t>;
};

// A split that passed every acceptance test, with its partition and values.
struct AcceptedSplit {
  PartitionResult partition;
  // The children's histograms and best splits, when they were found together
  // with the partition.
  std::optional<NodeSearchResult> children;
  bool left_built = true;
  float left_value = 0.0f;   // clamped child values
  float right_value = 0.0f;
  float left_change = 0.0f;  // child value minus node value
  float right_change = 0.0f;
  float depth_factor = 1.0f;  // morph depth factor k (1 without morph)
  // With deferred prediction updates: each side's pending changes.
  std::vector<float> left_changes;
  std::vector<float> right_changes;
};

// The children's own linear leaves, when the split got linear leaves.
struct ChildLinearLeaves {
  LinearLeaf left;
  LinearLeaf right;
};

template <BackendOps Backend>
class TreeGrowthSteps {
 public:
  TreeGrowthSteps(const Backend& backend, const TreeGrowthInputs& in)
      : backend_(backend),
        in_(in),
        depth_limit_(std::min<std::size_t>(in.params.max_depth, kMaxTreeDepth)),
        feature_count_(in.matrix.feature_count),
        searched_features_(tile_feature_count(in.feature_tiles)),
        searched_slots_(searched_features_ * histogram_slots_per_feature(in.matrix)),
        learning_rate_(in.morph != nullptr ? in.morph->learning_rate : in.params.learning_rate) {
    if (in.morph != nullptr) {
      if (in.morph->morph_state == nullptr) throw EngineError::contract_violation("morph input without morph state");
      const float total = static_cast<float>(std::max<std::uint32_t>(in.morph->total_rounds, 1));
      progress_ = std::min(static_cast<float>(in.morph->round) / total, 1.0f);
      morph_context_ =
          in.morph->morph_state->morph_context(in.morph->round, in.morph->total_rounds, in.morph->output_index);
    }
    if (in.params.leaf_model == LeafModel::Linear && !in.raw_values.empty()) {
      const std::uint32_t k = static_cast<std::uint32_t>(std::min<std::size_t>(feature_count_, kMaxLinearFeatures));
      for (std::uint32_t f = 0; f < k; ++f) linear_features_.push_back(f);
      linear_leaves_on_ = true;
    }
    const auto& neutralization = in.params.neutralization_config;
    factor_context_on_ = neutralization.has_value() && neutralization->kind == NeutralizationKind::SplitPenalty &&
                         neutralization->split_penalty != 0.0f && in.factor_exposures != nullptr;
  }

  // Per-tree set-up: the root's id, slice and histograms, the interaction
  // index and the root's mask (every group open).
  GrowthNode make_root(std::span<const std::uint32_t> rows) {
    look(rows.size());
    // Deferring the prediction updates to the end of the tree turns one add
    // per row per split into one pass over each leaf's rows (the changes
    // along a row's path added in order, as the splits would have). Safe when
    // nothing reads the predictions while the tree grows and no row is listed
    // twice: constant leaves, and root rows strictly ascending and in bounds.
    bool can_wait = false;
    RowIndices root_rows = copy_row_list(rows, in_.candidate_predictions.size(), region_threads(), can_wait);
    defer_updates_ = !linear_leaves_on_ && can_wait;
    GrowthNode root;
    root.slice = make_slice(encode_tree_node_id(in_.tree_index, 0), std::move(root_rows));
    if constexpr (FusedNodeSearch<Backend>) {
      // Constraints are turned into their index after the histogram checks;
      // without constraints there is nothing to turn, and the root's search
      // can share the build's region.
      if (in_.params.interaction_constraints.empty()) {
        const std::optional<FactorSplitContext> factor = factor_context(root.slice);
        const NodeSearchSettings settings = search_settings(std::nullopt);
        NodeSearchResult result = backend_.build_and_search_nodes(
            in_.matrix, in_.gradients, in_.feature_tiles, settings, {&root.slice, factor ? &*factor : nullptr},
            nullptr, {}, take_spare(), in_.beside_root, looks_.interrupt());
        root.histograms = std::move(result.built);
        root.searched = true;
        root.best_split = std::move(result.built_split);
        return root;
      }
    }
    if (in_.beside_root != nullptr) (*in_.beside_root)();
    root.histograms = backend_.build_histograms(in_.matrix, in_.gradients, root.slice, in_.feature_tiles);
    interaction_ = InteractionConstraintIndex::from_constraints(in_.params.interaction_constraints, feature_count_);
    if (interaction_) root.interaction_mask = interaction_->root_mask();
    return root;
  }

  // Hands a node's histograms back for reuse by later nodes (of this tree or
  // the next) once the node is done with them.
  // A finished leaf with deferred updates keeps its rows and changes until
  // settle_predictions (the slots were reserved when its parent split).
  void recycle(GrowthNode& node) const noexcept {
    spares_.give(node.histograms);
    if (!defer_updates_ || node.changes_handed_on || node.pending_changes.empty()) return;
    PendingLeafUpdate leaf{std::move(node.slice.row_indices), std::move(node.pending_changes)};
    if (pending_leaves_.size() < pending_leaves_.capacity()) {
      pending_leaves_.push_back(std::move(leaf));
    } else {
      apply_pending_leaf_update(in_.candidate_predictions, leaf);  // not reached: the slots are reserved
    }
  }

  // Adds the deferred changes of the finished leaves to their predictions;
  // the growers call it once the tree is complete, after every node was
  // recycled.
  void settle_predictions() const {
    if (pending_leaves_.empty()) return;
    apply_pending_leaf_updates(in_.candidate_predictions, pending_leaves_);
    pending_leaves_.clear();
  }

  // Best split of a node over the features its mask allows; none when no
  // split is valid.
  std::optional<SplitCandidate> search(const GrowthNode& node) const {
    if (node.searched) return node.best_split;
    const std::optional<FactorSplitContext> factor = factor_context(node.slice);
    if (interaction_ && node.interaction_mask) {
      const HistogramBundle allowed = interaction_->filter_allowed(node.histograms, *node.interaction_mask);
      return dispatch(allowed, factor ? &*factor : nullptr);
    }
    return dispatch(node.histograms, factor ? &*factor : nullptr);
  }

  // Counts the work of a node of `rows` rows (its histograms' cells: a row
  // of a searched feature, a slot of a searched feature) and, once the tree
  // has done a few milliseconds of work, looks at the fit's interrupt: throws
  // Interrupted once the fit has stopped. The growers look before each
  // node's work; the backend's jobs under a looking tree look in every task.
  void look(std::size_t rows) {
    looks_.look(static_cast<std::uint64_t>(rows) * searched_features_ + searched_slots_);
  }
  void look(const GrowthNode& node) { look(node.slice.row_indices.size()); }

  // A candidate survives when its gain is finite and above min_split_gain.
  bool passes_gain_test(const SplitCandidate& split) const noexcept {
    return std::isfinite(split.gain) && split.gain > in_.controls.min_split_gain;
  }

  // Partitions the node's rows and runs the acceptance tests in order: rows
  // per side, leaf magnitude, monotone constraint. A refusal is returned as
  // its stop reason; broken backend invariants throw. With `children_wanted`
  // (the caller builds the children of an accepted split) a fused backend
  // finds the children's histograms and best splits in the same pass, before
  // the tests that need the side sums; a refused split drops them.
  std::variant<AcceptedSplit, IterationStopReason> accept(GrowthNode& node, const SplitCandidate& split,
                                                          bool children_wanted) const {
    AcceptedSplit accepted;
    if constexpr (FusedSplitSearch<Backend>) {
      ChildrenRequest request;
      if (children_wanted) make_request(node, split, request);
      SplitNodeResult found = backend_.split_node_and_search_children(in_.matrix, in_.gradients, node.slice, split,
                                                                       children_wanted ? &request.request : nullptr,
                                                                       looks_.interrupt());
      take_found(found, children_wanted ? &request : nullptr, accepted);
    } else {
      accepted.partition = backend_.apply_split_with_stats(in_.matrix, in_.gradients, node.slice, split);
    }
    return judge(node, split, std::move(accepted));
  }

  // Whether accept_batch may stand in for accept: a backend that batches,
  // two or more threads and no interaction constraints (each node would
  // need search settings of its own).
  bool batches_splits() const noexcept {
    if constexpr (BatchedSplitSearch<Backend>) {
      return !interaction_ && region_threads() >= 2;
    } else {
      return false;
    }
  }

  // accept(*nodes[k], *splits[k], children_wanted[k]) for the leading nodes,
  // with the same outcomes, the backend's work done in one batch: for every
  // node, or for those before the first whose accept would throw, and then
  // `error` holds what it would throw (that node and the later ones are as
  // they were). Needs batches_splits().
  std::vector<std::variant<AcceptedSplit, IterationStopReason>> accept_batch(
      std::span<GrowthNode* const> nodes, std::span<const SplitCandidate* const> splits,
      std::span<const std::uint8_t> children_wanted, std::exception_ptr& error) const {
    std::vector<std::variant<AcceptedSplit, IterationStopReason>> outcomes;
    if constexpr (BatchedSplitSearch<Backend>) {
      std::vector<ChildrenRequest> requests(nodes.size());
      std::vector<SplitBatchItem> items(nodes.size());
      for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (children_wanted[k]) make_request(*nodes[k], *splits[k], requests[k]);
        items[k].node = &nodes[k]->slice;
        items[k].split = splits[k];
        items[k].children = children_wanted[k] ? &requests[k].request : nullptr;
      }
      std::size_t done = 0;
      try {
        done = backend_.split_nodes_and_search_children(in_.matrix, in_.gradients, std::span<SplitBatchItem>(items),
                                                        error, looks_.interrupt());
      } catch (...) {
        for (std::size_t k = 0; k < nodes.size(); ++k) {
          if (items[k].result.children_searched) spares_.give(items[k].result.children.built);
          if (children_wanted[k]) spares_.give(requests[k].request.spare);
        }
        throw;
      }
      outcomes.reserve(done);
      for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (k >= done) {
          if (children_wanted[k]) spares_.give(requests[k].request.spare);
          continue;
        }
        AcceptedSplit accepted;
        take_found(items[k].result, children_wanted[k] ? &requests[k] : nullptr, accepted);
        outcomes.push_back(judge(*nodes[k], *splits[k], std::move(accepted)));
      }
    }
    return outcomes;
  }

  // Hands back the histograms an outcome holds when it will not be used.
  void discard(std::variant<AcceptedSplit, IterationStopReason>& outcome) const noexcept {
    if (auto* accepted = std::get_if<AcceptedSplit>(&outcome); accepted != nullptr && accepted->children) {
      spares_.give(accepted->children->built);
    }
  }

  // Linear leaves (numeric splits with linear leaves on), the prediction
  // update and the stump of an accepted split. Fills `children_leaves` when the
  // split got linear leaves.
  TrainedStump apply(GrowthNode& node, const SplitCandidate& split, AcceptedSplit& accepted,
                     std::optional<ChildLinearLeaves>& children_leaves) const {
    TrainedStump stump;
    stump.categorical_bitset = split.categorical_bitset;
    stump.node_id = split.node_id;
    stump.feature_index = split.feature_index;
    stump.gain = split.gain;
    stump.threshold_bin = split.threshold_bin;
    stump.default_left = split.default_left;
    stump.is_categorical = split.is_categorical;
    stump.left_stats = accepted.partition.left_stats;
    stump.right_stats = accepted.partition.right_stats;
    stump.weight = 1.0f;

    children_leaves.reset();
    if (linear_leaves_on_ && !split.is_categorical) {
      auto pair = backend_.compute_linear_leaf_pair_from_partitions(
          in_.matrix, in_.gradients, in_.raw_values, feature_count_, split.feature_index, split.threshold_bin,
          split.default_left, linear_features_, accepted.partition.left_rows, accepted.partition.right_rows,
          learning_rate_, in_.split_options.lambda_l2);
      if (pair) {
        scale_linear_leaf(pair->first, accepted.depth_factor);
        scale_linear_leaf(pair->second, accepted.depth_factor);
        children_leaves = ChildLinearLeaves{std::move(pair->first), std::move(pair->second)};
      }
    }

    if (children_leaves) {
      LeafValue left_value = LeafValue::linear(delta_leaf(children_leaves->left, node));
      LeafValue right_value = LeafValue::linear(delta_leaf(children_leaves->right, node));
      // A row whose raw values a side did not fit (a NaN in the same bin
      // drops the feature's moments there, huge values with them) can take
      // its prediction past f32; the split then keeps constant leaves, as
      // when it gets no linear ones.
      if (stage_linear_updates(accepted.partition, left_value, right_value)) {
        commit_staged_updates(accepted.partition);
        stump.left_value = std::move(left_value);
        stump.right_value = std::move(right_value);
      } else {
        children_leaves.reset();
      }
    }
    if (!children_leaves) {
      if (defer_updates_) {
        defer_updates(node, accepted);
      } else {
        apply_partition_leaf_updates(in_.candidate_predictions, accepted.partition, accepted.left_change,
                                     accepted.right_change);
      }
      stump.left_value = LeafValue::constant(accepted.left_change);
      stump.right_value = LeafValue::constant(accepted.right_change);
    }
    return stump;
  }

  // Whether accepting `split` builds its children's histograms (when they
  // are wanted): only when both sides hold the rows per leaf, which the
  // split's side counts tell before the partition.
  bool builds_children(const SplitCandidate& split) const noexcept {
    const std::size_t min_rows = std::max<std::size_t>(in_.controls.min_rows_per_leaf, 1);
    return split.left_stats.count >= min_rows && split.right_stats.count >= min_rows;
  }

  // Before the tree builds `building` node histograms beside the `held` ones
  // (the histograms kept for reuse counted too): checks the fit's histogram
  // memory with this tree's count (without a budget, nothing).
  void check_histograms(std::uint64_t held, std::uint64_t building) {
    histogram_share_.check(held, building, spares_.bytes());
  }

  // max_depth, capped at the depth node ids can address: nodes at depth
  // depth_limit() - 1 are the deepest that split.
  std::size_t depth_limit() const noexcept { return depth_limit_; }

  // Whether children of a node at `depth` are created at all.
  bool children_allowed(std::size_t depth) const noexcept { return depth + 1 < depth_limit_; }

  // The two children of an accepted split: ids, values, own linear leaves,
  // histograms (the smaller child, left on ties, built from its rows; the
  // other subtracted from the node's bundle) and interaction masks. Takes the
  // partition's row vectors and the node's histograms (the derived child's
  // are written over them). `left_is_smaller` reports which was built.
  std::pair<GrowthNode, GrowthNode> prepare_children(GrowthNode& node, const SplitCandidate& split,
                                                     AcceptedSplit& accepted,
                                                     std::optional<ChildLinearLeaves>& children_leaves,
                                                     bool& left_is_smaller) const {
    GrowthNode left;
    GrowthNode right;
    left.local_node_id = left_child_node_id(node.local_node_id);
    right.local_node_id = right_child_node_id(node.local_node_id);
    const std::uint32_t left_id = encode_tree_node_id(in_.tree_index, left.local_node_id);
    const std::uint32_t right_id = encode_tree_node_id(in_.tree_index, right.local_node_id);
    left.depth = right.depth = node.depth + 1;
    left.value = accepted.left_value;
    right.value = accepted.right_value;
    if (children_leaves) {
      left.value = children_leaves->left.intercept;
      right.value = children_leaves->right.intercept;
      left.linear_leaf = std::move(children_leaves->left);
      right.linear_leaf = std::move(children_leaves->right);
    }
    left_is_smaller = accepted.children ? accepted.left_built
                                        : accepted.partition.left_rows.size() <= accepted.partition.right_rows.size();
    left.slice = make_slice(left_id, std::move(accepted.partition.left_rows));
    right.slice = make_slice(right_id, std::move(accepted.partition.right_rows));
    left.pending_changes = std::move(accepted.left_changes);
    right.pending_changes = std::move(accepted.right_changes);
    GrowthNode& built = left_is_smaller ? left : right;
    GrowthNode& derived = left_is_smaller ? right : left;
    if (interaction_ && node.interaction_mask) {
      left.interaction_mask = right.interaction_mask = interaction_->child_mask(split.feature_index,
                                                                                *node.interaction_mask);
    }
    derived.histograms = std::move(node.histograms);
    if (accepted.children) {
      // Found with the partition: the node's bundle already holds the derived
      // child's histograms.
      built.histograms = std::move(accepted.children->built);
      built.searched = derived.searched = true;
      built.best_split = std::move(accepted.children->built_split);
      derived.best_split = std::move(accepted.children->derived_split);
      return {std::move(left), std::move(right)};
    }
    if constexpr (FusedNodeSearch<Backend>) {
      const std::optional<FactorSplitContext> built_factor = factor_context(built.slice);
      const std::optional<FactorSplitContext> derived_factor = factor_context(derived.slice);
      const NodeSearchSettings settings = search_settings(left.interaction_mask);
      NodeSearchResult result = backend_.build_and_search_nodes(
          in_.matrix, in_.gradients, in_.feature_tiles, settings,
          {&built.slice, built_factor ? &*built_factor : nullptr}, &derived.histograms,
          {&derived.slice, derived_factor ? &*derived_factor : nullptr}, take_spare(), nullptr, looks_.interrupt());
      built.histograms = std::move(result.built);
      built.searched = derived.searched = true;
      built.best_split = std::move(result.built_split);
      derived.best_split = std::move(result.derived_split);
    } else {
      built.histograms = backend_.build_histograms(in_.matrix, in_.gradients, built.slice, in_.feature_tiles);
      subtract_histogram_bundle_in_place(derived.histograms, built.histograms, derived.slice.node_id);
    }
    return {std::move(left), std::move(right)};
  }

 private:
  // What a fused backend needs to find a split's children with its partition.
  struct ChildrenRequest {
    SplitChildrenRequest request;
    std::optional<FactorSplitContext> factor;
    NodeSearchSettings settings;
  };

  void make_request(GrowthNode& node, const SplitCandidate& split, ChildrenRequest& out) const {
    std::optional<std::uint64_t> mask;
    if (interaction_ && node.interaction_mask) {
      mask = interaction_->child_mask(split.feature_index, *node.interaction_mask);
    }
    out.settings = search_settings(mask);
    out.factor = factor_context(node.slice);
    SplitChildrenRequest& request = out.request;
    request.tiles = in_.feature_tiles;
    request.settings = &out.settings;
    request.parent_histograms = &node.histograms;
    request.spare = take_spare();
    request.left_id = encode_tree_node_id(in_.tree_index, left_child_node_id(node.local_node_id));
    request.right_id = encode_tree_node_id(in_.tree_index, right_child_node_id(node.local_node_id));
    request.factor = out.factor ? &*out.factor : nullptr;
    request.min_rows = in_.controls.min_rows_per_leaf;
  }

  // Moves what the backend found into `accepted`; an unused spare goes back.
  void take_found(SplitNodeResult& found, ChildrenRequest* request, AcceptedSplit& accepted) const {
    if (request != nullptr && !found.children_searched) spares_.give(request->request.spare);
    accepted.partition = std::move(found.partition);
    if (found.children_searched) {
      accepted.children = std::move(found.children);
      accepted.left_built = found.left_built;
    }
  }

  // The acceptance tests of a partitioned split, in order: rows per side,
  // leaf magnitude, monotone constraint.
  std::variant<AcceptedSplit, IterationStopReason> judge(const GrowthNode& node, const SplitCandidate& split,
                                                         AcceptedSplit accepted) const {
    const std::size_t min_rows = in_.controls.min_rows_per_leaf;
    auto refuse = [&](IterationStopReason reason) {
      if (accepted.children) spares_.give(accepted.children->built);
      return reason;
    };
    const PartitionResult& p = accepted.partition;
    const std::size_t left_rows = p.left_rows.size();
    const std::size_t right_rows = p.right_rows.size();
    if (left_rows + right_rows != node.slice.row_indices.size()) {
      throw EngineError::contract_violation("split partition does not cover all node rows");
    }
    if (left_rows == 0 || right_rows == 0 || left_rows < min_rows || right_rows < min_rows) {
      return refuse(IterationStopReason::LeafRowsBelowThreshold);
    }
    if (p.left_stats.sum_hessian <= 0.0f || p.right_stats.sum_hessian <= 0.0f) {
      throw EngineError::contract_violation("backend produced non-positive hessian sums");
    }
    accepted.depth_factor = depth_factor(node.depth);
    accepted.left_value = child_value(p.left_stats, accepted.depth_factor);
    accepted.right_value = child_value(p.right_stats, accepted.depth_factor);
    accepted.left_change = accepted.left_value - node.value;
    accepted.right_change = accepted.right_value - node.value;
    const float min_magnitude = in_.controls.min_abs_leaf_value;
    if (min_magnitude > std::fabs(accepted.left_change) && min_magnitude > std::fabs(accepted.right_change)) {
      return refuse(IterationStopReason::LeafMagnitudeBelowThreshold);
    }
    if (split.feature_index < in_.params.monotone_constraints.size()) {
      const std::int8_t direction = in_.params.monotone_constraints[split.feature_index];
      if ((direction == -1 && accepted.right_value > accepted.left_value) ||
          (direction == 1 && accepted.left_value > accepted.right_value)) {
        return refuse(IterationStopReason::MonotoneConstraintViolation);
      }
    }
    return accepted;
  }

  // Passes the node's pending changes plus each side's own change on to the
  // sides: to the children when they will exist, else straight to the
  // finished leaves. Reserves the slots its two sides may take as finished
  // leaves, so that recycle never allocates.
  void defer_updates(GrowthNode& node, AcceptedSplit& accepted) const {
    ++deferred_splits_;
    if (pending_leaves_.capacity() < 2 * deferred_splits_) {
      pending_leaves_.reserve(std::max(2 * pending_leaves_.capacity(), 2 * deferred_splits_));
    }
    accepted.left_changes = node.pending_changes;
    accepted.left_changes.push_back(accepted.left_change);
    accepted.right_changes = std::move(node.pending_changes);
    accepted.right_changes.push_back(accepted.right_change);
    node.changes_handed_on = true;
    if (!children_allowed(node.depth)) {
      pending_leaves_.push_back({std::move(accepted.partition.left_rows), std::move(accepted.left_changes)});
      pending_leaves_.push_back({std::move(accepted.partition.right_rows), std::move(accepted.right_changes)});
    }
  }

  static NodeSlice make_slice(std::uint32_t node_id, RowIndices rows) {
    try {
      return NodeSlice::create(node_id, std::move(rows));
    } catch (const CoreError& error) {
      throw EngineError(error);
    }
  }

  std::optional<FactorSplitContext> factor_context(const NodeSlice& slice) const {
    if (!factor_context_on_) return std::nullopt;
    return FactorSplitContext{&in_.matrix, in_.factor_exposures, slice.row_indices,
                              in_.params.neutralization_config->split_penalty};
  }

  // The search settings of a node with interaction mask `mask`: which
  // histogram positions (tile by tile, as the bundles are laid out) it may
  // split on.
  NodeSearchSettings search_settings(std::optional<std::uint64_t> mask) const {
    NodeSearchSettings settings;
    settings.options = &in_.split_options;
    settings.feature_weights = in_.feature_weights;
    settings.categorical_features = in_.categorical_features;
    settings.morph = morph_context_ ? &*morph_context_ : nullptr;
    searchable_.clear();
    if (interaction_ && mask) {
      for (const FeatureTile& tile : in_.feature_tiles) {
        for (std::uint32_t f = tile.start_feature; f < tile.end_feature; ++f) {
          searchable_.push_back(interaction_->feature_allowed(f, *mask) ? 1 : 0);
        }
      }
      settings.searchable = searchable_;
    }
    return settings;
  }

  HistogramBundle take_spare() const noexcept { return spares_.take(); }

  std::optional<SplitCandidate> dispatch(const HistogramBundle& bundle, const FactorSplitContext* factor) const {
    return find_best_split_dispatch(backend_, bundle, in_.split_options, in_.feature_weights,
                                    in_.categorical_features, morph_context_ ? &*morph_context_ : nullptr, factor);
  }

  // k = depth_penalty_base^((d + 1) / 3) * (1 - morph_rate * progress) with a
  // morph state, else 1.
  float depth_factor(std::size_t depth) const noexcept {
    if (in_.morph == nullptr) return 1.0f;
    const MorphConfig& config = in_.morph->morph_state->config;
    const float decay = 1.0f - config.morph_rate * progress_;
    return std::pow(config.depth_penalty_base, static_cast<float>(depth + 1) / 3.0f) * decay;
  }

  float clamp_leaf(float value) const noexcept {
    const float bound = in_.controls.max_abs_leaf_value;
    if (value > bound) return bound;
    if (value < -bound) return -bound;
    return value;  // NaN stays NaN
  }

  // (G' * -lr) / leaf_denominator(H, lambda_l2), times k, clamped.
  float child_value(const HistogramBin& side, float k) const noexcept {
    const SplitSearchOptions& o = in_.split_options;
    const float effective = leaf_effective_gradient(side.count, o.uncertainty_coefficient, side.sum_gradient,
                                                    side.sum_gradient_sq, o.lambda_l1);
    const float raw = (effective * -learning_rate_) / leaf_denominator(side.sum_hessian, o.lambda_l2);
    return clamp_leaf(raw * k);
  }

  void scale_linear_leaf(LinearLeaf& leaf, float k) const noexcept {
    for (float& c : leaf.coefficients) c *= k;
    leaf.intercept = clamp_leaf(leaf.intercept * k);
  }

  // The stump's side leaf: the child's leaf minus the node's value, and minus
  // the node's own coefficients position by position.
  static LinearLeaf delta_leaf(const LinearLeaf& child, const GrowthNode& node) {
    LinearLeaf delta = child;
    delta.intercept = child.intercept - node.value;
    if (node.linear_leaf) {
      const std::vector<float>& parent = node.linear_leaf->coefficients;
      const std::size_t shared = std::min(delta.coefficients.size(), parent.size());
      for (std::size_t j = 0; j < shared; ++j) delta.coefficients[j] -= parent[j];
    }
    return delta;
  }

  // The left rows' and then the right rows' predictions plus their side's
  // value, into staged_predictions_; whether all of them are finite.
  bool stage_linear_updates(const PartitionResult& partition, const LeafValue& left, const LeafValue& right) const {
    const std::span<const float> candidate = in_.candidate_predictions;
    const RawFeatureView raw{in_.raw_values, feature_count_};
    staged_predictions_.resize(partition.left_rows.size() + partition.right_rows.size());
    float* staged = staged_predictions_.data();
    bool finite = true;
    const std::pair<const RowIndices*, const LeafValue*> sides[] = {{&partition.left_rows, &left},
                                                                    {&partition.right_rows, &right}};
    for (const auto& [rows, leaf] : sides) {
      for (const std::uint32_t r : *rows) {
        const float updated = r < candidate.size() ? candidate[r] + leaf_value_for_row(*leaf, raw, r) : 0.0f;
        finite &= std::isfinite(updated);
        *staged++ = updated;
      }
    }
    return finite;
  }

  void commit_staged_updates(const PartitionResult& partition) const {
    const std::span<float> candidate = in_.candidate_predictions;
    const float* staged = staged_predictions_.data();
    for (const RowIndices* rows : {&partition.left_rows, &partition.right_rows}) {
      for (const std::uint32_t r : *rows) {
        if (r < candidate.size()) candidate[r] = *staged;
        ++staged;
      }
    }
  }

  const Backend& backend_;
  const TreeGrowthInputs& in_;
  std::size_t depth_limit_;
  std::size_t feature_count_;
  std::size_t searched_features_;  // the tiles' features
  std::size_t searched_slots_;     // their histogram slots
  WorkLooks looks_{in_.interrupt};
  float learning_rate_;
  float progress_ = 0.0f;
  std::optional<MorphContext> morph_context_;
  bool linear_leaves_on_ = false;
  std::vector<std::uint32_t> linear_features_;
  bool factor_context_on_ = false;
  std::optional<InteractionConstraintIndex> interaction_;
  HistogramSpares& spares_ = HistogramSpares::for_this_thread();  // histograms of finished nodes
  TreeHistogramShare histogram_share_{in_.histogram_budget};      // this tree's count in the fit's budget
  mutable std::vector<std::uint8_t> searchable_;    // search_settings' mask storage
  bool defer_updates_ = false;
  mutable std::size_t deferred_splits_ = 0;
  mutable std::vector<PendingLeafUpdate> pending_leaves_;  // finished leaves awaiting settle_predictions
  mutable std::vector<float> staged_predictions_;          // a linear split's updated predictions, before they count
};

// Hands a node's histograms back to the tree's steps when it goes out of
// scope (whatever path the grower's loop body leaves by).
template <BackendOps Backend>
struct NodeRecycler {
  const TreeGrowthSteps<Backend>& steps;
  GrowthNode& node;
  ~NodeRecycler() { steps.recycle(node); }
};

}  // namespace quorlane
