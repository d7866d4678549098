// The multi-output histogram of one tree node and the numeric split gains of
// the joint trainer.
//
// A split is scored by adding up, over the K outputs in ascending order, the
// gain the same split would have for each output alone. All arithmetic is
// f32 in the order written here; the fast node search (node_search.h) must
// reproduce these functions bit for bit and is tested against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/histogram.h"
#include "engine/joint/morph_context.h"
#include "engine/morph.h"

namespace quorlane {

// Interleaved (gradient sum, hessian sum) pairs: the pair of feature f, bin
// b, output k starts at ((f * bins_per_feature + b) * n_outputs + k) * 2.
struct MultiOutputHistogram {
  std::vector<float> data;
  std::size_t feature_count = 0;
  std::size_t bins_per_feature = 0;
  std::size_t n_outputs = 0;

  static MultiOutputHistogram zeroed(std::size_t feature_count, std::size_t bins_per_feature, std::size_t n_outputs);

  // The bins_per_feature * n_outputs * 2 values of one feature.
  std::span<const float> feature_bins(std::size_t feature) const noexcept {
    const std::size_t width = bins_per_feature * n_outputs * 2;
    return std::span<const float>(data).subspan(feature * width, width);
  }
};

// Row-count estimate of a hessian sum h: ceil(h) saturated to u32 and at
// least 1 for a finite h > 0; 0 for zero, negative, infinite or NaN sums.
std::uint32_t estimate_row_count(float hessian_sum) noexcept;

inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t sum = a + b;
  return sum < a ? UINT32_MAX : sum;
}

// Adds row r's K (gradient, hessian) pairs into the bin bins[r] of `feature`,
// rows in order, outputs in order. `gradients` and `hessians` are row-major
// (row r, output k at r * K + k) over the same rows as `bins`.
void build_multi_output_histogram_inplace(MultiOutputHistogram& histogram, std::size_t feature,
                                          std::span<const std::uint8_t> bins, std::span<const float> gradients,
                                          std::span<const float> hessians, std::size_t n_outputs);

// One output's plain gain: GL^2/leaf_denominator(HL, l2) +
// GR^2/leaf_denominator(HR, l2) - G^2/leaf_denominator(H, l2), added and
// subtracted in this order.
inline float plain_gain_per_output(float left_gradient, float left_hessian, float right_gradient, float right_hessian,
                                   float lambda_l2) noexcept {
  const float gradient = right_gradient + left_gradient;
  const float hessian = right_hessian + left_hessian;
  return left_gradient * left_gradient / leaf_denominator(left_hessian, lambda_l2) +
         right_gradient * right_gradient / leaf_denominator(right_hessian, lambda_l2) -
         gradient * gradient / leaf_denominator(hessian, lambda_l2);
}

// One output's morph gain for given side sums and side count estimates: the
// plain gain (right term first) blended with the information term unless the
// round is in warm-up or the blend is negligible, then the balance penalty.
float morph_gain_per_output(std::uint32_t left_count, std::uint32_t right_count, const MorphPrecomputed& precomputed,
                            std::uint32_t iteration, std::uint32_t total_rounds, float left_gradient,
                            float left_hessian, float right_gradient, float right_hessian, float lambda_l2,
                            float evolution_pressure, float ema_mean, float ema_std) noexcept;

// Summed plain gain of sending the bins <= threshold left over one feature's
// bins (all of them walked in ascending order per output; the missing bin is
// always right).
float threshold_split_gain(std::span<const float> feature_bins, std::size_t n_outputs, std::size_t threshold,
                           float lambda_l2) noexcept;

// The same scored with morph_gain_per_output and the bins' count estimates.
// The context's mean and spread lists must hold n_outputs entries.
float threshold_split_gain_morph(std::span<const float> feature_bins, std::size_t n_outputs, std::size_t threshold,
                                 const JointMorphContext& morph, float lambda_l2) noexcept;

float compute_multi_output_split_gain(const MultiOutputHistogram& histogram, std::size_t feature,
                                      std::size_t threshold_bin, float lambda_l2);

float compute_multi_output_split_gain_morph(const MultiOutputHistogram& histogram, std::size_t feature,
                                            std::size_t threshold_bin, const JointMorphContext& morph, float lambda_l2);

}  // namespace quorlane
