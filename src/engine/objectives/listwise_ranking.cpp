#include "engine/objectives/listwise_ranking.h"

#include <cmath>
#include <cstdint>
#include <vector>
#include <limits>

#include "core/numeric.h"
#include "core/thread_scratch.h"
#include "engine/objectives/pair_ranking.h"

namespace quorlane {

float log_sum_exp_f32(std::span<const float> values) {
  float maximum = -std::numeric_limits<float>::infinity();
  for (const float x : values) {
    if (x > maximum) maximum = x;  // NaN never compares greater
  }
  if (std::isinf(maximum)) return 0.0f;
  float sum = 0.0f;
  for (const float x : values) sum += std::exp(x - maximum);
  return maximum + std::log(sum);
}

// ---- XeNDCG ----

namespace {

// Calls visit(g, start, labels, scores, label_lse, score_lse) for every group
// g of at least two documents, with the log-sum-exp of its labels and scores,
// group run by group run on the pool (see for_each_group_run): a visit writes
// only its own group's rows or slots.
template <typename Visit>
void for_each_softmax_group(std::span<const std::size_t> layout, std::span<const float> predictions,
                            std::span<const float> targets, Visit&& visit) {
  for_each_group_run(layout, [&](std::size_t first, std::size_t end) {
    for (std::size_t g = first; g < end; ++g) {
      const std::size_t start = layout[g];
      const std::size_t m = layout[g + 1] - start;
      if (m < 2) continue;
      const std::span<const float> labels = targets.subspan(start, m);
      const std::span<const float> scores = predictions.subspan(start, m);
      visit(g, start, labels, scores, log_sum_exp_f32(labels), log_sum_exp_f32(scores));
    }
  });
}

}  // namespace

std::vector<GradientPair> XeNDCGObjective::compute_gradients(std::span<const float> predictions,
                                                             std::span<const float> targets,
                                                             WeightsView /*weights*/) const {
  check_training_layout(predictions, targets);
  const std::size_t n = predictions.size();
  std::vector<float> gradients(n, 0.0f);
  std::vector<float> hessians(n, 0.0f);
  for_each_softmax_group(group_boundaries, predictions, targets,
                         [&](std::size_t, std::size_t start, std::span<const float> labels,
                             std::span<const float> scores, float label_lse, float score_lse) {
                           for (std::size_t j = 0; j < labels.size(); ++j) {
                             const float target_probability = std::exp(labels[j] - label_lse);
                             const float model_probability = std::exp(scores[j] - score_lse);
                             gradients[start + j] = model_probability - target_probability;
                             hessians[start + j] = max_ignoring_nan((1.0f - model_probability) * model_probability,
                                                                    kRankingHessianFloor);
                           }
                         });
  return floored_ranking_pairs(gradients, hessians);
}

float XeNDCGObjective::loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                                        std::span<const float> targets, WeightsView /*weights*/) const {
  check_layout_covers(layout, predictions, targets);
  if (layout.size() < 2) return 0.0f;
  // Each group's cross-entropy into its slot, then the groups of two or more
  // documents added in group order.
  const std::size_t groups = layout.size() - 1;
  std::vector<double> group_terms(groups);
  for_each_softmax_group(layout, predictions, targets,
                         [&](std::size_t g, std::size_t, std::span<const float> labels, std::span<const float> scores,
                             float label_lse, float score_lse) {
                           double cross_entropy = 0.0;
                           for (std::size_t j = 0; j < labels.size(); ++j) {
                             cross_entropy = cross_entropy - static_cast<double>(scores[j] - score_lse) *
                                                                 std::exp(static_cast<double>(labels[j] - label_lse));
                           }
                           group_terms[g] = cross_entropy;
                         });
  double sum = 0.0;
  for (std::size_t g = 0; g < groups; ++g) {
    if (layout[g + 1] - layout[g] >= 2) sum += group_terms[g];
  }
  return static_cast<float>(sum / static_cast<double>(groups));
}

// ---- YetiRank ----

