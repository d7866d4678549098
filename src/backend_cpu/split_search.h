// Split search over the features of one node: the categorical or numeric
// search per feature histogram, winners combined by feature-weighted gain.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "backend_cpu/factor_penalty.h"
#include "backend_cpu/split_search_options.h"
#include "core/histogram.h"
#include "model/morph_context.h"
#include "model/tree.h"

namespace quorlane {

// (feature index, category count) pairs of the declared categorical features.
using CategoricalFeatureSpan = std::span<const std::pair<std::size_t, std::size_t>>;

// Bundles with more feature histograms than this are searched on the pool,
// provided they also hold at least kSplitSearchPoolBins bins in all: a scan
// costs a few nanoseconds per bin, so a smaller bundle (28 features of 256
// bins: tens of microseconds) finishes before a parallel region would have
// woken its workers, and a busy machine makes that wake-up far dearer.
inline constexpr std::size_t kSplitSearchSerialFeatures = 15;
inline constexpr std::size_t kSplitSearchPoolBins = 65536;

// The weighted comparison of the combine: does `challenger` replace `best`?
// w(f) = feature_weights[f] below the list's end, else 1 (no multiplication);
// strictly greater wins, so ties keep the earlier histogram.
bool split_candidate_beats(const SplitCandidate& challenger, const SplitCandidate& best,
                           std::span<const float> feature_weights) noexcept;

// The winner of one feature histogram, as both searches below pick it: the
// categorical scan for a declared categorical feature, the general numeric
// scan under a morph context, a factor context or an uncertainty coefficient,
// else the batched scan. `morph` and `factor` may be null.
std::optional<SplitCandidate> best_split_for_histogram(const FeatureHistogram& histogram, std::uint32_t node_id,
                                                       const SplitSearchOptions& options,
                                                       CategoricalFeatureSpan categorical_features,
                                                       const MorphContext* morph, const FactorSplitContext* factor);

// The plain search: categorical features (first matching pair) use the
// categorical scan; numeric ones the general scan when a factor context or an
// uncertainty coefficient is in force, else the batched scan. Never fails;
// the stored gain of the winner is unweighted.
std::optional<SplitCandidate> best_split_with_options_internal(const HistogramBundle& bundle,
                                                               const SplitSearchOptions& options,
                                                               std::span<const float> feature_weights,
                                                               CategoricalFeatureSpan categorical_features,
                                                               const FactorSplitContext* factor);

// The morph search: every numeric feature uses the general scan with the
// morph context; categorical features get the context too.
std::optional<SplitCandidate> best_split_morph_internal(const HistogramBundle& bundle,
                                                        const SplitSearchOptions& options,
                                                        std::span<const float> feature_weights,
                                                        CategoricalFeatureSpan categorical_features,
                                                        const MorphContext& morph,
                                                        const FactorSplitContext* factor);

}  // namespace quorlane
