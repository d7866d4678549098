// The tree-building backend: the interface tree growth is generic over
// (BackendOps, checked at compile time) and its CPU implementation.
//
// CpuBackend has no state: every buffer an operation uses is created by that
// call (or is per-thread scratch) and nothing is kept between calls. The
// operations use the worker pool internally: histograms over feature blocks
// from 131072 row-feature cells, partitions from 2048 rows, split search
// over more than 15 feature histograms; results never depend on the pool
// size.
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "backend_cpu/factor_penalty.h"
#include "backend_cpu/histogram.h"
#include "backend_cpu/linear_leaf.h"
#include "backend_cpu/node_search.h"
#include "backend_cpu/partition.h"
#include "backend_cpu/split_search.h"
#include "backend_cpu/split_search_options.h"
#include "model/morph_context.h"
#include "model/tree.h"

namespace quorlane {

// Lists what generic tree growth requires of a backend: histogram building, partitioning with
// stats, split search with plain and morph gain under an optional factor context, and the paired
// linear-leaf solve. Each call must return exactly the named type, because of std::same_as, so a
// backend returning a merely convertible type fails the concept. The node-search methods of
// CpuBackend are not part of it.
template <class B>
concept BackendOps = requires(const B& backend, const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                              const NodeSlice& node, std::span<const FeatureTile> tiles,
                              const SplitCandidate& split, const HistogramBundle& bundle,
                              const SplitSearchOptions& options, std::span<const float> feature_weights,
                              CategoricalFeatureSpan categorical_features, const MorphContext& morph,
                              const FactorSplitContext* factor, std::span<const float> raw_values,
                              std::span<const std::uint32_t> rows) {
  { backend.build_histograms(matrix, gradients, node, tiles) } -> std::same_as<HistogramBundle>;
  { backend.apply_split_with_stats(matrix, gradients, node, split) } -> std::same_as<PartitionResult>;
  {
    // `factor` is a const FactorSplitContext pointer here, so a backend must accept a null factor
    // context.
    backend.best_split_with_factor_context(bundle, options, feature_weights, categorical_features, factor)
  } -> std::same_as<std::optional<SplitCandidate>>;
  {
    backend.best_split_morph_with_factor_context(bundle, options, feature_weights, categorical_features, morph,
                                                 factor)
  } -> std::same_as<std::optional<SplitCandidate>>;
  {
    // These arguments only check the call's shape: zero counts, bin and rates, the same `rows`
    // span passed as linear features and both partitions. Nothing is evaluated.
    backend.compute_linear_leaf_pair_from_partitions(matrix, gradients, raw_values, std::size_t{0}, std::uint32_t{0},
                                                     std::uint16_t{0}, false, rows, rows, rows, 0.0f, 0.0f)
  } -> std::same_as<std::optional<std::pair<LinearLeaf, LinearLeaf>>>;
};

// Each member forwards to the free function of the same or related name. Calls are qualified with
// quorlane:: because, inside a member, an unqualified name would find the member itself and
// recurse.
struct CpuBackend {
  // See build_histograms in backend_cpu/histogram.h.
  HistogramBundle build_histograms(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                   const NodeSlice& node, std::span<const FeatureTile> tiles) const {
    return quorlane::build_histograms(matrix, gradients, node, tiles);
  }

  // See build_and_search_nodes in backend_cpu/node_search.h.
  NodeSearchResult build_and_search_nodes(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                          std::span<const FeatureTile> tiles, const NodeSearchSettings& settings,
                                          const NodeSearchTarget& built, HistogramBundle* derived_histograms,
                                          const NodeSearchTarget& derived, HistogramBundle spare,
                                          const std::function<void()>* beside = nullptr,
                                          LoopInterrupt* interrupt = nullptr) const {
    // `spare` is taken by value and moved on. `beside` and `interrupt` default to null and are
    // passed through unchanged.
    return quorlane::build_and_search_nodes(matrix, gradients, tiles, settings, built, derived_histograms, derived,
                                            std::move(spare), beside, interrupt);
  }

