#include "engine/objectives/pair_ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/numeric.h"
#include "core/thread_scratch.h"

namespace quorlane {

void floored_ranking_pairs_into(std::span<const float> gradients, std::span<const float> hessians,
                                std::vector<GradientPair>& out) {
  const std::size_t n = gradients.size();
  // The first rejected pair in row order is the error: the rows are checked
  // in chunks on the pool, and the lowest failing chunk reports its first.
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  parallel_for_dynamic(chunks, n >= 4 * kChunk ? region_threads() : 1, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      objective_checks::checked_pair(gradients[i], max_ignoring_nan(hessians[i], kRankingHessianFloor));
    }
  });
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = {gradients[i], max_ignoring_nan(hessians[i], kRankingHessianFloor)};
}

std::vector<GradientPair> floored_ranking_pairs(std::span<const float> gradients, std::span<const float> hessians) {
  std::vector<GradientPair> pairs;
  floored_ranking_pairs_into(gradients, hessians, pairs);
  return pairs;
}

// ---- LambdaMART ----

namespace {

// One thread's per-group buffers, kept across groups and calls.
struct LambdaScratch {
  std::vector<float> sorted;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> buffer;
  std::vector<float> gains;
  std::vector<float> inverse_log;  // per document: 1 / log2(rank + 2)
};

// The LambdaMART accumulators of every group, group runs on the pool; each
// group writes only its own rows.
void accumulate_lambdamart(std::span<const std::size_t> layout, std::span<const float> predictions,
                           std::span<const float> targets, float* gradients, float* hessians) {
  for_each_group_run(layout, [&](std::size_t first, std::size_t end) {
    LambdaScratch& s = thread_scratch<LambdaScratch>();
    for (std::size_t g = first; g < end; ++g) {
      const std::size_t start = layout[g];
      const std::size_t m = layout[g + 1] - start;
      const std::span<const float> labels = targets.subspan(start, m);
      const std::span<const float> scores = predictions.subspan(start, m);
      const float ideal = ideal_dcg(labels, m, s.sorted);
      if (ideal <= 0.0f) continue;  // a NaN ideal does not skip
      score_descending_order(scores, s.order, s.buffer);
      // inverse_log grows last: it is long enough only once both are, also
      // after a growth that threw part way (a failed resize leaves its
      // vector as it was).
      if (s.inverse_log.size() < m) {
        s.gains.resize(m);
        s.inverse_log.resize(m);
      }
      for (std::size_t d = 0; d < m; ++d) s.gains[d] = ranking_gain(labels[d]);
      for (std::size_t rank = 0; rank < m; ++rank) s.inverse_log[s.order[rank]] = ranking_discount(rank);
      const float inverse_ideal = 1.0f / ideal;
      const float* gains = s.gains.data();
      const float* inverse_log = s.inverse_log.data();
      accumulate_pair_lambdas(labels.data(), scores.data(), m, gradients + start, hessians + start,
                              [&](std::size_t a, std::size_t b) {
                                return lambda_delta(inverse_log[a], inverse_log[b], gains[a], gains[b],
                                                    inverse_ideal);
                              });
    }
  });
}

}  // namespace

std::vector<GradientPair> LambdaMARTObjective::compute_gradients(std::span<const float> predictions,
                                                                 std::span<const float> targets,
                                                                 WeightsView /*weights*/) const {
  std::vector<GradientPair> pairs;
  compute_gradients_into(predictions, targets, WeightsView{}, pairs);
  return pairs;
}

void LambdaMARTObjective::compute_gradients_into(std::span<const float> predictions, std::span<const float> targets,
                                                 WeightsView /*weights*/, std::vector<GradientPair>& out) const {
  check_training_layout(predictions, targets);
  const std::size_t n = predictions.size();
  std::vector<float> gradients(n, 0.0f);
  std::vector<float> hessians(n, 0.0f);
  accumulate_lambdamart(group_boundaries, predictions, targets, gradients.data(), hessians.data());
  floored_ranking_pairs_into(gradients, hessians, out);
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
  for_each_group_run(layout, [&](std::size_t first, std::size_t end) {
    for (std::size_t g = first; g < end; ++g) {
      const std::size_t start = layout[g];
      const std::size_t m = layout[g + 1] - start;
      if (m < 2) continue;
      // Every pair weighs the same: gradient[hi] -= rho, gradient[lo] += rho.
      accumulate_pair_lambdas(targets.data() + start, predictions.data() + start, m, gradients.data() + start,
                              hessians.data() + start, [](std::size_t, std::size_t) { return 1.0f; });
    }
  });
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
  const std::size_t groups = layout.size() < 2 ? 0 : layout.size() - 1;
  // The pair terms (an exp and a log each) are found group run by group run,
  // each group writing its pairs' slots, and then added one by one in pair
  // order. Pairs grow with the square of a group's size, so the groups are
  // taken in windows of at most kWindowPairs pairs through one buffer; a
  // larger group adds its terms as it finds them, on this thread (the same
  // adds in the same order).
  constexpr std::uint64_t kWindowPairs = std::uint64_t{1} << 20;
  std::vector<std::uint64_t> first_pair(groups + 1, 0);
  for_each_group_run(layout, [&](std::size_t first, std::size_t end) {
    for (std::size_t g = first; g < end; ++g) {
      std::uint64_t pairs = 0;
      for_each_label_differing_pair(targets.data() + layout[g], layout[g + 1] - layout[g],
                                    [&](std::size_t, std::size_t, bool) { ++pairs; });
      first_pair[g + 1] = pairs;
    }
  });
  for (std::size_t g = 0; g < groups; ++g) first_pair[g + 1] += first_pair[g];
  const std::uint64_t count = first_pair[groups];
  if (count == 0) return 0.0f;
  const auto group_terms = [&](std::size_t g, auto&& take) {
    const std::size_t start = layout[g];
    const float* scores = predictions.data() + start;
    for_each_label_differing_pair(targets.data() + start, layout[g + 1] - start,
                                  [&](std::size_t a, std::size_t b, bool a_is_hi) {
                                    const double x = static_cast<double>(hi_minus_lo(scores[a], scores[b], a_is_hi));
                                    // ln(1 + exp(-x)) for x >= 0, ln(1 + exp(x)) - x otherwise (and for
                                    // NaN); both share ln(1 + exp(-|x|)), so the sign only selects.
                                    const double shared = std::log1p(std::exp(-std::fabs(x)));
                                    take(x >= 0.0 ? shared : shared - x);
                                  });
  };
  std::vector<double> terms(static_cast<std::size_t>(std::min(count, kWindowPairs)));
  double sum = 0.0;
  for (std::size_t begin = 0; begin < groups;) {
    std::size_t end = begin + 1;
    while (end < groups && first_pair[end + 1] - first_pair[begin] <= kWindowPairs) ++end;
    const std::uint64_t pairs = first_pair[end] - first_pair[begin];
    if (pairs > kWindowPairs) {
      group_terms(begin, [&](double term) { sum += term; });
    } else {
      for_each_group_run(layout.subspan(begin, end - begin + 1), [&](std::size_t first, std::size_t last) {
        for (std::size_t g = begin + first; g < begin + last; ++g) {
          double* out = terms.data() + (first_pair[g] - first_pair[begin]);
          group_terms(g, [&](double term) { *out++ = term; });
        }
      });
      for (std::uint64_t i = 0; i < pairs; ++i) sum += terms[i];
    }
    begin = end;
  }
  return static_cast<float>(sum / static_cast<double>(count));
}

}  // namespace quorlane
