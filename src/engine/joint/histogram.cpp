/*
 * Builds and scores the joint trainer's multi-output histograms. zeroed sizes the interleaved pair
 * layout, build_multi_output_histogram_inplace adds row-major gradient and hessian lanes into one
 * feature's bins, and the threshold functions score a split one output at a time and add the
 * gains. The morph variant also turns each bin's hessian sum into a row-count estimate and scores
 * with morph_gain_per_output, which reads the context's per-output EMA mean and spread. The
 * compute_* wrappers only take one feature's slice of a histogram before scoring it.
 */
#include "engine/joint/histogram.h"

#include <algorithm>
#include <cmath>

namespace quorlane {

MultiOutputHistogram MultiOutputHistogram::zeroed(std::size_t feature_count, std::size_t bins_per_feature,
                                                  std::size_t n_outputs) {
  MultiOutputHistogram histogram;
  // Every sum starts at zero, one pair per feature, bin and output: 3 features of 4 bins with 2
  // outputs take 3*4*2*2 = 48 floats.
  histogram.data.assign(feature_count * bins_per_feature * n_outputs * 2, 0.0f);
  histogram.feature_count = feature_count;
  histogram.bins_per_feature = bins_per_feature;
  histogram.n_outputs = n_outputs;
  return histogram;
}

std::uint32_t estimate_row_count(float hessian_sum) noexcept {
  // The negated test also sends NaN to 0, since any comparison with NaN is false.
  if (!(hessian_sum > 0.0f) || !std::isfinite(hessian_sum)) return 0;
  const float rounded_up = std::ceil(hessian_sum);
  // 4294967040 is the largest f32 below 2^32.
  if (rounded_up > 4294967040.0f) return UINT32_MAX;
  // A positive sum rounds up, so 2.4 counts as 3 rows.
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(rounded_up), 1);
}

void build_multi_output_histogram_inplace(MultiOutputHistogram& histogram, std::size_t feature,
                                          std::span<const std::uint8_t> bins, std::span<const float> gradients,
                                          std::span<const float> hessians, std::size_t n_outputs) {
  if (bins.empty() || n_outputs == 0) return;
  float* data = histogram.data.data();
  for (std::size_t r = 0; r < bins.size(); ++r) {
    // Feature 1, bin 2, 4 bins per feature and K = 2 put the row's pairs at (1*4+2)*4 = 24, output
    // k at 24 + 2k; a bin at or past bins_per_feature would land in the next feature's bins.
    const std::size_t base = (feature * histogram.bins_per_feature + bins[r]) * n_outputs * 2;
    for (std::size_t k = 0; k < n_outputs; ++k) {
      data[base + 2 * k] += gradients[r * n_outputs + k];
      data[base + 2 * k + 1] += hessians[r * n_outputs + k];
    }
  }
}

float morph_gain_per_output(std::uint32_t left_count, std::uint32_t right_count, const MorphPrecomputed& precomputed,
                            std::uint32_t iteration, std::uint32_t total_rounds, float left_gradient,
                            float left_hessian, float right_gradient, float right_hessian, float lambda_l2,
                            float evolution_pressure, float ema_mean, float ema_std) noexcept {
  const float gradient = left_gradient + right_gradient;
  const float hessian = left_hessian + right_hessian;
  const std::uint32_t count = saturating_add(left_count, right_count);
  float gain = right_gradient * right_gradient / leaf_denominator(right_hessian, lambda_l2) +
               left_gradient * left_gradient / leaf_denominator(left_hessian, lambda_l2) -
               gradient * gradient / leaf_denominator(hessian, lambda_l2);
  if (!precomputed.in_warmup && !precomputed.negligible) {
    // Progress runs from 0 towards 1 over the rounds; iteration 50 of 100 with pressure 2 gives
    // damping 2, which halves the information term.
    const float progress = static_cast<float>(iteration) / static_cast<float>(std::max<std::uint32_t>(total_rounds, 1));
    const float damping = 1.0f + evolution_pressure * progress;
    // A side's mean gradient per estimated row, weighted by log(|m|+1) and by its distance from
    // the EMA mean in EMA spreads; a side with no rows adds nothing.
    const auto information = [&](std::uint32_t n, float g) {
      if (n == 0) return 0.0f;
      const float m = g / static_cast<float>(n);
      return std::log(std::fabs(m) + 1.0f) * std::fabs((m - ema_mean) / (ema_std + 1e-10f)) / damping;
    };
    // Children minus parent, the same shape as the plain gain.
    const float info = information(left_count, left_gradient) + information(right_count, right_gradient) -
                       information(count, gradient);
    // The blend replaces part of the plain gain with the information term instead of only adding
    // to it.
    gain = gain * precomputed.one_minus_weight + info * precomputed.blend;
  }
  if (precomputed.balance_penalty && count > 0) {
    const float ratio = static_cast<float>(std::min(left_count, right_count)) / static_cast<float>(count);
    // Only splits whose smaller side holds under 10% of the rows lose gain: a 5% side loses (1 -
    // e^-0.5) * 0.5, about 0.197.
    if (ratio < 0.1f) gain += (1.0f - std::exp(-10.0f * ratio)) * -0.5f;
  }
  return gain;
}

