// Pair-based ranking objectives over query groups: LambdaMART ("rank_ndcg")
// and RankNet-style pairwise ("rank_pairwise"). Both accept sample weights
// and never read them. A document that should rank higher receives a
// negative gradient.
#pragma once

#include <utility>

#include "engine/objectives/ranking_groups.h"

namespace quorlane {

// 1 / (1 + exp(score_hi - score_lo)) in f32, the probability that the pair is
// mis-ordered, in a form that does not overflow for large differences; a NaN
// difference gives NaN.
inline float pair_misorder_probability(float score_hi, float score_lo) {
  const float d = score_hi - score_lo;
  if (d <= 0.0f) return 1.0f / (1.0f + std::exp(d));
  const float e = std::exp(-d);
  return e / (1.0f + e);
}

// Calls visit(hi, lo) for every pair of a group's documents whose labels
// differ: a ascending, b > a ascending; hi is the document with the larger
// label (b when either label is NaN).
template <typename Visit>
inline void for_each_label_differing_pair(const float* labels, std::size_t m, Visit&& visit) {
  for (std::size_t a = 0; a < m; ++a) {
    const float label_a = labels[a];
    for (std::size_t b = a + 1; b < m; ++b) {
      const float label_b = labels[b];
      if (label_a == label_b) continue;
      if (label_a > label_b) {
        visit(a, b);
      } else {
        visit(b, a);
      }
    }
  }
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

// |NDCG change| when the documents hi and lo swap positions:
// |((-1 / t_lo) + (1 / t_hi)) x (gain_hi - gain_lo)| x (1 / ideal), with
// t = log2(rank + 2). Takes the reciprocals 1 / t of both documents;
// -(1 / t) equals (-1) / t exactly, so precomputed reciprocals change nothing.
inline float lambda_delta(float inverse_log_hi, float inverse_log_lo, float gain_hi, float gain_lo,
                          float inverse_ideal) {
  return std::fabs(((-inverse_log_lo) + inverse_log_hi) * (gain_hi - gain_lo)) * inverse_ideal;
}

}  // namespace quorlane
