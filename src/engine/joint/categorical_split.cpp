/*
 * Finds, for one categorical feature, the set of categories to send left that scores best over
 * every output. The core search sums each output's gradient and hessian over the categories,
 * orders the categories by output 0's leaf-value key, then walks the proper prefixes of that
 * order, keeping running left sums so each prefix adds one category's pairs. Each prefix is scored
 * either by the plain gain summed over outputs or, with a morph context, by morph_gain_per_output
 * with row counts estimated from hessians. The two find_ wrappers read one feature's bins from a
 * histogram and run the search with a fresh scratch.
 */
#include "engine/joint/categorical_split.h"

#include "core/key_sort.h"

namespace quorlane {

std::optional<MultiOutputCategoricalSplit> best_multi_output_categorical_split(
    std::span<const float> feature_bins, std::size_t n_outputs, std::size_t category_count, float lambda_l2,
    const JointMorphContext* morph, CategoricalSearchScratch& scratch) {
  const std::size_t c_count = category_count;
  // Fewer than 2 categories cannot be split, and more than 64 would not fit the 64-bit category
  // set.
  if (c_count < 2 || c_count > 64 || n_outputs == 0) return std::nullopt;
  const std::size_t stride = n_outputs * 2;
  // Bins are category-major with n_outputs (gradient, hessian) pairs each: with 3 outputs the
  // stride is 6, and category 2's pair for output 1 starts at 2 * 6 + 2 = 14.
  const auto pair_of = [&](std::size_t category, std::size_t k) { return &feature_bins[category * stride + 2 * k]; };

  // Every sum and count is reset here, so scratch reused across features carries nothing over.
  scratch.totals.assign(stride, 0.0f);
  scratch.left.assign(stride, 0.0f);
  scratch.total_counts.assign(n_outputs, 0);
  scratch.left_counts.assign(n_outputs, 0);
  for (std::size_t c = 0; c < c_count; ++c) {
    for (std::size_t k = 0; k < n_outputs; ++k) {
      const float* pair = pair_of(c, k);
      scratch.totals[2 * k] += pair[0];
      scratch.totals[2 * k + 1] += pair[1];
      // Row counts are only read by the morph gain, so the plain search skips estimating them.
      if (morph != nullptr) {
        scratch.total_counts[k] = saturating_add(scratch.total_counts[k], estimate_row_count(pair[1]));
      }
    }
  }

  scratch.order.resize(c_count);
  scratch.keys.resize(c_count);
  for (std::size_t c = 0; c < c_count; ++c) {
    const float* pair = pair_of(c, 0);
    scratch.order[c] = static_cast<std::uint32_t>(c);
    // Only output 0 decides the order; the other outputs are scored along that same order.
    scratch.keys[c] = pair[0] / leaf_denominator(pair[1], lambda_l2);
  }
  stable_sort_by_key(std::span<std::uint32_t>(scratch.order), std::span<float>(scratch.keys));

  float best = 0.0f;
  std::optional<std::size_t> best_prefix;
  // Stops one short so the right side always keeps at least one category.
  for (std::size_t i = 0; i + 1 < c_count; ++i) {
    const std::uint32_t category = scratch.order[i];
    float score = 0.0f;
    for (std::size_t k = 0; k < n_outputs; ++k) {
      const float* pair = pair_of(category, k);
      // The left sums grow with each prefix, so after step i they hold categories order[0..i].
      const float left_gradient = scratch.left[2 * k] += pair[0];
      const float left_hessian = scratch.left[2 * k + 1] += pair[1];
      const float total_gradient = scratch.totals[2 * k];
      const float total_hessian = scratch.totals[2 * k + 1];
      const float right_gradient = total_gradient - left_gradient;
      const float right_hessian = total_hessian - left_hessian;
      if (morph == nullptr) {
        score += right_gradient * right_gradient / leaf_denominator(right_hessian, lambda_l2) +
                 left_gradient * left_gradient / leaf_denominator(left_hessian, lambda_l2) -
                 total_gradient * total_gradient / leaf_denominator(total_hessian, lambda_l2);
      } else {
        const std::uint32_t left_count = scratch.left_counts[k] =
            saturating_add(scratch.left_counts[k], estimate_row_count(pair[1]));
        const std::uint32_t total_count = scratch.total_counts[k];
        // Clamped to 0 so the unsigned right count cannot wrap when the left estimate reaches or
        // passes the total.
        const std::uint32_t right_count = total_count > left_count ? total_count - left_count : 0;
        score +=
            morph_gain_per_output(left_count, right_count, morph->precomputed, morph->iteration, morph->total_rounds,
                                  left_gradient, left_hessian, right_gradient, right_hessian, lambda_l2,
                                  morph->config.evolution_pressure, morph->ema_means[k], morph->ema_stds[k]);
      }
    }
    // Strictly greater: a score of 0 or less never wins, and a later prefix with an equal score
    // does not replace an earlier one.
    if (score > best) {
      best = score;
      best_prefix = i;
    }
  }
  if (!best_prefix) return std::nullopt;
  MultiOutputCategoricalSplit split;
  // Every id in order is below category_count, at most 64, so the mask leaves each id unchanged.
  for (std::size_t i = 0; i <= *best_prefix; ++i) split.category_bitset |= std::uint64_t{1} << (scratch.order[i] & 63);
  split.gain = best;
  split.category_count = static_cast<std::uint32_t>(category_count);
  return split;
}

std::optional<MultiOutputCategoricalSplit> find_best_multi_output_categorical_split(
    const MultiOutputHistogram& histogram, std::size_t feature, std::size_t category_count, float lambda_l2) {
  // A fresh scratch per call; best_multi_output_categorical_split lets a caller reuse one instead.
  CategoricalSearchScratch scratch;
  return best_multi_output_categorical_split(histogram.feature_bins(feature), histogram.n_outputs, category_count,
                                             lambda_l2, nullptr, scratch);
}

std::optional<MultiOutputCategoricalSplit> find_best_multi_output_categorical_split_morph(
    const MultiOutputHistogram& histogram, std::size_t feature, std::size_t category_count,
    const JointMorphContext& morph, float lambda_l2) {
  CategoricalSearchScratch scratch;
  return best_multi_output_categorical_split(histogram.feature_bins(feature), histogram.n_outputs, category_count,
                                             lambda_l2, &morph, scratch);
}

}  // namespace quorlane