namespace {

// One label-differing pair (a, b) of a group with the quantities that do not
// change between noisy samples. Pairs are stored grouped by a, in pair order.
struct YetiPair {
  std::uint32_t b;
  float sign;         // +1 when a is the document with the larger label, else -1
  float rho;          // from the unperturbed scores
  float rho_hessian;  // (1 - rho) x rho
  float gain_diff;    // gain_a - gain_b (its sign does not matter to delta)
};

// Replaces `pairs` by the group's label-differing pairs; pair_end[a] is the
// end of document a's pairs.
void collect_yeti_pairs(std::span<const float> labels, std::span<const float> scores, std::span<const float> gains,
                        std::vector<YetiPair>& pairs, std::vector<std::uint32_t>& pair_end) {
  const std::size_t m = labels.size();
  pairs.clear();
  pair_end.assign(m, 0);
  for (std::size_t a = 0; a < m; ++a) {
    const float label_a = labels[a];
    for (std::size_t b = a + 1; b < m; ++b) {
      const float label_b = labels[b];
      if (label_a == label_b) continue;
      const bool a_is_hi = label_a > label_b;
      const float rho = pair_misorder_probability(hi_minus_lo(scores[a], scores[b], a_is_hi));
      pairs.push_back({static_cast<std::uint32_t>(b), a_is_hi ? 1.0f : -1.0f, rho, (1.0f - rho) * rho,
                       gains[a] - gains[b]});
    }
    pair_end[a] = static_cast<std::uint32_t>(pairs.size());
  }
}

// `noisy` = the scores plus one uniform noise in [-0.5, 0.5] per document,
// drawn in document order from the SplitMix64 stream starting at `state`.
void perturb_scores(std::span<const float> scores, std::uint64_t state, std::vector<float>& noisy) {
  noisy.assign(scores.begin(), scores.end());
  for (float& score : noisy) {
    const std::uint64_t z = splitmix64_next(state);
    const double u = static_cast<double>(z) * 0x1p-64;
    const float noise = static_cast<float>((u + u) + (-1.0)) * 0.5f;
    score = noise + score;
  }
}

// Adds one noisy ranking's lambdas: gradient[hi] += ((-rho) x delta) x
// inv_s and gradient[lo] -= the same, written as signed updates of a (kept
// in a register) and b; delta from the ranking's discounts `inverse_log`.
void add_sample_lambdas(const std::vector<YetiPair>& pairs, const std::vector<std::uint32_t>& pair_end,
                        std::span<const float> inverse_log, float inverse_ideal, float inverse_samples, float* grad,
                        float* hess) {
  std::size_t p = 0;
  for (std::size_t a = 0; a < pair_end.size(); ++a) {
    const float inverse_log_a = inverse_log[a];
    float grad_a = grad[a];
    float hess_a = hess[a];
    for (; p < pair_end[a]; ++p) {
      const YetiPair& pair = pairs[p];
      const float delta = std::fabs((inverse_log_a - inverse_log[pair.b]) * pair.gain_diff) * inverse_ideal;
      const float signed_lambda = (((-pair.rho) * delta) * inverse_samples) * pair.sign;
      grad_a += signed_lambda;
      grad[pair.b] -= signed_lambda;
      const float w = (pair.rho_hessian * delta) * inverse_samples;
      hess_a += w;
      hess[pair.b] += w;
    }
    grad[a] = grad_a;
    hess[a] = hess_a;
  }
}

// One thread's per-group buffers, kept across groups and calls.
struct YetiScratch {
  std::vector<YetiPair> pairs;
  std::vector<std::uint32_t> pair_end;
  std::vector<float> gains;
  std::vector<float> noisy;
  std::vector<float> sorted;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> buffer;
  std::vector<float> inverse_log;
};

}  // namespace

std::vector<GradientPair> YetiRankObjective::compute_gradients(std::span<const float> predictions,
                                                               std::span<const float> targets,
                                                               WeightsView /*weights*/) const {
  check_training_layout(predictions, targets);
  const std::size_t n = predictions.size();
  std::vector<float> gradients(n, 0.0f);
  std::vector<float> hessians(n, 0.0f);
  if (num_samples == 0) return floored_ranking_pairs(gradients, hessians);
  const float inverse_samples = 1.0f / static_cast<float>(num_samples);
  // Group runs on the pool, each group writing only its own rows; the
  // buffers are the thread's, kept across groups and calls.
  for_each_group_run(group_boundaries, [&](std::size_t first, std::size_t end) {
    YetiScratch& s = thread_scratch<YetiScratch>();
    for (std::size_t g = first; g < end; ++g) {
      const std::size_t start = group_boundaries[g];
      const std::size_t m = group_boundaries[g + 1] - start;
      if (m < 2) continue;
      const std::span<const float> labels = targets.subspan(start, m);
      const std::span<const float> scores = predictions.subspan(start, m);
      const float ideal = ideal_dcg(labels, m, s.sorted);
      if (ideal <= 0.0f) continue;
      const float inverse_ideal = 1.0f / ideal;

      s.gains.resize(m);
      for (std::size_t d = 0; d < m; ++d) s.gains[d] = ranking_gain(labels[d]);
      collect_yeti_pairs(labels, scores, s.gains, s.pairs, s.pair_end);

      const std::uint64_t base = static_cast<std::uint64_t>(g) * 1000003ULL + seed;
      s.inverse_log.resize(m);
      for (std::size_t k = 0; k < num_samples; ++k) {
        perturb_scores(scores, base + 7ULL * static_cast<std::uint64_t>(k), s.noisy);
        score_descending_order(s.noisy, s.order, s.buffer);
        for (std::size_t rank = 0; rank < m; ++rank) s.inverse_log[s.order[rank]] = ranking_discount(rank);
        add_sample_lambdas(s.pairs, s.pair_end, s.inverse_log, inverse_ideal, inverse_samples,
                           gradients.data() + start, hessians.data() + start);
      }
    }
  });
  return floored_ranking_pairs(gradients, hessians);
}

float YetiRankObjective::loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                                          std::span<const float> targets, WeightsView /*weights*/) const {
  return mean_ndcg_loss(layout, predictions, targets);
}

// ---- QueryRMSE ----

float QueryRMSEObjective::loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                                           std::span<const float> targets, WeightsView weights) const {
  check_layout_covers(layout, predictions, targets);
  if (weights) check_layout_within(layout, weights->size(), "weights");
  if (layout.size() < 2) return 0.0f;
  const double mean_rmse = mean_over_groups(layout, [&](std::size_t start, std::size_t end) {
    double squares = 0.0;
    for (std::size_t i = start; i < end; ++i) {
      const double d = static_cast<double>(predictions[i] - targets[i]);
      if (weights) {
        squares += (static_cast<double>((*weights)[i]) * d) * d;
      } else {
        squares += d * d;
      }
    }
    return std::sqrt(squares / static_cast<double>(end - start));
  });
  return static_cast<float>(mean_rmse);
}

}  // namespace quorlane
