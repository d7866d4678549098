// A numeric split search written straight from its definitions, over every
// bin of a full-width histogram: the oracle of the numeric scan tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "backend_cpu/split_search_options.h"
#include "core/histogram.h"

namespace quorlane::testing_util {

// Field-wise sum in the brace order gradient, hessian, gradient squared, count.
inline HistogramBin plus(const HistogramBin& a, const HistogramBin& b) {
  return {a.sum_gradient + b.sum_gradient, a.sum_hessian + b.sum_hessian, a.sum_gradient_sq + b.sum_gradient_sq,
          a.count + b.count};
}
// The float sums subtract plainly, but the count is clamped at zero instead of wrapping when b
// holds more rows than a.
inline HistogramBin minus(const HistogramBin& a, const HistogramBin& b) {
  return {a.sum_gradient - b.sum_gradient, a.sum_hessian - b.sum_hessian, a.sum_gradient_sq - b.sum_gradient_sq,
          a.count > b.count ? a.count - b.count : 0};
}

// One candidate: bins 0..threshold go left without the missing bin, default_left says which side
// takes the missing bin, left and right hold the final side sums, and gain is its score.
struct Enumerated {
  std::size_t threshold;
  bool default_left;
  HistogramBin left, right;
  float gain;
};

// Every valid (threshold, variant) with its gain, straight from the
// definitions: sums of bins 0..=t recomputed per threshold, leaf_gain_term per
// side, tests as stated. Listed threshold by threshold, missing-left first.
inline std::vector<Enumerated> enumerate_candidates(const FeatureHistogram& h, const SplitSearchOptions& o) {
  std::vector<Enumerated> out;
  const auto& bins = h.bins;
  const std::size_t B = bins.size();
  // With fewer than two bins there is no threshold that leaves bins on both sides.
  if (B < 2) return out;
  HistogramBin miss{}, total{};
  // A missing_bin at or past the end means no bin holds missing rows, so miss stays all zero.
  if (o.missing_bin < B) miss = bins[o.missing_bin];
  for (const auto& b : bins) total = plus(total, b);
  // If the whole node's hessian does not exceed min_child_hessian, then with non-negative hessians
  // no child can either, so no candidate is listed.
  if (o.min_child_hessian >= total.sum_hessian) return out;
  const HistogramBin nonmiss = minus(total, miss);
  const float parent = leaf_gain_term(total.count, o.uncertainty_coefficient, total.sum_gradient, total.sum_hessian,
                                      total.sum_gradient_sq, o.lambda_l1, o.lambda_l2);
  // Thresholds run only below the missing bin: with 9 bins and missing bin 6, t takes 0..5; with
  // missing bin 13, t takes 0..8.
  const std::size_t L = std::min(o.missing_bin, B);
  for (std::size_t t = 0; t < L; ++t) {
    HistogramBin left{};
    // Left is summed afresh from bin 0 up to t, in ascending order from a zero bin.
    for (std::size_t b = 0; b <= t; ++b) left = plus(left, bins[b]);
    // At the last threshold, when the left side already holds every non-missing row, the
    // non-missing right side is empty and that threshold is skipped.
    if (t + 1 == L && left.count == nonmiss.count) continue;
    const HistogramBin right = minus(nonmiss, left);
    // The missing-left variant comes first, so the list alternates true then false within each
    // threshold.
    for (bool ml : {true, false}) {
      const HistogramBin l = ml ? plus(miss, left) : left;
      const HistogramBin r = ml ? right : plus(right, miss);
      // A side with hessian at or below the minimum, or with no rows, rejects the variant.
      if (r.sum_hessian <= o.min_child_hessian || l.sum_hessian <= o.min_child_hessian || l.count == 0 ||
          r.count == 0)
        continue;
      const float gl = leaf_effective_gradient(l.count, o.uncertainty_coefficient, l.sum_gradient,
                                               l.sum_gradient_sq, o.lambda_l1);
      const float gr = leaf_effective_gradient(r.count, o.uncertainty_coefficient, r.sum_gradient,
                                               r.sum_gradient_sq, o.lambda_l1);
      // The 1e-6 keeps the denominator away from zero when hessian plus lambda_l2 is zero.
      const float dl = (l.sum_hessian + o.lambda_l2) + 1e-6f;
      const float dr = (r.sum_hessian + o.lambda_l2) + 1e-6f;
      // The floor applies only when positive, and rejects only when both leaf values fall below
      // it; one side reaching it keeps the candidate.
      if (o.min_abs_leaf_value > 0 && std::fabs(gl) / dl < o.min_abs_leaf_value &&
          std::fabs(gr) / dr < o.min_abs_leaf_value)
        continue;
      const float tl = leaf_gain_term(l.count, o.uncertainty_coefficient, l.sum_gradient, l.sum_hessian,
                                      l.sum_gradient_sq, o.lambda_l1, o.lambda_l2);
      const float tr = leaf_gain_term(r.count, o.uncertainty_coefficient, r.sum_gradient, r.sum_hessian,
                                      r.sum_gradient_sq, o.lambda_l1, o.lambda_l2);
      // The gain is twice each side's term minus twice the parent's, in this order of float
      // operations, since the scans must reproduce it bit for bit.
      const float gain = (2.0f * tr + 2.0f * tl) - 2.0f * parent;
      // NaN and infinite gains are dropped rather than ranked.
      if (!std::isfinite(gain)) continue;
      out.push_back({t, ml, l, r, gain});
    }
  }
  return out;
}

// The first strictly-best positive candidate in the given visiting order.
inline std::optional<Enumerated> pick(const std::vector<Enumerated>& all, bool batched_order) {
  // The batched order visits every missing-left candidate across all thresholds before every
  // missing-right one; otherwise the enumeration order stands.
  std::vector<const Enumerated*> order;
  if (batched_order) {
    for (bool ml : {true, false})
      for (const auto& c : all)
        if (c.default_left == ml) order.push_back(&c);
  } else {
    for (const auto& c : all) order.push_back(&c);
  }
  std::optional<Enumerated> best;
  // Starting at zero keeps only positive gains; the strict comparison keeps the first of equal
  // gains, so gains 0.5 at thresholds 2 and 3 pick threshold 2.
  float best_gain = 0.0f;
  for (const auto* c : order) {
    if (c->gain > best_gain) {
      best_gain = c->gain;
      best = *c;
    }
  }
  return best;
}

}  // namespace quorlane::testing_util
