// Sibling histograms by subtraction: parent minus the child built from rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/histogram.h"

namespace quorlane {

// s[b] = p[b] - c[b] for b < n: the three sums as f32 subtractions, the count
// as wrapping u32 subtraction. `s` may be `p` (in place); `c` is a different
// array.
void subtract_histogram_bins(const HistogramBin* p, const HistogramBin* __restrict c, HistogramBin* s,
                             std::size_t n) noexcept;

// The sibling's histograms: parent minus built child, slot by slot in f32
// (and u32 counts), matched by position. Every full-width histogram gets as
// many bins as the parent's first one, every compact one the parent's slots;
// slots past the smallest of the three counts stay zero.
// Throws EngineError::contract_violation when the two bundles hold different
// numbers of feature histograms.
HistogramBundle subtract_histogram_bundle(const HistogramBundle& parent, const HistogramBundle& child,
                                          std::uint32_t node_id);

// The same sibling written over the parent's bundle, which the caller no
// longer needs: no allocation, and one pass over memory that is already
// resident instead of a write into fresh pages. Same errors as above.
void subtract_histogram_bundle_in_place(HistogramBundle& parent, const HistogramBundle& child,
                                        std::uint32_t node_id);

}  // namespace quorlane
