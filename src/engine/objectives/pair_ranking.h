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
// accumulate_pair_lambdas spells this loop out so that it can keep document
// a's sums in registers across the inner loop.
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

// Adds the lambdas of every label-differing pair of one group's m documents
// to the group's accumulators: gradient[hi] += (-rho) x delta and
// gradient[lo] -= the same, the hessian of both += ((1 - rho) x rho) x delta,
// with rho from the scores and delta = pair_delta(a, b) (a constant 1 for the
// plain pairwise loss; x 1 is exact). The updates are written for a as
// += (+-lambda) and for b as -= (+-lambda), which is exact. Document a's sums
// stay in registers across the inner loop: a receives no other update there,
// so every document's additions stay in pair order.
template <typename PairDelta>
inline void accumulate_pair_lambdas(const float* labels, const float* scores, std::size_t m, float* grad, float* hess,
                                    PairDelta&& pair_delta) {
  for (std::size_t a = 0; a < m; ++a) {
    const float label_a = labels[a];
    const float score_a = scores[a];
    float grad_a = grad[a];
    float hess_a = hess[a];
    for (std::size_t b = a + 1; b < m; ++b) {
      const float label_b = labels[b];
      if (label_a == label_b) continue;
      const bool a_is_hi = label_a > label_b;
      const float rho = pair_misorder_probability(hi_minus_lo(score_a, scores[b], a_is_hi));
      const float delta = pair_delta(a, b);
      const float lambda = (-rho) * delta;
      const float signed_lambda = a_is_hi ? lambda : -lambda;
      grad_a += signed_lambda;
      grad[b] -= signed_lambda;
      const float w = ((1.0f - rho) * rho) * delta;
      hess_a += w;
      hess[b] += w;
    }
    grad[a] = grad_a;
    hess[a] = hess_a;
  }
}

// Mean over all label-differing pairs of all groups of log(1 + exp(-(s_hi -
// s_lo))), in f64; 0 when there is no pair.
float mean_pair_logistic_loss(std::span<const std::size_t> layout, std::span<const float> predictions,
                              std::span<const float> targets);

class LambdaMARTObjective final : public RankingObjectiveBase<LambdaMARTObjective> {
 public:
  static constexpr std::string_view kName = "rank_ndcg";

  explicit LambdaMARTObjective(std::span<const std::uint32_t> group_ids) : RankingObjectiveBase(group_ids) {}

  std::vector<GradientPair> compute_gradients(std::span<const float> predictions, std::span<const float> targets,
                                              WeightsView weights) const override;
  // compute_gradients written into `out`; on failure `out` is left as it was.
  void compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                              WeightsView weights, std::vector<GradientPair>& out) const override;

 protected:
  float loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                         std::span<const float> targets, WeightsView weights) const override;
};

class PairwiseRankingObjective final : public RankingObjectiveBase<PairwiseRankingObjective> {
 public:
  static constexpr std::string_view kName = "rank_pairwise";

  explicit PairwiseRankingObjective(std::span<const std::uint32_t> group_ids) : RankingObjectiveBase(group_ids) {}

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

 protected:
  float loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                         std::span<const float> targets, WeightsView weights) const override;
};

// The smallest hessian a ranking objective hands out.
inline constexpr float kRankingHessianFloor = 1e-7f;

// Builds the validated pairs (gradient[i], max(hessian[i], 1e-7)) of the
// ranking accumulators; the first rejected pair throws EngineError::Core.
std::vector<GradientPair> floored_ranking_pairs(std::span<const float> gradients, std::span<const float> hessians);

// The same pairs written into `out` once every pair has passed; the first
// rejected pair throws and leaves `out` as it was.
void floored_ranking_pairs_into(std::span<const float> gradients, std::span<const float> hessians,
                                std::vector<GradientPair>& out);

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
