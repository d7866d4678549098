#include "backend_cpu/split_numeric.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "backend_cpu/split_gain.h"

namespace quorlane {

namespace {

struct FeatureSums {
  HistogramBin miss;
  HistogramBin total;
  HistogramBin nonmiss;
};

FeatureSums feature_sums(const std::vector<HistogramBin>& bins, std::size_t missing_bin) noexcept {
  FeatureSums sums;
  if (missing_bin < bins.size()) sums.miss = bins[missing_bin];
  for (const HistogramBin& bin : bins) accumulate_bin(sums.total, bin);
  sums.nonmiss = subtract_bins(sums.total, sums.miss);
  return sums;
}

SplitCandidate numeric_candidate(std::uint32_t node_id, std::uint32_t feature_index, std::size_t threshold,
                                 bool default_left, const HistogramBin& left, const HistogramBin& right,
                                 float gain) {
  SplitCandidate candidate;
  candidate.left_stats = left;
  candidate.right_stats = right;
  candidate.node_id = node_id;
  candidate.feature_index = feature_index;
  candidate.gain = gain;
  candidate.threshold_bin = static_cast<std::uint16_t>(threshold);
  candidate.default_left = default_left;
  candidate.is_categorical = false;
  return candidate;
}

}  // namespace

std::optional<SplitCandidate> best_split_for_feature_inner(const FeatureHistogram& histogram, std::uint32_t node_id,
                                                           const SplitSearchOptions& options,
                                                           const MorphContext* morph,
                                                           const FactorSplitContext* factor) {
  const std::vector<HistogramBin>& bins = histogram.bins;
  if (bins.size() < 2) return std::nullopt;
  const FeatureSums sums = feature_sums(bins, options.missing_bin);
  if (options.min_child_hessian >= sums.total.sum_hessian) return std::nullopt;
  const float parent = leaf_gain_term(sums.total.count, options.uncertainty_coefficient, sums.total.sum_gradient,
                                      sums.total.sum_hessian, sums.total.sum_gradient_sq, options.lambda_l1,
                                      options.lambda_l2);
  const float parent_twice = 2.0f * parent;
  const std::size_t limit = std::min(options.missing_bin, bins.size());

  std::optional<FactorSplitScratch> scratch;
  if (factor != nullptr) {
    scratch.emplace(factor->exposures->factor_count);
    scratch->prepare_numeric_prefix(*factor, histogram.feature_index, limit, options.missing_bin);
  }

  float best_gain = 0.0f;
  std::optional<SplitCandidate> best;
  HistogramBin left;
  for (std::size_t t = 0; t < limit; ++t) {
    accumulate_bin(left, bins[t]);
    if (scratch) scratch->advance_prefix(t);
    // At the last threshold every non-missing row may already be on the left.
    if (t + 1 == limit && left.count == sums.nonmiss.count) continue;
    const HistogramBin right = subtract_bins(sums.nonmiss, left);
    for (const bool missing_left : {true, false}) {
      const HistogramBin side_left = missing_left ? add_bins(sums.miss, left) : left;
      const HistogramBin side_right = missing_left ? right : add_bins(right, sums.miss);
      const VariantGain variant = evaluate_variant(side_left, side_right, options, parent_twice, morph);
      if (!variant.valid) continue;
      float gain = variant.gain;
      if (scratch) {
        gain -= scratch->numeric_prefix_penalty(missing_left, factor->row_indices.size(), variant.left_value,
                                                variant.right_value, factor->split_penalty);
      }
      if (!std::isfinite(gain) || !(gain > best_gain)) continue;
      best_gain = gain;
      best = numeric_candidate(node_id, histogram.feature_index, t, missing_left, side_left, side_right, gain);
    }
  }
  return best;
}

namespace {

// Per-thread buffers of the batched scan; they only grow, so a worker
// allocates them once per fit rather than once per feature.
struct BatchedScratch {
  std::vector<float> prefix_gradient;
  std::vector<float> prefix_hessian;
  std::vector<std::uint32_t> prefix_count;
  std::vector<float> gain_missing_left;
  std::vector<float> gain_missing_right;

