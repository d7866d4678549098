// Leaf-wise (best-first) tree growth: the splittable leaves wait in a max-heap
// keyed by the gain of their best split, and the leaf with the largest gain
// is split next, until no leaf is left or the leaf budget is used up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/tree_build/best_first_heap.h"
#include "engine/tree_build/node_steps.h"

namespace quorlane {

// A leaf whose best split is known; the split's gain is its heap key.
struct PendingSplit {
  GrowthNode node;  // rows, full histograms, own linear leaf, depth, local id, value, mask
  SplitCandidate split;
  // What accepting the split gives, when it was worked out ahead of time
  // (the node's histograms then already are its derived child's).
  std::optional<std::variant<AcceptedSplit, IterationStopReason>> outcome;
};

// The gain of a pending split's best split, its heap key.
struct PendingSplitGain {
  float operator()(const PendingSplit& entry) const noexcept { return entry.split.gain; }
};

using PendingSplitHeap = BestFirstHeap<PendingSplit, PendingSplitGain>;

// Whether a split worked out ahead holds the histograms of its built child,
// beside its node's (which already are its other child's).
inline bool holds_built_child(const std::variant<AcceptedSplit, IterationStopReason>& outcome) noexcept {
  const auto* accepted = std::get_if<AcceptedSplit>(&outcome);
  return accepted != nullptr && accepted->children.has_value();
}

// The outcome of accepting `entry`'s split. With a pool and leaf budget to
// spare, the splits most likely to come next (the heap's top and its two
// children) are partitioned and their children searched in
// the same batch, and their outcomes kept with them: each depends only on its
// own node, so it is the same whenever it is worked out, and the heap order
// decides, as before, when it is taken. A lookahead split whose own work
// would fail is left for later, to fail when its turn comes. Adds the
// lookahead splits that hold a built child to `held_children`.
template <BackendOps Backend>
std::variant<AcceptedSplit, IterationStopReason> accept_looking_ahead(const TreeGrowthSteps<Backend>& steps,
                                                                      PendingSplitHeap& heap, PendingSplit& entry,
                                                                      std::size_t lookahead,
                                                                      std::size_t& held_children) {
  const bool wanted = steps.children_allowed(entry.node.depth);
  if (lookahead == 0 || !steps.batches_splits()) return steps.accept(entry.node, entry.split, wanted);
  std::vector<PendingSplit*> batch{&entry};
  auto consider = [&](PendingSplit* next) {
    if (batch.size() > lookahead || next == nullptr || next->outcome) return;
    if (next->node.depth >= steps.depth_limit()) return;  // refused without a partition
    batch.push_back(next);
  };
  // The heap's top, then its two children, the larger first.
  consider(heap.at(0));
  PendingSplit* larger = heap.at(1);
  PendingSplit* smaller = heap.at(2);
  if (smaller != nullptr && smaller->split.gain > larger->split.gain) std::swap(larger, smaller);
  consider(larger);
  consider(smaller);
  if (batch.size() == 1) return steps.accept(entry.node, entry.split, wanted);
  std::vector<GrowthNode*> nodes;
  std::vector<const SplitCandidate*> splits;
  std::vector<std::uint8_t> children;
  for (PendingSplit* pending : batch) {
    nodes.push_back(&pending->node);
    splits.push_back(&pending->split);
    children.push_back(steps.children_allowed(pending->node.depth) ? 1 : 0);
  }
  std::exception_ptr error;
  auto outcomes = steps.accept_batch(nodes, splits, children, error);
  if (outcomes.empty()) std::rethrow_exception(error);
  for (std::size_t k = 1; k < outcomes.size(); ++k) {
    if (holds_built_child(outcomes[k])) ++held_children;
    batch[k]->outcome = std::move(outcomes[k]);
  }
  return std::move(outcomes[0]);
}

// Splits looked ahead per accepted split, at most.
inline constexpr std::size_t kLeafLookahead = 3;

// Grows one tree best-first. Children are searched as soon as they exist, so
// the heap only holds leaves with a known best split. The tree never has more
// than max_leaves leaves; max_leaves below 2 gives an empty tree with
// MaxLeavesReached. Throws the errors of the node steps.
template <BackendOps Backend>
GrownTree grow_tree_leaf_wise(const Backend& backend, const TreeGrowthInputs& in,
                              std::span<const std::uint32_t> root_rows) {
  TreeGrowthSteps<Backend> steps(backend, in);
  GrowthNode root = steps.make_root(root_rows);
  std::optional<SplitCandidate> root_split = steps.search(root);
  if (!root_split) return {{}, IterationStopReason::NoSplitCandidate};
  if (!steps.passes_gain_test(*root_split)) return {{}, IterationStopReason::GainBelowThreshold};
  const std::optional<std::size_t> max_leaves = in.controls.max_leaves;
  if (max_leaves && *max_leaves < 2) return {{}, IterationStopReason::MaxLeavesReached};

  PendingSplitHeap heap;
  heap.push(PendingSplit{std::move(root), std::move(*root_split), std::nullopt});
  std::size_t leaf_count = 2;  // leaves after the next accepted split
  std::size_t held_children = 0;  // pending splits worked out ahead that hold a built child
  GrownTree tree;
  IterationStopReason latest = IterationStopReason::NoSplitCandidate;
  while (std::optional<PendingSplit> entry = heap.pop()) {
    const NodeRecycler<Backend> done_with_node{steps, entry->node};
    if (entry->outcome && holds_built_child(*entry->outcome)) --held_children;
    const std::size_t depth = entry->node.depth;
    if (depth >= steps.depth_limit()) {
      latest = IterationStopReason::DepthBudgetReached;
      continue;
    }
    steps.look(entry->node);
    if (!entry->outcome) {
      // Splits the leaf budget still allows after this one.
      const std::size_t budget = max_leaves ? *max_leaves - std::min(*max_leaves, leaf_count) : kLeafLookahead;
      const std::size_t lookahead = std::min(budget, kLeafLookahead);
      // The pending leaves (those worked out ahead with their built child),
      // this one, and a built child of it and of each split looked ahead.
      const std::size_t ahead = steps.batches_splits() ? lookahead : 0;
      const std::size_t own = steps.children_allowed(depth) && steps.builds_children(entry->split) ? 1 : 0;
      steps.check_histograms(heap.size() + held_children + 1, own + ahead);
      entry->outcome = accept_looking_ahead(steps, heap, *entry, lookahead, held_children);
    }
    auto& outcome = *entry->outcome;
    if (const auto* refusal = std::get_if<IterationStopReason>(&outcome)) {
      latest = *refusal;
      continue;
    }
    AcceptedSplit& accepted = std::get<AcceptedSplit>(outcome);
    std::optional<ChildLinearLeaves> child_leaves;
    tree.stumps.push_back(steps.apply(entry->node, entry->split, accepted, child_leaves));
    if (steps.children_allowed(depth)) {
      bool left_is_smaller = true;
      auto children = steps.prepare_children(entry->node, entry->split, accepted, child_leaves, left_is_smaller);
      GrowthNode* order[2] = {&children.first, &children.second};
      if (!left_is_smaller) std::swap(order[0], order[1]);
      for (GrowthNode* child : order) {
        std::optional<SplitCandidate> split = steps.search(*child);
        if (split && steps.passes_gain_test(*split)) {
          heap.push(PendingSplit{std::move(*child), std::move(*split), std::nullopt});
        } else {
          steps.recycle(*child);
        }
      }
    }
    ++leaf_count;
    if (max_leaves && *max_leaves < leaf_count) break;
  }
  heap.for_each([&](PendingSplit& entry) {
    if (entry.outcome) steps.discard(*entry.outcome);
    steps.recycle(entry.node);
  });
  steps.settle_predictions();
  tree.stop_reason = tree.stumps.empty() ? latest : IterationStopReason::CompletedRequestedRounds;
  return tree;
}

// The grower with its inputs in their usual order: a reference to the
// function, so callers call it or take its address like a function template.
template <BackendOps Backend>
inline constexpr auto& build_tree_leaf_wise = build_tree_with<Backend, &grow_tree_leaf_wise<Backend>>;

}  // namespace quorlane
