// Gain arithmetic shared by the general numeric scan and the categorical scan:
// side sums, the validity and magnitude tests of one (left, right) variant,
// the plain split gain and the morph split gain.
#pragma once

#include <cmath>
#include <cstdint>

#include "backend_cpu/split_search_options.h"
#include "core/histogram.h"
#include "model/morph_context.h"

namespace quorlane {

// a + b component by component (f32 sums, u32 count).
inline HistogramBin add_bins(const HistogramBin& a, const HistogramBin& b) noexcept {
  return {a.sum_gradient + b.sum_gradient, a.sum_hessian + b.sum_hessian, a.sum_gradient_sq + b.sum_gradient_sq,
          a.count + b.count};
}

// a - b component by component; the count saturates at 0.
inline HistogramBin subtract_bins(const HistogramBin& a, const HistogramBin& b) noexcept {
  return {a.sum_gradient - b.sum_gradient, a.sum_hessian - b.sum_hessian, a.sum_gradient_sq - b.sum_gradient_sq,
          a.count > b.count ? a.count - b.count : 0u};
}

inline void accumulate_bin(HistogramBin& into, const HistogramBin& bin) noexcept {
  into.sum_gradient += bin.sum_gradient;
  into.sum_hessian += bin.sum_hessian;
  into.sum_gradient_sq += bin.sum_gradient_sq;
  into.count += bin.count;
}

// Morph split gain of one candidate: the base gain over the children's
// effective gradients, blended with the information term after the morph
// warm-up, and the balance penalty when configured. `total_rounds` is already
// raised to at least 1 by the caller.
float compute_morph_gain(float left_gradient, float left_hessian, std::uint32_t left_count, float right_gradient,
                         float right_hessian, std::uint32_t right_count, std::uint32_t round_index,
                         std::uint32_t total_rounds, float ema_mean, float ema_std, float lambda_l2,
                         const MorphContext& context) noexcept;

// One evaluated (left, right) variant of a threshold or category prefix.
struct VariantGain {
  bool valid = false;
  float gain = 0.0f;
  float left_value = 0.0f;   // -G'_L / d_L
  float right_value = 0.0f;  // -G'_R / d_R
};

// Validity (both hessians above min_child_hessian, both counts non-zero; a NaN
// comparison does not discard), the magnitude test, then the plain gain
// (2 term_R + 2 term_L) - parent_twice or the morph gain. The finite test is
// left to the caller, which may still subtract a factor penalty.
inline VariantGain evaluate_variant(const HistogramBin& left, const HistogramBin& right,
                                    const SplitSearchOptions& options, float parent_twice,
                                    const MorphContext* morph) noexcept {
  VariantGain out;
  const float min_hessian = options.min_child_hessian;
  if (right.sum_hessian <= min_hessian || left.sum_hessian <= min_hessian || left.count == 0 || right.count == 0) {
    return out;
  }
  const float left_g = leaf_effective_gradient(left.count, options.uncertainty_coefficient, left.sum_gradient,
                                               left.sum_gradient_sq, options.lambda_l1);
  const float right_g = leaf_effective_gradient(right.count, options.uncertainty_coefficient, right.sum_gradient,
                                                right.sum_gradient_sq, options.lambda_l1);
  const float left_d = leaf_denominator(left.sum_hessian, options.lambda_l2);
  const float right_d = leaf_denominator(right.sum_hessian, options.lambda_l2);
  if (options.min_abs_leaf_value > 0.0f && std::fabs(left_g) / left_d < options.min_abs_leaf_value &&
      std::fabs(right_g) / right_d < options.min_abs_leaf_value) {
    return out;
  }
  out.valid = true;
  out.left_value = -left_g / left_d;
  out.right_value = -right_g / right_d;
  if (morph != nullptr) {
    const std::uint32_t total = morph->total_rounds > 0 ? morph->total_rounds : 1u;
    out.gain = compute_morph_gain(left_g, left.sum_hessian, left.count, right_g, right.sum_hessian, right.count,
                                  morph->round_index, total, morph->ema_mean, morph->ema_std, options.lambda_l2,
                                  *morph);
  } else {
    // Same expression as leaf_gain_term, reusing the effective gradients.
    const float left_term = 0.5f * left_g * left_g / left_d;
    const float right_term = 0.5f * right_g * right_g / right_d;
    out.gain = (2.0f * right_term + 2.0f * left_term) - parent_twice;
  }
  return out;
}

}  // namespace quorlane
