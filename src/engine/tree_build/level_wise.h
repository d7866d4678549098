// Level-wise (depth-by-depth) tree growth, the default grower: every node of
// one level is searched and split, in order, before any node of the next.
// The leaf budget goes to the nodes met first, not to the largest gains.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/tree_build/node_steps.h"

namespace quorlane {

// Grows one tree level by level. Nodes at depth max_depth - 1 (at most
// kMaxTreeDepth - 1) are the deepest that split, so DepthBudgetReached is
// never reported. A split that would give the tree more than max_leaves
// leaves is refused with MaxLeavesReached after the other acceptance tests;
// later nodes are still visited. Stumps come level by level, left child
// before right. Throws the errors of the node steps.
template <BackendOps Backend>
GrownTree grow_tree_level_wise(const Backend& backend, const TreeGrowthInputs& in,
                               std::span<const std::uint32_t> root_rows) {
  TreeGrowthSteps<Backend> steps(backend, in);
  GrowthNode root = steps.make_root(root_rows);
  if (steps.depth_limit() == 0) return {{}, IterationStopReason::NoSplitCandidate};

  GrownTree tree;
  IterationStopReason latest = IterationStopReason::NoSplitCandidate;
  const std::optional<std::size_t> max_leaves = in.controls.max_leaves;
  std::vector<GrowthNode> frontier;
  frontier.push_back(std::move(root));
  std::vector<GrowthNode> next;
  std::vector<std::optional<SplitCandidate>> splits;
  std::vector<GrowthNode*> tried;
  std::vector<const SplitCandidate*> tried_splits;
  std::vector<std::uint8_t> wanted;  // children wanted, per tried node
  for (std::size_t level = 1;; ++level) {
    const bool children_wanted = level < steps.depth_limit();
    // The nodes whose split gets partitioned: found and past the gain test.
    splits.assign(frontier.size(), std::nullopt);
    tried.clear();
    tried_splits.clear();
    for (std::size_t k = 0; k < frontier.size(); ++k) {
      steps.look(frontier[k]);
      splits[k] = steps.search(frontier[k]);
      if (splits[k] && steps.passes_gain_test(*splits[k])) {
        tried.push_back(&frontier[k]);
        tried_splits.push_back(&*splits[k]);
      }
    }
    // When no split of this level can run over the leaf budget, every tried
    // node is partitioned (with its children) in one batch; the outcomes are
    // then taken in node order, as they would have been found one by one.
    std::vector<std::variant<AcceptedSplit, IterationStopReason>> batched;
    const bool within_budget = !max_leaves || tree.stumps.size() + tried.size() + 1 <= *max_leaves;
    if (tried.size() >= 2 && within_budget && steps.batches_splits()) {
      // The level's nodes and a built child of every tried one whose sides
      // both reach the rows per leaf, at once: the other child's histograms
      // are written over its parent's.
      if (children_wanted) {
        const auto built = std::count_if(tried_splits.begin(), tried_splits.end(),
                                         [&](const SplitCandidate* split) { return steps.builds_children(*split); });
        steps.check_histograms(frontier.size(), static_cast<std::size_t>(built));
      }
      wanted.assign(tried.size(), children_wanted);
      std::exception_ptr error;
      batched = steps.accept_batch(tried, tried_splits, wanted, error);
      if (error) std::rethrow_exception(error);
    }
    std::size_t next_batched = 0;
    for (std::size_t k = 0; k < frontier.size(); ++k) {
      // The node's rows and histograms are released when this iteration ends.
      GrowthNode node = std::move(frontier[k]);
      const NodeRecycler<Backend> done_with_node{steps, node};
      const std::optional<SplitCandidate>& split = splits[k];
      if (!split) continue;
      if (!steps.passes_gain_test(*split)) {
        latest = IterationStopReason::GainBelowThreshold;
        continue;
      }
      steps.look(node);
      const bool over_budget = max_leaves && tree.stumps.size() + 2 > *max_leaves;
      const bool children_searched = children_wanted && !over_budget;
      // This node and the level's later ones, the children so far and this
      // node's built child (the other one takes over this node's histograms).
      if (batched.empty() && children_searched && steps.builds_children(*split)) {
        steps.check_histograms(frontier.size() - k + next.size(), 1);
      }
      auto outcome = batched.empty() ? steps.accept(node, *split, children_searched)
                                     : std::move(batched[next_batched++]);
      if (const auto* refusal = std::get_if<IterationStopReason>(&outcome)) {
        latest = *refusal;
        continue;
      }
      if (over_budget) {
        latest = IterationStopReason::MaxLeavesReached;
        continue;
      }
      AcceptedSplit& accepted = std::get<AcceptedSplit>(outcome);
      std::optional<ChildLinearLeaves> child_leaves;
      TrainedStump stump = steps.apply(node, *split, accepted, child_leaves);
      if (children_wanted) {
        bool left_is_smaller = true;
        auto children = steps.prepare_children(node, *split, accepted, child_leaves, left_is_smaller);
        next.push_back(std::move(children.first));
        next.push_back(std::move(children.second));
      }
      tree.stumps.push_back(std::move(stump));
    }
    frontier.clear();
    std::swap(frontier, next);
    if (frontier.empty() || level >= steps.depth_limit()) break;
  }
  for (GrowthNode& node : frontier) steps.recycle(node);
  steps.settle_predictions();
  tree.stop_reason = tree.stumps.empty() ? latest : IterationStopReason::CompletedRequestedRounds;
  return tree;
}

// The grower with its inputs in their usual order: a reference to the
// function, so callers call it or take its address like a function template.
template <BackendOps Backend>
inline constexpr auto& build_tree_level_wise = build_tree_with<Backend, &grow_tree_level_wise<Backend>>;

}  // namespace quorlane