float threshold_split_gain(std::span<const float> feature_bins, std::size_t n_outputs, std::size_t threshold,
                           float lambda_l2) noexcept {
  // The bin count comes from the span's size; with no outputs the loop is skipped and the gain is
  // 0.
  const std::size_t bins = n_outputs == 0 ? 0 : feature_bins.size() / (n_outputs * 2);
  float total = 0.0f;
  for (std::size_t k = 0; k < n_outputs; ++k) {
    float left_gradient = 0.0f, left_hessian = 0.0f, right_gradient = 0.0f, right_hessian = 0.0f;
    for (std::size_t b = 0; b < bins; ++b) {
      const float* pair = &feature_bins[(b * n_outputs + k) * 2];
      // A threshold at or past the last bin sends every bin left and leaves the right sums at
      // zero.
      if (b <= threshold) {
        left_gradient += pair[0];
        left_hessian += pair[1];
      } else {
        right_gradient += pair[0];
        right_hessian += pair[1];
      }
    }
    total += plain_gain_per_output(left_gradient, left_hessian, right_gradient, right_hessian, lambda_l2);
  }
  return total;
}

float threshold_split_gain_morph(std::span<const float> feature_bins, std::size_t n_outputs, std::size_t threshold,
                                 const JointMorphContext& morph, float lambda_l2) noexcept {
  const std::size_t bins = n_outputs == 0 ? 0 : feature_bins.size() / (n_outputs * 2);
  float total = 0.0f;
  for (std::size_t k = 0; k < n_outputs; ++k) {
    float left_gradient = 0.0f, left_hessian = 0.0f, right_gradient = 0.0f, right_hessian = 0.0f;
    std::uint32_t left_count = 0, right_count = 0;
    for (std::size_t b = 0; b < bins; ++b) {
      const float* pair = &feature_bins[(b * n_outputs + k) * 2];
      // Each bin is rounded up before the side's counts are added, so two bins with hessian sums
      // of 0.5 count as 2 rows, not 1.
      const std::uint32_t estimate = estimate_row_count(pair[1]);
      if (b <= threshold) {
        left_gradient += pair[0];
        left_hessian += pair[1];
        left_count = saturating_add(left_count, estimate);
      } else {
        right_gradient += pair[0];
        right_hessian += pair[1];
        right_count = saturating_add(right_count, estimate);
      }
    }
    total += morph_gain_per_output(left_count, right_count, morph.precomputed, morph.iteration, morph.total_rounds,
                                   left_gradient, left_hessian, right_gradient, right_hessian, lambda_l2,
                                   morph.config.evolution_pressure, morph.ema_means[k], morph.ema_stds[k]);
  }
  return total;
}

float compute_multi_output_split_gain(const MultiOutputHistogram& histogram, std::size_t feature,
                                      std::size_t threshold_bin, float lambda_l2) {
  return threshold_split_gain(histogram.feature_bins(feature), histogram.n_outputs, threshold_bin, lambda_l2);
}

float compute_multi_output_split_gain_morph(const MultiOutputHistogram& histogram, std::size_t feature,
                                            std::size_t threshold_bin, const JointMorphContext& morph,
                                            float lambda_l2) {
  return threshold_split_gain_morph(histogram.feature_bins(feature), histogram.n_outputs, threshold_bin, morph,
                                    lambda_l2);
}

}  // namespace quorlane
