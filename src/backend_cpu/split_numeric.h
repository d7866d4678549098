// Numeric split search over one feature histogram.
//
// Every threshold t below the missing bin sends bins 0..=t left; each is tried
// with the missing rows left (default_left) and right. Bins above the missing
// bin count as non-missing rows right of every threshold.
//
// A compact histogram (histogram_layout.h) is scanned over its slots only:
// the threshold of each slot below the limit, with its own bin number. A bin
// without a slot holds zero sums, so every threshold t at such a bin has
// exactly the sides, and so the gains, of the threshold at the nearest slot
// below it (bin 0 always has a slot); under the strict comparisons of both
// scans that earlier threshold wins every such tie, and the only threshold
// whose test differs (the void last one, t = limit - 1) is tested by its bin
// number. So the compact scan chooses the split the full-width scan chooses,
// bit for bit.
#pragma once

#include <cstdint>
#include <optional>

#include "backend_cpu/factor_penalty.h"
#include "backend_cpu/split_search_options.h"
#include "core/histogram.h"
#include "model/morph_context.h"
#include "model/tree.h"

namespace quorlane {

// The general scan: handles the uncertainty coefficient, the morph gain and
// the factor penalty. Ties go to the earlier threshold, and at one threshold
// to the missing-left variant.
std::optional<SplitCandidate> best_split_for_feature_general(const FeatureHistogram& histogram, std::uint32_t node_id,
                                                             const SplitSearchOptions& options,
                                                             const MorphContext* morph,
                                                             const FactorSplitContext* factor);

// The batched scan of the plain search (no uncertainty coefficient, morph or
// factor context): the same gains, evaluated as all missing-left candidates
// before all missing-right ones, so an equal missing-left candidate at any
// threshold wins. Non-finite gains are invalid.
std::optional<SplitCandidate> best_split_for_feature_batched(const FeatureHistogram& histogram, std::uint32_t node_id,
                                                             const SplitSearchOptions& options);

// The batched scan has an SSE2 build and, on CPUs that have it, an AVX2 one;
// both give the same result bit for bit. `automatic` takes AVX2 when present.
enum class NumericScanKernel { automatic, sse2 };

bool numeric_scan_avx2_available() noexcept;

// Test hook: the kernel every thread uses from now on; returns the previous
// choice.
NumericScanKernel force_numeric_scan_kernel(NumericScanKernel kernel) noexcept;

}  // namespace quorlane
