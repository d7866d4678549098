// Histogram sums and the two numeric helpers every split search and leaf
// computation shares.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/histogram_storage.h"

namespace quorlane {

// Sums of one bin (also the per-side statistics of a split). Four 32-bit
// values and no pointers: histograms are dense arrays added and subtracted
// element by element.
struct HistogramBin {
  float sum_gradient = 0.0f;
  float sum_hessian = 0.0f;
  float sum_gradient_sq = 0.0f;
  std::uint32_t count = 0;
};
static_assert(sizeof(HistogramBin) == 16);

// The bins of one histogram, in histogram storage (core/histogram_storage.h).
using HistogramBins = std::vector<HistogramBin, HistogramStorageAllocator<HistogramBin>>;

// One feature's sums at one node. A full-width histogram has one slot per
// bin value (slot b holds bin b). A compact one (see histogram_layout.h) keeps
// only bin 0 and the bins that occur in the feature's column: `slot_bins`
// then lists the bin of each slot, ascending, and `full_bin_count` is the
// slot count of the full-width histogram it stands for.
struct FeatureHistogram {
  HistogramBins bins;
  std::uint32_t feature_index = 0;
  std::span<const std::uint16_t> slot_bins = {};  // empty: full width
  std::uint32_t full_bin_count = 0;

  bool compact() const noexcept { return !slot_bins.empty(); }
  // Bins of the full-width histogram (its slot count when it is one).
  std::size_t bin_count() const noexcept { return compact() ? full_bin_count : bins.size(); }
  std::size_t bin_of_slot(std::size_t slot) const noexcept { return compact() ? slot_bins[slot] : slot; }
  // Slots holding bins below `bin`: the slots before the one of `bin`.
  std::size_t slots_below(std::size_t bin) const noexcept {
    return compact() ? compact_slots_below(bin) : (bin < bins.size() ? bin : bins.size());
  }
  // The slot of `bin`, or none when the histogram has no slot for it.
  std::optional<std::size_t> slot_of(std::size_t bin) const noexcept {
    if (!compact()) return bin < bins.size() ? std::optional<std::size_t>(bin) : std::nullopt;
    return compact_slot_of(bin);
  }

 private:
  std::size_t compact_slots_below(std::size_t bin) const noexcept;
  std::optional<std::size_t> compact_slot_of(std::size_t bin) const noexcept;
};

struct HistogramBundle {
  std::vector<FeatureHistogram> feature_histograms;  // in feature-tile order
  std::uint32_t node_id = 0;

  // One zeroed histogram of `bins_per_feature` bins per listed feature, in
  // list order; node_id is 0 and set by the caller.
  static HistogramBundle new_zeroed(std::span<const std::uint32_t> feature_indices, std::size_t bins_per_feature);
};

// Soft threshold of a gradient sum G by lambda_l1, widened by an uncertainty
// term when a positive coefficient is given:
//   t = max(lambda_l1, 0)  (NaN counts as 0)
//   t += f32(sqrt(var) * (c * sqrt(n)))   with n = max(count, 1), var the
//        f64 variance G2/n - (G/n)^2 floored at 0 (NaN counts as 0)
//   G - t when G > t, G + t when G < -t, else 0 (also for NaN G).
inline float leaf_effective_gradient(std::uint32_t count, std::optional<float> uncertainty_coefficient,
                                     float sum_gradient, float sum_gradient_sq, float lambda_l1) noexcept {
  float threshold = lambda_l1 > 0.0f ? lambda_l1 : 0.0f;
  if (uncertainty_coefficient.has_value() && *uncertainty_coefficient > 0.0f) {
    const double n = static_cast<double>(count > 0 ? count : 1u);
    const double mean = static_cast<double>(sum_gradient) / n;
    const double mean_sq = static_cast<double>(sum_gradient_sq) / n;
    double variance = mean_sq - mean * mean;
    if (!(variance > 0.0)) variance = 0.0;  // negative from rounding, or NaN
    const double widening = std::sqrt(variance) * (static_cast<double>(*uncertainty_coefficient) * std::sqrt(n));
    threshold = threshold + static_cast<float>(widening);
  }
  if (sum_gradient > threshold) return sum_gradient - threshold;
  if (sum_gradient < -threshold) return sum_gradient + threshold;
  return 0.0f;
}

// The f32 nearest to 1e-6, added to every regularised hessian sum so that an
// empty or zero-hessian side still divides by a positive number.
inline constexpr float kLeafDenominatorEpsilon = 1e-6f;

// (H + lambda_l2) + 1e-6 in f32, added in that order: f32 addition does not
// associate, so every leaf value, gain and sort key divides by exactly this
// grouping.
inline float leaf_denominator(float sum_hessian, float lambda_l2) noexcept {
  return (sum_hessian + lambda_l2) + kLeafDenominatorEpsilon;
}

// 0.5 * G' * G' / leaf_denominator(H, lambda_l2) in f32, in exactly this
// order, with G' the effective gradient above.
inline float leaf_gain_term(std::uint32_t count, std::optional<float> uncertainty_coefficient, float sum_gradient,
                            float sum_hessian, float sum_gradient_sq, float lambda_l1, float lambda_l2) noexcept {
  const float g = leaf_effective_gradient(count, uncertainty_coefficient, sum_gradient, sum_gradient_sq, lambda_l1);
  return 0.5f * g * g / leaf_denominator(sum_hessian, lambda_l2);
}

}  // namespace quorlane
