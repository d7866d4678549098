// The histograms of a node's children and the best split of each, in one
// parallel region per split: the smaller child's histograms are built from its
// rows, the sibling's are derived by subtraction over the parent's, and both
// are searched feature by feature while the histograms are still in cache.
// The same work done step by step (build_histograms, the in-place
// subtraction, then the split search of each child) gives bit for bit the same
// histograms and candidates: every bin sums its rows in node row order, every
// feature is scanned by the same scan, and the per-feature winners are combined
// in bundle order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "backend_cpu/factor_penalty.h"
#include "backend_cpu/histogram.h"
#include "backend_cpu/split_options.h"
#include "backend_cpu/split_search.h"
#include "core/binned_matrix.h"
#include "core/gradient.h"
#include "core/histogram.h"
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
// fits) and searches them. With `derived_histograms`, which must hold the
// parent's bundle, that bundle is turned into the sibling's in place (its node
// id becomes `derived.slice->node_id`) and searched too. Throws the errors of
// build_histograms, then the factor contexts' contract violations, before any
// work; bundles whose shapes do not match are left to the step-by-step
// functions, which report them.
NodeSearchResult build_and_search_nodes(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                        std::span<const FeatureTile> tiles, const NodeSearchSettings& settings,
                                        const NodeSearchTarget& built, HistogramBundle* derived_histograms,
                                        const NodeSearchTarget& derived, HistogramBundle spare = {});

}  // namespace quorlane