  void resize(std::size_t thresholds) {
    if (prefix_gradient.size() >= thresholds) return;
    for (auto* v : {&prefix_gradient, &prefix_hessian, &gain_missing_left, &gain_missing_right}) v->resize(thresholds);
    prefix_count.resize(thresholds);
  }
};

// Soft threshold by l1 > 0 as max(|g| - l1, 0) with the sign of g: the same
// value as the branchy form (g - l1, g + l1 = -((-g) - l1), or 0; only the
// sign of a zero result may differ, and gains use it squared or absolute), but
// free of control flow so that the lane loop vectorises.
inline float soft_threshold(float g, float l1) noexcept {
  const float shrunk = std::fabs(g) - l1;
  // max(shrunk, 0) (NaN gives 0) and the sign of g, as bit operations.
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(shrunk > 0.0f);
  const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(shrunk) & keep;
  const std::uint32_t sign = std::bit_cast<std::uint32_t>(g) & 0x80000000u;
  return std::bit_cast<float>(magnitude | sign);
}

// Fills gains[t] for t < limit for one variant. Straight-line code over
// arrays (every test a select, combined with bitwise and) so that the
// compiler evaluates four thresholds per SSE instruction; invalid lanes
// become -inf instead of branching.
template <bool kMissingLeft, bool kSoftThreshold, bool kMagnitude>
void batched_gains(const BatchedScratch& s, std::size_t limit, const HistogramBin& miss, const HistogramBin& nonmiss,
                   const SplitSearchOptions& options, float parent_twice, float* __restrict gains) noexcept {
  const float l1 = options.lambda_l1;
  const float l2 = options.lambda_l2;
  const float min_hessian = options.min_child_hessian;
  const float min_magnitude = options.min_abs_leaf_value;
  const float* __restrict prefix_gradient = s.prefix_gradient.data();
  const float* __restrict prefix_hessian = s.prefix_hessian.data();
  const std::uint32_t* __restrict prefix_count = s.prefix_count.data();
  constexpr float kInvalid = -std::numeric_limits<float>::infinity();
  for (std::size_t t = 0; t < limit; ++t) {
    const float prefix_g = prefix_gradient[t];
    const float prefix_h = prefix_hessian[t];
    const std::uint32_t prefix_n = prefix_count[t];
    const std::uint32_t right_n_raw = nonmiss.count - prefix_n;
    float right_g = nonmiss.sum_gradient - prefix_g;
    float right_h = nonmiss.sum_hessian - prefix_h;
    // Saturating subtraction as a mask: a select here is folded by the
    // compiler into a branch, which stops the vectorisation.
    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(nonmiss.count > prefix_n);
    std::uint32_t right_n = right_n_raw & keep;
    float left_g = prefix_g;
    float left_h = prefix_h;
    std::uint32_t left_n = prefix_n;
    // Same operand order as the general scan: miss + left(t), right(t) + miss.
    if constexpr (kMissingLeft) {
      left_g = miss.sum_gradient + prefix_g;
      left_h = miss.sum_hessian + prefix_h;
      left_n = miss.count + prefix_n;
    } else {
      right_g = right_g + miss.sum_gradient;
      right_h = right_h + miss.sum_hessian;
      right_n = right_n + miss.count;
    }
    if constexpr (kSoftThreshold) {
      left_g = soft_threshold(left_g, l1);
      right_g = soft_threshold(right_g, l1);
    }
    const float left_d = (left_h + l2) + 1e-6f;
    const float right_d = (right_h + l2) + 1e-6f;
    const float value = right_g * right_g / right_d + left_g * left_g / left_d - parent_twice;
    bool valid = (left_n > 0) & (right_n > 0) & (left_h > min_hessian) & (right_h > min_hessian) &
                 (std::fabs(value) <= FLT_MAX);
    if constexpr (kMagnitude) {
      valid = valid & ((std::fabs(left_g) / left_d >= min_magnitude) | (std::fabs(right_g) / right_d >= min_magnitude));
    }
    gains[t] = valid ? value : kInvalid;
  }
}

// The largest of `floor` and the gains g[0..n), NaN gains skipped. Four
// lanes at a time: maxps(x, m) yields m when x is NaN, so NaN never enters.
inline float max_gain_above(const float* g, std::size_t n, float floor) noexcept {
  std::size_t t = 0;
  float best = floor;
#if defined(__SSE2__)
  __m128 lanes = _mm_set1_ps(floor);
  for (; t + 4 <= n; t += 4) lanes = _mm_max_ps(_mm_loadu_ps(g + t), lanes);
  alignas(16) float out[4];
  _mm_store_ps(out, lanes);
  for (const float v : out) best = v > best ? v : best;
#endif
  for (; t < n; ++t) best = g[t] > best ? g[t] : best;
  return best;
}

template <bool kMissingLeft>
void batched_pass(const BatchedScratch& s, std::size_t limit, const HistogramBin& miss, const HistogramBin& nonmiss,
                  const SplitSearchOptions& options, float parent_twice, float* gains) noexcept {
  const bool soft = options.lambda_l1 > 0.0f;
  const bool magnitude = options.min_abs_leaf_value > 0.0f;
  if (soft && magnitude) {
    batched_gains<kMissingLeft, true, true>(s, limit, miss, nonmiss, options, parent_twice, gains);
  } else if (soft) {
    batched_gains<kMissingLeft, true, false>(s, limit, miss, nonmiss, options, parent_twice, gains);
  } else if (magnitude) {
    batched_gains<kMissingLeft, false, true>(s, limit, miss, nonmiss, options, parent_twice, gains);
  } else {
    batched_gains<kMissingLeft, false, false>(s, limit, miss, nonmiss, options, parent_twice, gains);
  }
}

}  // namespace

std::optional<SplitCandidate> best_split_for_feature_batched(const FeatureHistogram& histogram, std::uint32_t node_id,
                                                             const SplitSearchOptions& options) {
  const std::vector<HistogramBin>& bins = histogram.bins;
  if (bins.size() < 2) return std::nullopt;
  const std::size_t limit = std::min(options.missing_bin, bins.size());
  if (limit == 0) return std::nullopt;

  thread_local BatchedScratch scratch;
  scratch.resize(limit);
  HistogramBin running;
  for (std::size_t t = 0; t < limit; ++t) {
    accumulate_bin(running, bins[t]);
    scratch.prefix_gradient[t] = running.sum_gradient;
    scratch.prefix_hessian[t] = running.sum_hessian;
    scratch.prefix_count[t] = running.count;
  }
  // The feature's totals continue the prefix over the remaining bins: the
  // same additions in the same order as feature_sums' own pass from bin 0,
  // without walking the first `limit` bins a second time.
  FeatureSums sums;
  sums.total = running;
  for (std::size_t t = limit; t < bins.size(); ++t) accumulate_bin(sums.total, bins[t]);
  if (options.missing_bin < bins.size()) sums.miss = bins[options.missing_bin];
  sums.nonmiss = subtract_bins(sums.total, sums.miss);
  if (options.min_child_hessian >= sums.total.sum_hessian) return std::nullopt;
  const bool soft = options.lambda_l1 > 0.0f;
  const float parent_g = soft ? soft_threshold(sums.total.sum_gradient, options.lambda_l1) : sums.total.sum_gradient;
  const float parent_twice = parent_g * parent_g / ((sums.total.sum_hessian + options.lambda_l2) + 1e-6f);
  float* gains[2] = {scratch.gain_missing_left.data(), scratch.gain_missing_right.data()};
  // With an empty missing bin (no rows, zero sums) both variants add only
  // zeros to the same sides, so every missing-right gain equals its
  // missing-left twin bit for bit (signs of zero sums only reach squares and
  // magnitudes); ties go to the missing-left lane, so the second pass could
  // never win and is skipped.
  const bool empty_missing = sums.miss.count == 0 && sums.miss.sum_gradient == 0.0f && sums.miss.sum_hessian == 0.0f;
  const int passes = empty_missing ? 1 : 2;
  batched_pass<true>(scratch, limit, sums.miss, sums.nonmiss, options, parent_twice, gains[0]);
  if (passes == 2) batched_pass<false>(scratch, limit, sums.miss, sums.nonmiss, options, parent_twice, gains[1]);
  // The last threshold is void when no non-missing row would go right.
  if (scratch.prefix_count[limit - 1] == sums.nonmiss.count) {
    gains[0][limit - 1] = -std::numeric_limits<float>::infinity();
    gains[1][limit - 1] = -std::numeric_limits<float>::infinity();
  }

  // All missing-left lanes, then all missing-right lanes; strictly greater
  // wins, so the first of equal gains is kept and NaN never wins: the winner
  // is the first lane, in that order, holding the largest gain above 0.
  float best_gain = 0.0f;
  for (int pass = 0; pass < passes; ++pass) best_gain = max_gain_above(gains[pass], limit, best_gain);
  int best_pass = -1;
  std::size_t best_threshold = 0;
  if (best_gain > 0.0f) {
    for (int pass = 0; pass < passes && best_pass < 0; ++pass) {
      const float* g = gains[pass];
      for (std::size_t t = 0; t < limit; ++t) {
        if (g[t] == best_gain) {
          best_pass = pass;
          best_threshold = t;
          break;
        }
      }
    }
  }
  if (best_pass < 0) return std::nullopt;

  HistogramBin left;
  for (std::size_t t = 0; t <= best_threshold; ++t) accumulate_bin(left, bins[t]);
  const HistogramBin right = subtract_bins(sums.nonmiss, left);
  const bool missing_left = best_pass == 0;
  return numeric_candidate(node_id, histogram.feature_index, best_threshold, missing_left,
                           missing_left ? add_bins(sums.miss, left) : left,
                           missing_left ? right : add_bins(right, sums.miss), best_gain);
}

}  // namespace quorlane