  // See split_node_and_search_children in backend_cpu/node_search.h.
  SplitNodeResult split_node_and_search_children(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                                 const NodeSlice& node, const SplitCandidate& split,
                                                 SplitChildrenRequest* children,
                                                 LoopInterrupt* interrupt = nullptr) const {
    // The children request and the interrupt are forwarded as given. This wrapper adds no checks
    // of its own.
    return quorlane::split_node_and_search_children(matrix, gradients, node, split, children, interrupt);
  }

  // See split_nodes_and_search_children in backend_cpu/node_search.h.
  std::size_t split_nodes_and_search_children(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                              std::span<SplitBatchItem> items, std::exception_ptr& first_error,
                                              LoopInterrupt* interrupt = nullptr) const {
    // `first_error` is an out-parameter filled by the free function. The returned count comes back
    // unchanged.
    return quorlane::split_nodes_and_search_children(matrix, gradients, items, first_error, interrupt);
  }

  // See apply_split_with_stats in backend_cpu/partition.h.
  PartitionResult apply_split_with_stats(const BinnedMatrix& matrix, std::span<const GradientPair> gradients,
                                         const NodeSlice& node, const SplitCandidate& split) const {
    // Partitioning returns the children's stats alongside the row split, so growth does not need a
    // second pass over the rows.
    return quorlane::apply_split_with_stats(matrix, gradients, node, split);
  }

  // Validates the factor context when given (throws its contract violation
  // before any histogram is searched), then the plain search. `factor` may be
  // null.
  std::optional<SplitCandidate> best_split_with_factor_context(const HistogramBundle& bundle,
                                                               const SplitSearchOptions& options,
                                                               std::span<const float> feature_weights,
                                                               CategoricalFeatureSpan categorical_features,
                                                               const FactorSplitContext* factor) const {
    // Validation runs before the search, so a malformed context throws a contract violation rather
    // than being read during the scan. With a null `factor`, no validation happens and the search
    // gets null.
    if (factor != nullptr) validate_factor_split_context(*factor);
    return best_split_with_options_internal(bundle, options, feature_weights, categorical_features, factor);
  }

  // The same with the morph gain.
  std::optional<SplitCandidate> best_split_morph_with_factor_context(const HistogramBundle& bundle,
                                                                     const SplitSearchOptions& options,
                                                                     std::span<const float> feature_weights,
                                                                     CategoricalFeatureSpan categorical_features,
                                                                     const MorphContext& morph,
                                                                     const FactorSplitContext* factor) const {
    // The same order as the plain search: check the context first, then search with the morph
    // gain.
    if (factor != nullptr) validate_factor_split_context(*factor);
    return best_split_morph_internal(bundle, options, feature_weights, categorical_features, morph, factor);
  }

  // See solve_pl_leaf_pair_from_partitions in backend_cpu/linear_leaf.h.
  std::optional<std::pair<LinearLeaf, LinearLeaf>> compute_linear_leaf_pair_from_partitions(
      const BinnedMatrix& matrix, std::span<const GradientPair> gradients, std::span<const float> raw_values,
      std::size_t raw_feature_count, std::uint32_t split_feature, std::uint16_t threshold_bin, bool default_left,
      std::span<const std::uint32_t> linear_features, std::span<const std::uint32_t> left_rows,
      std::span<const std::uint32_t> right_rows, float learning_rate, float lambda) const {
    // The concept's name, compute_linear_leaf_pair_from_partitions, maps onto
    // solve_pl_leaf_pair_from_partitions. All twelve arguments are passed in the same order.
    return solve_pl_leaf_pair_from_partitions(matrix, gradients, raw_values, raw_feature_count, split_feature,
                                              threshold_bin, default_left, linear_features, left_rows, right_rows,
                                              learning_rate, lambda);
  }
};

// Any drift in CpuBackend's signatures fails to compile here, rather than where tree growth is
// instantiated.
static_assert(BackendOps<CpuBackend>);

}  // namespace quorlane
