// The histograms of a node's children and the best split of each, in one job
// of the worker pool for a split or for a batch of splits: the smaller child's
// histograms are built from its rows, the sibling's are derived by subtraction
// over the parent's, and both are searched feature by feature while the
// histograms are still in cache.
// The same work done step by step (build_histograms, the in-place
// subtraction, then the split search of each child) gives bit for bit the same
// histograms and candidates: every bin sums its rows in node row order, every
// feature is scanned by the same scan, and the per-feature winners are combined
// in bundle order.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>

#include "backend_cpu/factor_penalty.h"
#include "backend_cpu/histogram.h"
#include "backend_cpu/partition.h"
#include "backend_cpu/split_search.h"
#include "backend_cpu/split_search_options.h"
#include "core/binned_matrix.h"
#include "core/gradient.h"
#include "core/histogram.h"
#include "core/loop_interrupt.h"
#include "model/morph_context.h"
#include "model/tree.h"

namespace quorlane {

// How the nodes of one tree are searched.
struct NodeSearchSettings {
  const SplitSearchOptions* options = nullptr;
  std::span<const float> feature_weights;
  CategoricalFeatureSpan categorical_features;
  const MorphContext* morph = nullptr;  // the morph search when given
  // Per histogram position, whether the feature may split the node (the
  // node's interaction constraints); empty when every feature may.
  std::span<const std::uint8_t> searchable;
};

// One node to histogram and search. `factor` (may be null) is validated before
// any work, as the search does.
struct NodeSearchTarget {
  const NodeSlice* slice = nullptr;
  const FactorSplitContext* factor = nullptr;
};

struct NodeSearchResult {
  HistogramBundle built;                     // histograms of the built node
  std::optional<SplitCandidate> built_split;
  std::optional<SplitCandidate> derived_split;  // none without a derived node
};

// Builds `built`'s histograms from its rows (reusing `spare`'s storage when it
// fits) and searches them. `beside` (may be null) runs once, on some thread of
// the build's job, beside the histogram units: work with no part in them. With `derived_histograms`, which must hold the
// parent's bundle, that bundle is turned into the sibling's in place (its node
// id becomes `derived.slice->node_id`) and searched too. Throws the errors of
// build_histograms, then the factor contexts' contract violations, before any
// work; bundles whose shapes do not match are left to the step-by-step
// functions, which report them.
//
// With an `interrupt` (may be null), every task of the job (a gather chunk,
// a unit of histograms) looks at it first, and once it has stopped the call
// throws Interrupted; the histograms are then unspecified (the parent's
// bundle too).
NodeSearchResult build_and_search_nodes(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                        std::span<const FeatureTile> tiles, const NodeSearchSettings& settings,
                                        const NodeSearchTarget& built, HistogramBundle* derived_histograms,
                                        const NodeSearchTarget& derived, HistogramBundle spare = {},
                                        const std::function<void()>* beside = nullptr,
                                        LoopInterrupt* interrupt = nullptr);

// What split_node_and_search_children needs to build and search the two
// children of a split.
struct SplitChildrenRequest {
  std::span<const FeatureTile> tiles;
  const NodeSearchSettings* settings = nullptr;  // the children's (their interaction mask)
  HistogramBundle* parent_histograms = nullptr;  // the split node's bundle, turned into the derived child's
  HistogramBundle spare;                         // storage for the built child's bundle
  std::uint32_t left_id = 0;
  std::uint32_t right_id = 0;
  // The split node's split-penalty context, or null: each child searches with
  // it over its own rows.
  const FactorSplitContext* factor = nullptr;
  // The children are built only when both sides have at least this many rows
  // (and at least one).
  std::size_t min_rows = 1;
};

struct SplitNodeResult {
  PartitionResult partition;
  bool children_searched = false;
  bool left_built = true;     // the child built from its rows: the smaller one, left on ties
  NodeSearchResult children;  // the built child's bundle and both best splits
};

// The partition of `node` by `split` (exactly apply_split_with_stats') and,
// with a request, the children's histograms and best splits exactly as
// build_and_search_nodes gives them with the smaller child built from its rows
// and the other derived from the parent's bundle. When the partition is
// routed in pieces on two or more threads, the built child's gradients come
// from the routing's gathered terms, and the partition's list copies and side
// sums run in the children's job, beside the histogram units. Throws the
// errors of apply_split_with_stats, then those of build_and_search_nodes (the
// children's split-penalty contexts are those of the split node over fewer
// rows and need no check of their own). An `interrupt` is looked at as by
// split_nodes_and_search_children.
SplitNodeResult split_node_and_search_children(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                               const NodeSlice& node, const SplitCandidate& split,
                                               SplitChildrenRequest* children, LoopInterrupt* interrupt = nullptr);

// One split of a batch: the node, its split and, when its children are
// wanted, their request (which the batch uses as
// split_node_and_search_children does). The batch fills `result`.
struct SplitBatchItem {
  const NodeSlice* node = nullptr;
  const SplitCandidate* split = nullptr;
  SplitChildrenRequest* children = nullptr;
  SplitNodeResult result;
};

// split_node_and_search_children for every item, with the same results, in
// two jobs for the whole batch instead of two per node: every node's routing
// pieces in the first; every node's list copies and gradient gathers in the
// second, each node's side sums and histogram units following as soon as
// that node's copies and gathers are done. Tasks go out costliest first. The many small jobs
// of a tree level, each with fewer tasks than threads, become two with tasks
// to spare. The items' nodes and requests must be distinct.
//
// Returns how many leading items are done: all of them, or the items before
// the first one whose own call would throw, and then `first_error` holds that
// error. The items from there on have unspecified results, but their parent
// histograms are untouched, so their own calls can still be made. An error
// that is no item's own (an allocation failing in a histogram unit) is thrown.
//
// With an `interrupt` (may be null), every task of both jobs looks at it, as
// in build_and_search_nodes, and once it has stopped the call throws
// Interrupted; every item's result and parent histograms are then
// unspecified.
std::size_t split_nodes_and_search_children(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                            std::span<SplitBatchItem> items, std::exception_ptr& first_error,
                                            LoopInterrupt* interrupt = nullptr);

}  // namespace quorlane
