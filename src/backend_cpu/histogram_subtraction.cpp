#include "backend_cpu/histogram_subtraction.h"

#include <algorithm>
#include <cstddef>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {

namespace {

// Bins below which a subtraction stays on the calling thread.
constexpr std::size_t kParallelSubtractionBins = 65536;

}  // namespace

// With SSE2 one bin is one 128-bit lane group: the float and the integer
// difference of all four lanes are taken and the count lane is picked from the
// integer one, which gives the same bits as the scalar code (each lane is one
// IEEE subtraction either way).
void subtract_histogram_bins(const HistogramBin* p, const HistogramBin* __restrict c, HistogramBin* s,
                             std::size_t n) noexcept {
#if defined(__SSE2__)
  const __m128i count_lane = _mm_set_epi32(-1, 0, 0, 0);
  for (std::size_t b = 0; b < n; ++b) {
    const __m128 pv = _mm_loadu_ps(reinterpret_cast<const float*>(p + b));
    const __m128 cv = _mm_loadu_ps(reinterpret_cast<const float*>(c + b));
    const __m128i sums = _mm_castps_si128(_mm_sub_ps(pv, cv));
    const __m128i counts = _mm_sub_epi32(_mm_castps_si128(pv), _mm_castps_si128(cv));
    const __m128i merged = _mm_or_si128(_mm_andnot_si128(count_lane, sums), _mm_and_si128(count_lane, counts));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + b), merged);
  }
#else
  for (std::size_t b = 0; b < n; ++b) {
    s[b].sum_gradient = p[b].sum_gradient - c[b].sum_gradient;
    s[b].sum_hessian = p[b].sum_hessian - c[b].sum_hessian;
    s[b].sum_gradient_sq = p[b].sum_gradient_sq - c[b].sum_gradient_sq;
    s[b].count = p[b].count - c[b].count;  // wraps like u32 arithmetic
  }
#endif
}


HistogramBundle subtract_histogram_bundle(const HistogramBundle& parent, const HistogramBundle& child,
                                          std::uint32_t node_id) {
  const std::size_t features = parent.feature_histograms.size();
  if (features != child.feature_histograms.size()) {
    throw EngineError::contract_violation("parent histogram feature count " + std::to_string(features) +
                                          " does not match child histogram feature count " +
                                          std::to_string(child.feature_histograms.size()));
  }
  const std::size_t bins = features == 0 ? 0 : parent.feature_histograms.front().bins.size();
  HistogramBundle sibling;
  sibling.node_id = node_id;
  sibling.feature_histograms.resize(features);
  for (std::size_t j = 0; j < features; ++j) {
    const FeatureHistogram& p = parent.feature_histograms[j];
    const FeatureHistogram& c = child.feature_histograms[j];
    FeatureHistogram& s = sibling.feature_histograms[j];
    s.feature_index = p.feature_index;
    // A compact histogram keeps its own slots; a full-width one is as wide as
    // the parent's first histogram.
    s.slot_bins = p.slot_bins;
    s.full_bin_count = p.full_bin_count;
    const std::size_t width = p.compact() ? p.bins.size() : bins;
    const std::size_t shared = std::min({width, p.bins.size(), c.bins.size()});
    // Filled by a block copy of the parent's bins (a memmove; a zero fill of
    // the 16-byte bins is an element loop) and subtracted in place; only a
    // tail past the shared bins (mismatched inputs) gets zeros.
    s.bins.reserve(width);
    s.bins.assign(p.bins.begin(), p.bins.begin() + static_cast<std::ptrdiff_t>(shared));
    subtract_histogram_bins(s.bins.data(), c.bins.data(), s.bins.data(), shared);
    s.bins.resize(width);
  }
  return sibling;
}

void subtract_histogram_bundle_in_place(HistogramBundle& parent, const HistogramBundle& child,
                                        std::uint32_t node_id) {
  const std::size_t features = parent.feature_histograms.size();
  const std::size_t bins = features == 0 ? 0 : parent.feature_histograms.front().bins.size();
  bool same_shape = features == child.feature_histograms.size();
  std::size_t total = 0;
  for (std::size_t j = 0; same_shape && j < features; ++j) {
    // Compact histograms pair with a child of the same slots.
    const FeatureHistogram& p = parent.feature_histograms[j];
    const FeatureHistogram& c = child.feature_histograms[j];
    const std::size_t width = p.compact() ? p.bins.size() : bins;
    same_shape = p.bins.size() == width && c.bins.size() >= width && c.slot_bins.data() == p.slot_bins.data() &&
                 c.slot_bins.size() == p.slot_bins.size();
    total += width;
  }
  if (!same_shape) {  // the copying form handles (and reports) every other shape
    parent = subtract_histogram_bundle(parent, child, node_id);
    return;
  }
  parent.node_id = node_id;
  // Wide bundles (megabytes of bins) are split over the pool by feature; each
  // feature's bins are independent, so the split changes nothing.
  const std::size_t threads = total >= kParallelSubtractionBins ? region_threads() : 1;
  parallel_for(features, threads, [&](std::size_t j) {
    HistogramBin* s = parent.feature_histograms[j].bins.data();
    subtract_histogram_bins(s, child.feature_histograms[j].bins.data(), s, parent.feature_histograms[j].bins.size());
  });
}

}  // namespace quorlane
