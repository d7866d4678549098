// Pair-based ranking objectives over query groups: LambdaMART ("rank_ndcg")
// and RankNet-style pairwise ("rank_pairwise"). Both accept sample weights
// and never read them. A document that should rank higher receives a
// negative gradient.
#pragma once

#include <utility>

#include "engine/objectives/ranking_groups.h"

namespace quorlane {

// 1 / (1 + exp(d)) in f32 for d = score_hi - score_lo, the probability that
// the pair is mis-ordered: 1 / (1 + exp(d)) for d <= 0 and e / (1 + e) with
// e = exp(-d) otherwise, so that no large |d| overflows. Both forms take
// exp(-|d|) (equal to exp(d) for d <= 0, -0 included) and differ only in
// the numerator, so the sign selects instead of branching; NaN gives NaN.
inline float pair_misorder_probability(float d) {
  const float e = std::exp(-std::fabs(d));
  return (d <= 0.0f ? 1.0f : e) / (1.0f + e);
}

// The pairs of one group's documents whose labels differ, in the order
// a ascending, b > a ascending. The document with the larger label is "hi"
// (b when either label is NaN). visit(a, b, a_is_hi) is called per pair.
// The gradient loops spell this loop out so that they can keep document a's
// sums in registers across the inner loop (a receives no other update there,
// so every document's additions stay in pair order).
template <typename Visit>
inline void for_each_label_differing_pair(const float* labels, std::size_t m, Visit&& visit) {
  for (std::size_t a = 0; a < m; ++a) {
    const float label_a = labels[a];
    for (std::size_t b = a + 1; b < m; ++b) {
      const float label_b = labels[b];
      if (label_a == label_b) continue;
      visit(a, b, label_a > label_b);
    }
  }
}

// score[hi] - score[lo] from the pair's (a, b) order: b - a is the exact
// negation of a - b.
inline float hi_minus_lo(float score_a, float score_b, bool a_is_hi) {
  const float diff = score_a - score_b;
  return a_is_hi ? diff : -diff;
}

// Mean over all label-differing pairs of all groups of log(1 + exp(-(s_hi -
// s_lo))), in f64; 0 when there is no pair.
float mean_pair_logistic_loss(std::span<const std::size_t> layout, std::span<const float> predictions,
                              std::span<const float> targets);

class LambdaMARTObjective final : public RankingObjective {
 public:
  static constexpr std::string_view kName = "rank_ndcg";

  explicit LambdaMARTObjective(std::span<const std::uint32_t> group_ids) : RankingObjective(group_ids) {}
  LambdaMARTObjective with_validation_group(std::span<const std::uint32_t> group_ids) && {
    set_validation_group(group_ids);
    return std::move(*this);
  }

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  std::string_view name() const override { return kName; }

 protected:
  float loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                         std::span<const float> targets, WeightsView weights) const override;
};

class PairwiseRankingObjective final : public RankingObjective {
 public:
  static constexpr std::string_view kName = "rank_pairwise";

  explicit PairwiseRankingObjective(std::span<const std::uint32_t> group_ids) : RankingObjective(group_ids) {}
  PairwiseRankingObjective with_validation_group(std::span<const std::uint32_t> group_ids) && {
    set_validation_group(group_ids);
    return std::move(*this);
  }

  // The raw accumulators (gradient, hessian), one value per prediction, with
  // no hessian floor. Throws when the layout reaches beyond the inputs.
  static std::pair<std::vector<float>, std::vector<float>> pairwise_gradients(std::span<const std::size_t> layout,
                                                                              std::span<const float> predictions,
                                                                              std::span<const float> targets);

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  // Writes (gradient, max(hessian, 1e-7)) without the finiteness check.
  void compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                              WeightsView weights, std::vector<GradientPair>& out) const override;
  std::string_view name() const override { return kName; }

 protected:
  float loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                         std::span<const float> targets, WeightsView weights) const override;
};

// Builds the validated pairs (gradient[i], max(hessian[i], 1e-7)) of the
// ranking accumulators; the first rejected pair throws EngineError::Core.
std::vector<GradientPair> floored_ranking_pairs(std::span<const float> gradients, std::span<const float> hessians);

// |NDCG change| when two documents swap positions:
// |((-1 / t_lo) + (1 / t_hi)) x (gain_hi - gain_lo)| x (1 / ideal), with
// t = log2(rank + 2). It takes the reciprocals 1 / t of both documents
// (-(1 / t) equals (-1) / t exactly) and is symmetric in the two documents:
// swapping them negates both factors exactly, which the absolute value
// removes, so callers need not order them.
inline float lambda_delta(float inverse_log_a, float inverse_log_b, float gain_a, float gain_b, float inverse_ideal) {
  return std::fabs((inverse_log_a - inverse_log_b) * (gain_a - gain_b)) * inverse_ideal;
}

}  // namespace quorlane
