/*
 * Turns one round's gradient pairs into summary statistics and merges the per-class records of a
 * multiclass round into one. from_gradient_snapshot makes a single pass that sums finite
 * gradients, their squares and squared finite hessians in double, then derives the two norms, the
 * population variance and, for projected rounds, the projection fields. aggregate_per_class
 * averages the three norms over the classes and folds each optional field with a NaN-aware running
 * maximum. Neither function keeps state between calls.
 */
#include "engine/trainer/diagnostics.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"

namespace quorlane {
namespace {

// Running maximum over the classes that carry the field: a NaN candidate
// never replaces a number, and a NaN kept so far gives way to the next value.
void merge_max(std::optional<float>& running, const std::optional<float>& candidate) {
  if (!candidate) return;
  // A missing running value takes the candidate as it is, even a NaN. Example: running NaN and
  // candidate 0.3 gives 0.3; running 0.5 and candidate NaN keeps 0.5, because NaN > 0.5 is false
  // and 0.5 is not NaN.
  if (!running || std::isnan(*running) || *candidate > *running) running = candidate;
}

}  // namespace

IterationDiagnostics IterationDiagnostics::from_gradient_snapshot(std::span<const GradientPair> pairs, bool projected,
                                                                  std::size_t n_active_rows,
                                                                  std::size_t n_active_features,
                                                                  float pre_projection_norm) {
  // Sums in f64 so that long gradient vectors do not lose the small terms.
  double sum = 0.0;
  double sum_sq = 0.0;
  double hess_sq = 0.0;
  std::size_t finite_gradients = 0;
  const std::size_t count = pairs.size();
  for (std::size_t i = 0; i < count; ++i) {
    const GradientPair pair = pairs[i];
    // Every eighth element prefetches 256 pairs ahead, capped at the last element so the address
    // stays inside the span; the loop body never runs on an empty span, so count - 1 is never
    // reached with count 0.
    if ((i & 7) == 0) __builtin_prefetch(pairs.data() + std::min(i + 256, count - 1));
    if (std::isfinite(pair.gradient)) {
      const double g = pair.gradient;
      sum += g;
      sum_sq += g * g;
      ++finite_gradients;
    }
    if (std::isfinite(pair.hessian)) {
      const double h = pair.hessian;
      hess_sq += h * h;
    }
  }

  IterationDiagnostics out;
  out.gradient_l2_norm = static_cast<float>(std::sqrt(sum_sq));
  out.hessian_l2_norm = static_cast<float>(std::sqrt(hess_sq));
  // With fewer than two finite gradients the variance keeps its default of 0.
  if (finite_gradients >= 2) {
    const double n = static_cast<double>(finite_gradients);
    const double mean = sum / n;
    // Uses E[g^2] - mean^2 over the finite gradients only. Example: gradients 1 and 3 give sum 4,
    // sum_sq 10, mean 2, variance 10/2 - 4 = 1.
    const double variance = sum_sq / n - mean * mean;
    // Rounding in that difference can leave a tiny negative value, which is reported as 0 so the
    // field stays >= 0.
    out.gradient_variance = (variance > 0.0) ? static_cast<float>(variance) : 0.0f;
  }
  if (projected) {
    out.original_gradient_l2_norm = pre_projection_norm;
    out.projected_gradient_l2_norm = out.gradient_l2_norm;
    // A zero or NaN pre-projection norm leaves the effectiveness absent rather than dividing by
    // it.
    if (pre_projection_norm > 0.0f) {
      // Example: pre-projection norm 2.0 and projected norm 0.5 give removed 0.75. A projection
      // that made the norm larger gives a negative share, which the clamp raises to 0.
      const float removed = 1.0f - out.gradient_l2_norm / pre_projection_norm;
      out.neutralization_effectiveness = min_ignoring_nan(1.0f, max_ignoring_nan(0.0f, removed));
    }
  }
  out.n_active_rows = n_active_rows;
  out.n_active_features = n_active_features;
  return out;
}

IterationDiagnostics IterationDiagnostics::aggregate_per_class(std::span<const IterationDiagnostics> per_class) {
  IterationDiagnostics out;
  // An empty span returns the default record, which also keeps the count below from being 0.
  if (per_class.empty()) return out;
  float norm_sum = 0.0f;
  float variance_sum = 0.0f;
  float hess_sum = 0.0f;
  for (const IterationDiagnostics& d : per_class) {
    norm_sum += d.gradient_l2_norm;
    variance_sum += d.gradient_variance;
    hess_sum += d.hessian_l2_norm;
    merge_max(out.original_gradient_l2_norm, d.original_gradient_l2_norm);
    merge_max(out.projected_gradient_l2_norm, d.projected_gradient_l2_norm);
    merge_max(out.neutralization_effectiveness, d.neutralization_effectiveness);
  }
  const float count = static_cast<float>(per_class.size());
  out.gradient_l2_norm = norm_sum / count;
  out.gradient_variance = variance_sum / count;
  out.hessian_l2_norm = hess_sum / count;
  // In the boosting loop every lane's record is built with the same sampled row count and tile
  // count, so the first class stands for all of them.
  out.n_active_rows = per_class.front().n_active_rows;
  out.n_active_features = per_class.front().n_active_features;
  return out;
}

}  // namespace quorlane
