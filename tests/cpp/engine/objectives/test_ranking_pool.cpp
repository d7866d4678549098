// The ranking objectives on the worker pool against plain references written
// from their definitions (std::stable_sort, exp2 and log2 per document, one
// group after the other): gradients and losses must agree bit for bit at any
// pool size, on layouts large enough for the pool, with groups long enough
// for the merge sort, fractional labels (no gain table) and tied and NaN
// scores.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/parallel.h"
#include "engine/objectives/listwise_ranking.h"
#include "engine/objectives/pair_ranking.h"

namespace quorlane {
namespace {

struct RankingData {
  std::vector<std::uint32_t> ids;
  std::vector<float> labels;
  std::vector<float> scores;
  GroupBoundaries layout;
};

RankingData ranking_data(std::size_t rows, std::uint32_t seed) {
  RankingData d;
  std::mt19937 rng(seed);
  std::uint32_t id = 0;
  while (d.ids.size() < rows) {
    const std::size_t m = rng() % 10 == 0 ? 33 + rng() % 40 : 1 + rng() % 25;
    for (std::size_t j = 0; j < m && d.ids.size() < rows; ++j) d.ids.push_back(id);
    ++id;
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t r = rng();
    d.labels.push_back(r % 17 == 0 ? 0.5f * static_cast<float>(r % 7) : static_cast<float>(r % 5));
    // Scores on a coarse grid tie often; a few are NaN.
    d.scores.push_back(rng() % 997 == 0 ? std::nanf("") : static_cast<float>(static_cast<int>(rng() % 41) - 20) / 8.0f);
  }
  d.layout = compute_group_boundaries(d.ids);
  return d;
}

std::vector<std::uint32_t> reference_order(const float* s, std::size_t m) {
  std::vector<std::uint32_t> order(m);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [s](std::uint32_t a, std::uint32_t b) {
    if (std::isnan(s[b])) return !std::isnan(s[a]);
    return s[a] > s[b];
  });
  return order;
}

float reference_ideal(const float* labels, std::size_t m) {
  std::vector<float> sorted(labels, labels + m);
  std::stable_sort(sorted.begin(), sorted.end(), [](float a, float b) {
    if (std::isnan(b)) return !std::isnan(a);
    return a > b;
  });
  float sum = 0.0f;
  for (std::size_t p = 0; p < m; ++p) {
    sum += (1.0f / std::log2(static_cast<float>(p) + 2.0f)) * (std::exp2(sorted[p]) - 1.0f);
  }
  return sum;
}

// LambdaMART's accumulators, group after group, from the definitions.
void reference_lambdamart(const RankingData& d, std::vector<float>& grad, std::vector<float>& hess) {
  grad.assign(d.labels.size(), 0.0f);
  hess.assign(d.labels.size(), 0.0f);
  for (std::size_t g = 0; g + 1 < d.layout.size(); ++g) {
    const std::size_t s = d.layout[g], m = d.layout[g + 1] - s;
    const float ideal = reference_ideal(d.labels.data() + s, m);
    if (ideal <= 0.0f) continue;
    const auto order = reference_order(d.scores.data() + s, m);
    std::vector<float> inverse_log(m);
    for (std::size_t rank = 0; rank < m; ++rank) {
      inverse_log[order[rank]] = 1.0f / std::log2(static_cast<float>(rank) + 2.0f);
    }
    const float inverse_ideal = 1.0f / ideal;
    accumulate_pair_lambdas(d.labels.data() + s, d.scores.data() + s, m, grad.data() + s, hess.data() + s,
                            [&](std::size_t a, std::size_t b) {
                              return lambda_delta(inverse_log[a], inverse_log[b], std::exp2(d.labels[s + a]) - 1.0f,
                                                  std::exp2(d.labels[s + b]) - 1.0f, inverse_ideal);
                            });
  }
}

float reference_ndcg_loss(const RankingData& d) {
  double sum = 0.0;
  for (std::size_t g = 0; g + 1 < d.layout.size(); ++g) {
    const std::size_t s = d.layout[g], m = d.layout[g + 1] - s;
    const float ideal = reference_ideal(d.labels.data() + s, m);
    float ndcg = 1.0f;
    if (!(ideal <= 0.0f)) {
      const auto order = reference_order(d.scores.data() + s, m);
      float dcg = 0.0f;
      for (std::size_t p = 0; p < m; ++p) {
        dcg += (1.0f / std::log2(static_cast<float>(p) + 2.0f)) * (std::exp2(d.labels[s + order[p]]) - 1.0f);
      }
      ndcg = dcg / ideal;
    }
    sum += static_cast<double>(ndcg);
  }
  return static_cast<float>(1.0 - sum / static_cast<double>(d.layout.size() - 1));
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(RankingPoolTest, LambdaMartGradientsAndNdcgLossMatchThePlainDefinitions) {
  RankingData d = ranking_data(30000, 5);
  // The gradients need finite scores; the loss is also checked with NaNs.
  std::vector<float> with_nan = d.scores;
  for (float& s : d.scores) {
    if (std::isnan(s)) s = 0.25f;
  }
  std::vector<float> grad, hess;
  reference_lambdamart(d, grad, hess);
  const float loss = reference_ndcg_loss(d);
  RankingData nan_data = d;
  nan_data.scores = with_nan;
  const float nan_loss = reference_ndcg_loss(nan_data);
  const LambdaMARTObjective objective(d.ids);
  for (const std::size_t pool : {1u, 3u, 8u}) {
    SCOPED_TRACE("pool " + std::to_string(pool));
    const ScopedPoolSizeOverride threads(pool);
    const std::vector<GradientPair> pairs = objective.compute_gradients(d.scores, d.labels, std::nullopt);
    ASSERT_EQ(pairs.size(), grad.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      ASSERT_TRUE(same_bits(pairs[i].gradient, grad[i])) << i;
      ASSERT_TRUE(same_bits(pairs[i].hessian, std::max(hess[i], 1e-7f))) << i;
    }
    EXPECT_TRUE(same_bits(objective.loss(d.scores, d.labels, std::nullopt), loss));
    EXPECT_TRUE(same_bits(objective.loss(with_nan, d.labels, std::nullopt), nan_loss));
  }
}

// The other group objectives: their results at pool sizes 3 and 8 equal the
// calling thread's (pool size 1) bit for bit.
TEST(RankingPoolTest, GroupObjectivesDoNotDependOnThePoolSize) {
  RankingData d = ranking_data(25000, 9);
  for (float& s : d.scores) {
    if (std::isnan(s)) s = -0.5f;
  }
  const PairwiseRankingObjective pairwise(d.ids);
  const XeNDCGObjective xendcg(d.ids);
  const YetiRankObjective yetirank(d.ids, 4, 77);
  auto run = [&] {
    std::vector<float> out;
    for (const ObjectiveOps* objective : std::initializer_list<const ObjectiveOps*>{&pairwise, &xendcg, &yetirank}) {
      for (const GradientPair& p : objective->compute_gradients(d.scores, d.labels, std::nullopt)) {
        out.push_back(p.gradient);
        out.push_back(p.hessian);
      }
      out.push_back(objective->loss(d.scores, d.labels, std::nullopt));
    }
    return out;
  };
  std::vector<float> serial;
  {
    const ScopedPoolSizeOverride one(1);
    serial = run();
  }
  for (const std::size_t pool : {3u, 8u}) {
    const ScopedPoolSizeOverride threads(pool);
    const std::vector<float> pooled = run();
    ASSERT_EQ(pooled.size(), serial.size());
    EXPECT_EQ(std::memcmp(pooled.data(), serial.data(), serial.size() * sizeof(float)), 0) << "pool " << pool;
  }
}


// The pair logistic loss over more pairs than one buffer window holds: a
// group of over a million pairs on its own, and many small groups spread
// over several windows. The result is the plain sum of the pair terms in
// pair order, at every pool size.
TEST(RankingPoolTest, PairLogisticLossOverManyPairsIsThePlainSumInPairOrder) {
  std::mt19937 rng(5);
  std::vector<std::uint32_t> ids;
  std::vector<float> labels;
  std::vector<float> scores;
  const auto add_group = [&](std::size_t m, std::uint32_t levels) {
    const std::uint32_t id = ids.empty() ? 0 : ids.back() + 1;
    for (std::size_t j = 0; j < m; ++j) {
      ids.push_back(id);
      labels.push_back(static_cast<float>(rng() % levels));
      scores.push_back(static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 64.0f);
    }
  };
  for (int g = 0; g < 1200; ++g) add_group(40, 4);
  add_group(1600, 1600);  // about 1.28 million label-differing pairs
  for (int g = 0; g < 1800; ++g) add_group(40, 4);
  const GroupBoundaries layout = compute_group_boundaries(ids);

  double sum = 0.0;
  std::uint64_t count = 0;
  for (std::size_t g = 0; g + 1 < layout.size(); ++g) {
    const std::size_t start = layout[g];
    for (std::size_t a = start; a < layout[g + 1]; ++a) {
      for (std::size_t b = a + 1; b < layout[g + 1]; ++b) {
        if (labels[a] == labels[b]) continue;
        const double x = labels[a] > labels[b] ? static_cast<double>(scores[a] - scores[b])
                                               : static_cast<double>(scores[b] - scores[a]);
        sum += x >= 0.0 ? std::log1p(std::exp(-x)) : std::log1p(std::exp(x)) - x;
        ++count;
      }
    }
  }
  ASSERT_GT(count, std::uint64_t{2} << 20);
  const float expected = static_cast<float>(sum / static_cast<double>(count));
  for (const std::size_t pool : {1u, 8u}) {
    const ScopedPoolSizeOverride threads(pool);
    EXPECT_TRUE(same_bits(mean_pair_logistic_loss(layout, scores, labels), expected)) << "pool " << pool;
  }
}

}  // namespace
}  // namespace quorlane
