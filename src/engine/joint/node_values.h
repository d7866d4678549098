// Node value vectors, their histogram estimates and the factor split penalty
// of the joint trainer.
//
// A split stores the two children's own value vectors (one f32 per output),
// computed from their rows. Candidates are scored with quick estimates from
// the node histogram; under split-penalty neutralisation a candidate's gain
// loses (P x penalty) / n, P measuring how strongly the two estimated
// children load on the per-row factor exposures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "core/gradient.h"
#include "core/histogram.h"
#include "engine/joint/gradients.h"

namespace quorlane {

struct JointValueOptions {
  float lambda_l1 = 0.0f;
  float lambda_l2 = 0.0f;
  // The robust solver's radius: present when the solver is DRO with a
  // configured radius above 0.
  std::optional<float> dro_coefficient;
};

// The value vector of a row set: per output, -G' / leaf_denominator(H, l2)
// with G' the soft-thresholded (and, with a DRO coefficient, widened) gradient sum,
// sums over the rows in list order. Writes n_outputs values into `out`;
// `scratch` holds the sums between calls.
void node_value_vector(const JointGradients& gradients, std::span<const std::uint32_t> rows,
                       const JointValueOptions& options, std::vector<float>& out, std::vector<float>& scratch);

// The sums node_value_vector reads: per lane, the listed rows' packed lanes
// (`sums`, 2K values) and their squares (`squares`, 2K values; the gradient
// lanes 2k hold G2_k), each a fold over the rows in list order.
void joint_row_sums(const JointGradients& gradients, std::span<const std::uint32_t> rows, float* sums, float* squares);

// The value vector from joint_row_sums' sums.
void node_value_vector_from_sums(const float* sums, const float* squares, std::size_t n_outputs, std::uint32_t count,
                                 const JointValueOptions& options, std::vector<float>& out);

// One side's rows: their indices and, in the same order, their packed lanes
// (row i's 2K lanes at lanes + i * 2K).
struct JointSideRows {
  std::span<const std::uint32_t> rows;
  const float* lanes = nullptr;
};

// joint_row_sums' sums of one side's rows together with the side's
// statistics: `stats` gets the gradients and the hessians of the rows over
// every output, outputs outside, rows inside, each one fold from 0 (its count
// and squared sum are left as they are). `pairs` holds the same gradients,
// one list of row_count pairs per output; `scratch` is reused.
void joint_side_sums(JointSideRows side, std::span<const std::vector<GradientPair>> pairs, float* sums, float* squares,
                     HistogramBin& stats, std::vector<float>& scratch);

// The estimate of one side from its sums: -S(G, max(l1, 0)) /
// leaf_denominator(H, l2); the DRO widening is always zero here (one row, no
// squared sum).
inline float estimated_side_value(float gradient, float hessian, std::optional<float> dro_coefficient, float lambda_l2,
                                  float lambda_l1) noexcept {
  return -leaf_effective_gradient(1, dro_coefficient, gradient, 0.0f, lambda_l1) / leaf_denominator(hessian, lambda_l2);
}

// (left, right) estimates of a numeric split over one feature's bins (bins x
// n_outputs x 2 values): bins <= threshold left, all others (the missing bin
// among them) right.
std::pair<std::vector<float>, std::vector<float>> derive_kvec_leaves_from_threshold_histogram(
    std::span<const float> feature_bins, std::size_t n_outputs, std::size_t threshold,
    std::optional<float> dro_coefficient, float lambda_l2, float lambda_l1);

// The same for a categorical split: bins 0..min(C, 64)-1 only, a bin left
// when its bit is set.
std::pair<std::vector<float>, std::vector<float>> derive_kvec_leaves_from_categorical_histogram(
    std::span<const float> feature_bins, std::size_t n_outputs, std::uint64_t category_bitset,
    std::size_t category_count, std::optional<float> dro_coefficient, float lambda_l2, float lambda_l1);

// Whether a non-missing bin goes left: below 64 with its bit set
// (categorical), or at most the threshold (numeric).
inline bool joint_bin_goes_left(std::uint8_t bin, bool is_categorical, std::uint64_t category_bitset,
                                std::uint32_t threshold_bin) noexcept {
  if (is_categorical) return bin < 64 && ((category_bitset >> bin) & 1u) != 0;
  return bin <= threshold_bin;
}

// (S_L, S_R): the exposures of the listed rows summed per side, rows in list
// order; rows in the missing bin 255 are on neither side.
std::pair<std::vector<float>, std::vector<float>> accumulate_factor_sums_for_threshold(
    const BinnedMatrix& binned, const FactorExposureMatrix& exposures, std::span<const std::uint32_t> rows,
    std::size_t feature, std::uint32_t threshold_bin, bool is_categorical, std::uint64_t category_bitset);

// P = sum over outputs of [sum over factors of (S_L[f] v_L,k + S_R[f]
// v_R,k)^2], each inner sum started at 0 and added to the outer one.
float factor_penalty_loading(std::span<const float> left_values, std::span<const float> right_values,
                             std::span<const float> left_sums, std::span<const float> right_sums) noexcept;

// gain - (P x penalty) / n.
inline float penalised_gain(float gain, float loading, float split_penalty, float node_rows) noexcept {
  return gain - (loading * split_penalty) / node_rows;
}

}  // namespace quorlane
