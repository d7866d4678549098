#include "engine/joint/node_values.h"

#include "engine/joint/histogram.h"

namespace quorlane {

void node_value_vector(const JointGradients& gradients, std::span<const std::uint32_t> rows,
                       const JointValueOptions& options, std::vector<float>& out, std::vector<float>& scratch) {
  const std::size_t outputs = gradients.n_outputs;
  const std::size_t lanes = gradients.lanes();
  // (G_k, H_k) pairs, then G2_k: each a fold over the rows in list order.
  scratch.assign(lanes + outputs, 0.0f);
  float* sums = scratch.data();
  float* squares = sums + lanes;
  for (const std::uint32_t r : rows) {
    const float* row = gradients.row(r);
    for (std::size_t lane = 0; lane < lanes; ++lane) sums[lane] += row[lane];
    for (std::size_t k = 0; k < outputs; ++k) squares[k] += row[2 * k] * row[2 * k];
  }
  out.resize(outputs);
  const auto count = static_cast<std::uint32_t>(rows.size());
  for (std::size_t k = 0; k < outputs; ++k) {
    const float effective =
        leaf_effective_gradient(count, options.dro_coefficient, sums[2 * k], squares[k], options.lambda_l1);
    out[k] = -effective / ((sums[2 * k + 1] + options.lambda_l2) + kJointEpsilon);
  }
}

namespace {

// Per output, the sums of the bins `side_of(b)` puts left (true) or right
// (false) among bins [0, bin_limit), and the estimates from them.
template <typename SideOf>
std::pair<std::vector<float>, std::vector<float>> estimate_sides(std::span<const float> feature_bins,
                                                                 std::size_t n_outputs, std::size_t bin_limit,
                                                                 SideOf&& side_of, std::optional<float> dro_coefficient,
                                                                 float lambda_l2, float epsilon, float lambda_l1) {
  std::pair<std::vector<float>, std::vector<float>> values;
  values.first.resize(n_outputs);
  values.second.resize(n_outputs);
  for (std::size_t k = 0; k < n_outputs; ++k) {
    float left_gradient = 0.0f, left_hessian = 0.0f, right_gradient = 0.0f, right_hessian = 0.0f;
    for (std::size_t b = 0; b < bin_limit; ++b) {
      const float* pair = &feature_bins[(b * n_outputs + k) * 2];
      if (side_of(b)) {
        left_gradient += pair[0];
        left_hessian += pair[1];
      } else {
        right_gradient += pair[0];
        right_hessian += pair[1];
      }
    }
    values.first[k] = estimated_side_value(left_gradient, left_hessian, dro_coefficient, lambda_l2, epsilon, lambda_l1);
    values.second[k] =
        estimated_side_value(right_gradient, right_hessian, dro_coefficient, lambda_l2, epsilon, lambda_l1);
  }
  return values;
}

}  // namespace

std::pair<std::vector<float>, std::vector<float>> derive_kvec_leaves_from_threshold_histogram(
    std::span<const float> feature_bins, std::size_t n_outputs, std::size_t threshold,
    std::optional<float> dro_coefficient, float lambda_l2, float epsilon, float lambda_l1) {
  const std::size_t bins = n_outputs == 0 ? 0 : feature_bins.size() / (n_outputs * 2);
  return estimate_sides(
      feature_bins, n_outputs, bins, [&](std::size_t b) { return b <= threshold; }, dro_coefficient, lambda_l2, epsilon,
      lambda_l1);
}

std::pair<std::vector<float>, std::vector<float>> derive_kvec_leaves_from_categorical_histogram(
    std::span<const float> feature_bins, std::size_t n_outputs, std::uint64_t category_bitset,
    std::size_t category_count, std::optional<float> dro_coefficient, float lambda_l2, float epsilon, float lambda_l1) {
  const std::size_t limit = category_count < 64 ? category_count : 64;
  return estimate_sides(
      feature_bins, n_outputs, limit, [&](std::size_t b) { return ((category_bitset >> b) & 1u) != 0; },
      dro_coefficient, lambda_l2, epsilon, lambda_l1);
}

std::pair<std::vector<float>, std::vector<float>> accumulate_factor_sums_for_threshold(
    const BinnedMatrix& binned, const FactorExposureMatrix& exposures, std::span<const std::uint32_t> rows,
    std::size_t feature, std::uint32_t threshold_bin, bool is_categorical, std::uint64_t category_bitset) {
  const std::size_t factors = exposures.factor_count;
  std::pair<std::vector<float>, std::vector<float>> sums(std::vector<float>(factors, 0.0f),
                                                         std::vector<float>(factors, 0.0f));
  const std::span<const std::uint8_t> bins = binned.row_major_u8();
  for (const std::uint32_t r : rows) {
    const std::uint8_t bin = bins[static_cast<std::size_t>(r) * binned.feature_count + feature];
    if (bin == 255) continue;
    std::vector<float>& side =
        joint_bin_goes_left(bin, is_categorical, category_bitset, threshold_bin) ? sums.first : sums.second;
    const float* exposure = exposures.values.data() + static_cast<std::size_t>(r) * factors;
    for (std::size_t f = 0; f < factors; ++f) side[f] += exposure[f];
  }
  return sums;
}

float factor_penalty_loading(std::span<const float> left_values, std::span<const float> right_values,
                             std::span<const float> left_sums, std::span<const float> right_sums) noexcept {
  float loading = 0.0f;
  for (std::size_t k = 0; k < left_values.size(); ++k) {
    float inner = 0.0f;
    for (std::size_t f = 0; f < left_sums.size(); ++f) {
      const float exposure_value = left_sums[f] * left_values[k] + right_sums[f] * right_values[k];
      inner += exposure_value * exposure_value;
    }
    loading += inner;
  }
  return loading;
}

}  // namespace quorlane
