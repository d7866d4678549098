#include "engine/objectives/pair_ranking.h"

#include <cmath>

#include "core/numeric.h"

namespace quorlane {

std::vector<GradientPair> floored_ranking_pairs(std::span<const float> gradients, std::span<const float> hessians) {
  std::vector<GradientPair> pairs;
  pairs.reserve(gradients.size());
  for (std::size_t i = 0; i < gradients.size(); ++i) {
    pairs.push_back(objective_checks::checked_pair(gradients[i], max_ignoring_nan(hessians[i], kRankingHessianFloor)));
  }
  return pairs;
}

// ---- LambdaMART ----

std::vector<GradientPair> LambdaMARTObjective::compute_gradients(std::span<const float> predictions,
                                                                 std::span<const float> targets,
                                                                 WeightsView /*weights*/) const {
  check_training_layout(predictions, targets);
  const std::size_t n = predictions.size();
  std::vector<float> gradients(n, 0.0f);
  std::vector<float> hessians(n, 0.0f);
  std::vector<std::uint32_t> order;
  std::vector<float> gains;
  std::vector<float> inverse_log;  // per document: 1 / log2(rank + 2)
  for (std::size_t g = 0; g + 1 < group_boundaries.size(); ++g) {
    const std::size_t start = group_boundaries[g];
    const std::size_t m = group_boundaries[g + 1] - start;
    const std::span<const float> labels = targets.subspan(start, m);
    const std::span<const float> scores = predictions.subspan(start, m);
    const float ideal = ideal_dcg(labels, m);
    if (ideal <= 0.0f) continue;  // a NaN ideal does not skip
    score_descending_order(scores, order);
    gains.resize(m);
    inverse_log.resize(m);
    for (std::size_t d = 0; d < m; ++d) gains[d] = ranking_gain(labels[d]);
    for (std::size_t rank = 0; rank < m; ++rank) inverse_log[order[rank]] = ranking_discount(rank);
    const float inverse_ideal = 1.0f / ideal;
    accumulate_pair_lambdas(labels.data(), scores.data(), m, gradients.data() + start, hessians.data() + start,
                            [&](std::size_t a, std::size_t b) {
                              return lambda_delta(inverse_log[a], inverse_log[b], gains[a], gains[b], inverse_ideal);
                            });
  }
  return floored_ranking_pairs(gradients, hessians);
}

float LambdaMARTObjective::loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                                            std::span<const float> targets, WeightsView /*weights*/) const {
  return mean_ndcg_loss(layout, predictions, targets);
}

// ---- pairwise ----

std::pair<std::vector<float>, std::vector<float>> PairwiseRankingObjective::pairwise_gradients(
    std::span<const std::size_t> layout, std::span<const float> predictions, std::span<const float> targets) {
  check_layout_covers(layout, predictions, targets);
  const std::size_t n = predictions.size();
  std::vector<float> gradients(n, 0.0f);
  std::vector<float> hessians(n, 0.0f);
  for (std::size_t g = 0; g + 1 < layout.size(); ++g) {
    const std::size_t start = layout[g];
    const std::size_t m = layout[g + 1] - start;
    if (m < 2) continue;
    // Every pair weighs the same: gradient[hi] -= rho, gradient[lo] += rho.
    accumulate_pair_lambdas(targets.data() + start, predictions.data() + start, m, gradients.data() + start,
                            hessians.data() + start, [](std::size_t, std::size_t) { return 1.0f; });
  }
  return {std::move(gradients), std::move(hessians)};
}

std::vector<GradientPair> PairwiseRankingObjective::compute_gradients(std::span<const float> predictions,
                                                                      std::span<const float> targets,
                                                                      WeightsView /*weights*/) const {
  const auto [gradients, hessians] = pairwise_gradients(group_boundaries, predictions, targets);
  return floored_ranking_pairs(gradients, hessians);
}

void PairwiseRankingObjective::compute_gradients_into(std::span<const float> predictions,
                                                      std::span<const float> targets, WeightsView /*weights*/,
                                                      std::vector<GradientPair>& out) const {
  const auto [gradients, hessians] = pairwise_gradients(group_boundaries, predictions, targets);
  const std::size_t n = gradients.size();
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = GradientPair{gradients[i], max_ignoring_nan(hessians[i], kRankingHessianFloor)};
  }
}

float PairwiseRankingObjective::loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                                                 std::span<const float> targets, WeightsView /*weights*/) const {
  return mean_pair_logistic_loss(layout, predictions, targets);
}

float mean_pair_logistic_loss(std::span<const std::size_t> layout, std::span<const float> predictions,
                              std::span<const float> targets) {
  check_layout_covers(layout, predictions, targets);
  double sum = 0.0;
  std::uint64_t count = 0;
  for (std::size_t g = 0; g + 1 < layout.size(); ++g) {
    const std::size_t start = layout[g];
    const std::size_t m = layout[g + 1] - start;
    const float* scores = predictions.data() + start;
    for_each_label_differing_pair(targets.data() + start, m, [&](std::size_t a, std::size_t b, bool a_is_hi) {
      const double x = static_cast<double>(hi_minus_lo(scores[a], scores[b], a_is_hi));
      // ln(1 + exp(-x)) for x >= 0, ln(1 + exp(x)) - x otherwise (and for
      // NaN); both share ln(1 + exp(-|x|)), so the sign only selects.
      const double shared = std::log1p(std::exp(-std::fabs(x)));
      sum += x >= 0.0 ? shared : shared - x;
      ++count;
    });
  }
  if (count == 0) return 0.0f;
  return static_cast<float>(sum / static_cast<double>(count));
}

}  // namespace quorlane
