/*
 * Checks the pairwise logistic and LambdaMART ranking objectives against a two-branch logistic,
 * worked pairs, a finite-difference derivative of the summed pair loss, and an f64 NDCG-swap
 * oracle. Both are built from per-row group ids. Within each group, every pair of documents with
 * different labels contributes a misorder probability rho of its score difference. LambdaMART also
 * scales each pair by the NDCG change of swapping the two documents. Further tests pin groups with
 * no usable pairs, the 1e-7 hessian floor, ignored weights, NaN and short inputs, and LambdaMART's
 * per-thread buffers after an allocation fails midway.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/objectives/objective_test_support.h"
#include "engine/objectives/pair_ranking.h"

#include "failing_allocator.h"

namespace quorlane {
namespace {

using namespace testing;

TEST(PairRankingTest, MisorderProbabilityMatchesTheTwoBranchForm) {
  const float inf = std::numeric_limits<float>::infinity();
  // Signed zeros, infinities, tiny values, and differences near the edges of float exp's range.
  std::vector<float> differences{0.0f, -0.0f, inf, -inf, 1e-30f, -1e-30f, 88.0f, -88.0f, 104.0f, -104.0f};
  // Float steps of 0.0137 accumulate rounding, so the sweep of about 17500 points also hits values
  // off the decimal grid.
  for (float d = -120.0f; d <= 120.0f; d += 0.0137f) differences.push_back(d);
  for (const float d : differences) {
    float expected;
    // Each branch exponentiates a non-positive number, so exp never overflows. For example, d =
    // -104 gives 1/(1 + e^-104) and d = 104 gives e^-104/(1 + e^-104). Equality is exact, so the
    // function must match this form bit for bit.
    if (d <= 0.0f) {
      expected = 1.0f / (1.0f + std::exp(d));
    } else {
      const float e = std::exp(-d);
      expected = e / (1.0f + e);
    }
    EXPECT_EQ(pair_misorder_probability(d), expected) << d;
  }
  EXPECT_TRUE(std::isnan(pair_misorder_probability(kNaN)));
}

// LambdaMART grows its thread's per-group buffers one after the other; when
// a growth fails part way (memory runs short), the next group on the thread
// must find them all long enough, not write past the one that did not grow.
TEST(PairRankingTest, LambdaBuffersStayWholeAfterAGrowthThatFailed) {
  if (!kFailsAllocations) GTEST_SKIP() << "needs the failing allocator (not under AddressSanitizer)";
  // All ids are 0, so one group of 40. Labels cycle 0..3 and scores are (7d mod 11)/10, giving
  // many ties and many misordered pairs.
  std::vector<std::uint32_t> ids(40, 0);
  std::vector<float> labels(40), predictions(40);
  for (std::size_t d = 0; d < 40; ++d) {
    labels[d] = static_cast<float>(d % 4);
    predictions[d] = static_cast<float>((d * 7) % 11) * 0.1f;
  }
  const LambdaMARTObjective objective(ids);
  // Reference computed on the calling thread with no failures.
  const auto expected = objective.compute_gradients(predictions, labels, std::nullopt);
  // Each round starts a fresh thread that fails one allocation later than the previous round.
  for (std::size_t n = 1;; ++n) {
    // A fresh thread, whose buffers are all empty, fails its n-th allocation.
    bool failed = false;
    std::vector<GradientPair> again;
    std::thread([&] {
      g_allocations_until_failure = n;
      try {
        (void)objective.compute_gradients(predictions, labels, std::nullopt);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      // Setting 0 turns failures off. The second call then runs on the same thread and must match
      // the reference with whatever buffers the failed call left.
      g_allocations_until_failure = 0;
      again = objective.compute_gradients(predictions, labels, std::nullopt);
    }).join();
    ASSERT_EQ(again.size(), expected.size());
    for (std::size_t d = 0; d < expected.size(); ++d) {
      EXPECT_EQ(again[d].gradient, expected[d].gradient) << "allocation " << n << ", document " << d;
      EXPECT_EQ(again[d].hessian, expected[d].hessian) << "allocation " << n << ", document " << d;
    }
    if (!failed) break;  // every allocation of the call has failed once
  }
}

TEST(PairRankingTest, WorkedPair) {
  const std::vector<std::uint32_t> ids{0, 0};
  const std::vector<float> labels{1, 0};
  const std::vector<float> predictions{0, 0};
  const auto pairwise = PairwiseRankingObjective(ids).compute_gradients(predictions, labels, std::nullopt);
  // Tied scores give rho = 1/(1 + e^0) = 0.5. The higher-labelled document gets -0.5, the other
  // +0.5, and both hessians are 0.5 x 0.5.
  EXPECT_EQ(pairwise[0].gradient, -0.5f);
  EXPECT_EQ(pairwise[1].gradient, 0.5f);
  EXPECT_EQ(pairwise[0].hessian, 0.25f);
  EXPECT_EQ(pairwise[1].hessian, 0.25f);
  const auto lambda = LambdaMARTObjective(ids).compute_gradients(predictions, labels, std::nullopt);
  // Gains are 2^1 - 1 = 1 and 0. Whichever tied document ranks first, the swap moves gain 1
  // between discounts 1 and 1/log2 3. Ideal DCG is 1, so delta = 1 - 0.6309 = 0.3691 and the
  // gradient is -0.5 x 0.3691 = -0.18454.
  const double delta = 1 - 1 / std::log2(3.0);
  EXPECT_NEAR(lambda[0].gradient, -0.5 * delta, 1e-6);
  EXPECT_NEAR(lambda[1].gradient, 0.5 * delta, 1e-6);
  EXPECT_NEAR(lambda[0].hessian, 0.25 * delta, 1e-6);
  EXPECT_NEAR(lambda[0].gradient, -0.18454, 1e-5);
  // One pair at difference 0: log1p(e^0) = ln 2.
  EXPECT_NEAR(PairwiseRankingObjective(ids).loss(predictions, labels, std::nullopt), std::log(2.0), 1e-6);
  // A well-ordered pair far apart: rho = e^-10 / (1 + e^-10) without overflow.
  const auto ordered =
      PairwiseRankingObjective(ids).compute_gradients(std::vector<float>{0, 10}, std::vector<float>{0, 1}, std::nullopt);
  EXPECT_NEAR(ordered[1].gradient, -std::exp(-10.0) / (1 + std::exp(-10.0)), 1e-9);
  // The higher label scores 500 below the other, so rho = 1/(1 + e^-500). That rounds to exactly 1
  // in float, giving gradient -1 with no overflow.
  const auto far = PairwiseRankingObjective(ids).compute_gradients(std::vector<float>{0, 500}, std::vector<float>{1, 0},
                                                                   std::nullopt);
  EXPECT_EQ(far[0].gradient, -1.0f);
}

// f64 reference: the pair logistic loss summed over label-differing pairs.
double summed_pair_loss(const std::vector<std::size_t>& layout, const std::vector<double>& scores,
                        const std::vector<float>& labels) {
  // Summed, not averaged; the objective's loss is compared below after dividing by the pair count.
  double sum = 0;
  for (std::size_t g = 0; g + 1 < layout.size(); ++g) {
    for (std::size_t a = layout[g]; a < layout[g + 1]; ++a) {
      for (std::size_t b = a + 1; b < layout[g + 1]; ++b) {
        // Equal-label pairs add nothing, matching the objectives' pair sets.
        if (labels[a] == labels[b]) continue;
        // x is the higher label's score minus the lower's, so a well-ordered pair has a small
        // loss.
        const double x = labels[a] > labels[b] ? scores[a] - scores[b] : scores[b] - scores[a];
        sum += std::log1p(std::exp(-x));
      }
    }
  }
  return sum;
}

TEST(PairRankingTest, PairwiseGradientIsTheDerivativeOfThePairLoss) {
  // The group of one contributes no pairs, so its document's derivative is 0.
  const std::vector<std::size_t> sizes{5, 1, 7, 4};
  const auto ids = ids_for_sizes(sizes);
  const std::size_t n = ids.size();
  const auto labels = testing::integer_values(n, 0, 3, 61);
  const auto predictions = testing::uniform_values(n, -2, 2, 62);
  const PairwiseRankingObjective objective(ids);
  const auto pairs = objective.compute_gradients(predictions, labels, std::nullopt);
  std::vector<double> scores(predictions.begin(), predictions.end());
  for (std::size_t i = 0; i < n; ++i) {
    // Central difference in f64 with step 1e-5, moving one document at a time.
    const double h = 1e-5;
    std::vector<double> up = scores, down = scores;
    up[i] += h;
    down[i] -= h;
    const double derivative =
        (summed_pair_loss(objective.group_boundaries, up, labels) - summed_pair_loss(objective.group_boundaries, down, labels)) /
        (2 * h);
    EXPECT_NEAR(pairs[i].gradient, derivative, 1e-4) << i;
  }
  // Mean over all pairs of all groups.
  std::size_t pair_count = 0;
  for (std::size_t g = 0; g + 1 < objective.group_boundaries.size(); ++g) {
    for (std::size_t a = objective.group_boundaries[g]; a < objective.group_boundaries[g + 1]; ++a) {
      // The bool adds 1 for each pair with differing labels.
      for (std::size_t b = a + 1; b < objective.group_boundaries[g + 1]; ++b) pair_count += labels[a] != labels[b];
    }
  }
  // The loss is a mean over pairs across all groups, not a mean of per-group means.
  EXPECT_NEAR(objective.loss(predictions, labels, std::nullopt),
              summed_pair_loss(objective.group_boundaries, scores, labels) / pair_count, 1e-6);
}

TEST(PairRankingTest, LambdaGradientsWeighPairsByTheirNdcgSwap) {
  // Oracle: for every pair, |NDCG(current order) - NDCG(order with the two
  // documents swapped)|, computed in f64 from the ranks by score.
  const std::vector<std::size_t> sizes{6, 3, 8};
  const auto ids = ids_for_sizes(sizes);
  const std::size_t n = ids.size();
  const auto labels = testing::integer_values(n, 0, 3, 71);
  const auto predictions = testing::uniform_values(n, -2, 2, 72);
  const LambdaMARTObjective objective(ids);
  const auto pairs = objective.compute_gradients(predictions, labels, std::nullopt);
  std::vector<double> gradient(n, 0), hessian(n, 0);
  for (std::size_t g = 0; g + 1 < objective.group_boundaries.size(); ++g) {
    const std::size_t s = objective.group_boundaries[g], e = objective.group_boundaries[g + 1];
    // Sized n but filled only for this group. Rank 0 is the highest score, and ties go to the
    // lower index.
    std::vector<std::size_t> rank(n);
    for (std::size_t d = s; d < e; ++d) {
      rank[d] = 0;
      for (std::size_t o = s; o < e; ++o) {
        rank[d] += predictions[o] > predictions[d] || (predictions[o] == predictions[d] && o < d);
      }
    }
    std::vector<float> sorted(labels.begin() + s, labels.begin() + e);
    // Reverse iterators sort the labels descending, the order that gives the ideal DCG.
    std::sort(sorted.rbegin(), sorted.rend());
    double ideal = 0;
    // Gain 2^label - 1 and discount log2(position + 2), the same terms used for the swap below.
    for (std::size_t p = 0; p < sorted.size(); ++p) ideal += (std::exp2(sorted[p]) - 1) / std::log2(p + 2.0);
    // Groups with ideal DCG of 0 or less, such as all-zero labels, get no lambdas.
    if (ideal <= 0) continue;
    for (std::size_t a = s; a < e; ++a) {
      for (std::size_t b = a + 1; b < e; ++b) {
        if (labels[a] == labels[b]) continue;
        const std::size_t hi = labels[a] > labels[b] ? a : b, lo = hi == a ? b : a;
        const double gain_hi = std::exp2(labels[hi]) - 1, gain_lo = std::exp2(labels[lo]) - 1;
        const double before = gain_hi / std::log2(rank[hi] + 2.0) + gain_lo / std::log2(rank[lo] + 2.0);
        const double after = gain_hi / std::log2(rank[lo] + 2.0) + gain_lo / std::log2(rank[hi] + 2.0);
        // Only the two swapped positions change, so the DCG difference needs just their four
        // terms.
        const double delta = std::fabs(before - after) / ideal;
        // Equal scores give rho 0.5; the further the lower-labelled document scores above the
        // higher one, the closer rho gets to 1.
        const double rho = 1 / (1 + std::exp(static_cast<double>(predictions[hi]) - predictions[lo]));
        gradient[hi] -= rho * delta;
        gradient[lo] += rho * delta;
        hessian[hi] += rho * (1 - rho) * delta;
        hessian[lo] += rho * (1 - rho) * delta;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(pairs[i].gradient, gradient[i], 1e-5) << i;
    // The accumulated hessian is floored at 1e-7, as the objective's is.
    EXPECT_NEAR(pairs[i].hessian, std::max(hessian[i], 1e-7), 1e-5) << i;
  }
}

TEST(PairRankingTest, GroupsWithoutDifferingLabels) {
  // Group 0 all equal, group 1 a single document, group 2 all zero labels
  // (LambdaMART skips it: ideal DCG 0), group 3 all negative.
  const auto ids = ids_for_sizes({3, 1, 2, 2, 2});
  // Group 3 has gains 2^-1 - 1 = -0.5 and 2^-2 - 1 = -0.75. Its ideal DCG is negative, which is
  // why LambdaMART skips it.
  const std::vector<float> labels{2, 2, 2, 1, 0, 0, -1, -2, 1, 0};
  const std::vector<float> predictions{0.3f, -1, 2, 0, 1, 0, 0, 1, 0, 1};
  const auto lambda = LambdaMARTObjective(ids).compute_gradients(predictions, labels, std::nullopt);
  const auto pairwise = PairwiseRankingObjective(ids).compute_gradients(predictions, labels, std::nullopt);
  // The first 8 rows are groups 0 to 3.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(lambda[i].gradient, 0.0f) << i;
    EXPECT_EQ(lambda[i].hessian, 1e-7f) << i;
  }
  // For the pairwise objective only groups 0 to 2 are inert.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pairwise[i].gradient, 0.0f) << i;
    EXPECT_EQ(pairwise[i].hessian, 1e-7f) << i;
  }
  // Pairwise still pushes the negative-label pair; both push the last group.
  EXPECT_NE(pairwise[6].gradient, 0.0f);
  // In the last group, document 8 has label 1 but scores 0, below document 9's 1. It is pushed up
  // with a negative gradient and document 9 down.
  EXPECT_LT(lambda[8].gradient, 0.0f);
  EXPECT_GT(lambda[9].gradient, 0.0f);
  // Three singleton groups have no pairs, and the loss is 0 rather than 0/0.
  EXPECT_EQ(PairwiseRankingObjective(ids_for_sizes({1, 1, 1})).loss(std::vector<float>{1, 2, 3},
                                                                    std::vector<float>{0, 1, 2}, std::nullopt),
            0.0f);
  // Two groups, each with one tied pair: ln 2 each, mean ln 2.
  EXPECT_NEAR(PairwiseRankingObjective(ids_for_sizes({2, 2})).loss(std::vector<float>(4, 0.0f),
                                                                   std::vector<float>{1, 0, 1, 0}, std::nullopt),
              std::log(2.0), 1e-6);
}

TEST(PairRankingTest, WeightsAreIgnored) {
  const auto ids = ids_for_sizes({4, 3});
  const auto labels = testing::integer_values(7, 0, 2, 81);
  const auto predictions = testing::uniform_values(7, -1, 1, 82);
  // The weights include 0 and -1, and are accepted without error; every result must equal the
  // unweighted one exactly.
  const std::vector<float> weights{5, 0, -1, 2, 3, 1, 1};
  const LambdaMARTObjective lambda(ids);
  const PairwiseRankingObjective pairwise(ids);
  const auto a = lambda.compute_gradients(predictions, labels, std::nullopt);
  const auto b = lambda.compute_gradients(predictions, labels, weights);
  const auto c = pairwise.compute_gradients(predictions, labels, std::nullopt);
  const auto d = pairwise.compute_gradients(predictions, labels, weights);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(a[i].gradient, b[i].gradient);
    EXPECT_EQ(c[i].gradient, d[i].gradient);
  }
  EXPECT_EQ(lambda.loss(predictions, labels, std::nullopt), lambda.loss(predictions, labels, weights));
  EXPECT_EQ(pairwise.loss(predictions, labels, std::nullopt), pairwise.loss(predictions, labels, weights));
}

TEST(PairRankingTest, NanPredictionFailsOnlyTheValidatingPath) {
  const auto ids = ids_for_sizes({2, 2});
  const std::vector<float> labels{1, 0, 1, 0};
  const std::vector<float> predictions{kNaN, 0, 0, 0};
  // compute_gradients checks its results for finiteness and throws. The pairwise
  // compute_gradients_into returns the raw values instead.
  const PairwiseRankingObjective pairwise(ids);
  EXPECT_EQ(engine_error_text([&] { pairwise.compute_gradients(predictions, labels, std::nullopt); }),
            core_validation("gradient and hessian must be finite"));
  std::vector<GradientPair> out;
  pairwise.compute_gradients_into(predictions, labels, std::nullopt, out);
  ASSERT_EQ(out.size(), 4u);
  // The NaN stays in document 0's gradient while its hessian shows the floor. The other group is
  // unaffected, its tied pair giving -0.5.
  EXPECT_TRUE(std::isnan(out[0].gradient));
  EXPECT_EQ(out[0].hessian, 1e-7f);
  EXPECT_EQ(out[2].gradient, -0.5f);
  const LambdaMARTObjective lambda(ids);
  std::vector<GradientPair> untouched{{3, 3}};
  // LambdaMART's into path does check, and throws with the one-element buffer left as it was.
  EXPECT_EQ(engine_error_text([&] { lambda.compute_gradients_into(predictions, labels, std::nullopt, untouched); }),
            core_validation("gradient and hessian must be finite"));
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(PairRankingTest, LayoutBeyondTheInputsIsRefused) {
  const auto ids = ids_for_sizes({3, 3});
  const std::vector<float> five(5, 0.0f);
  const std::vector<float> six(6, 0.0f);
  // Two groups of 3 cover 6 rows. A 5-long predictions or targets array is refused with both
  // lengths named.
  EXPECT_EQ(engine_error_text([&] { LambdaMARTObjective(ids).compute_gradients(five, six, std::nullopt); }),
            contract("group boundaries cover 6 rows but predictions length is 5"));
  EXPECT_EQ(engine_error_text([&] { PairwiseRankingObjective(ids).compute_gradients(six, five, std::nullopt); }),
            contract("group boundaries cover 6 rows but targets length is 5"));
  std::vector<GradientPair> out;
  EXPECT_EQ(engine_error_text([&] { PairwiseRankingObjective(ids).compute_gradients_into(five, six, std::nullopt, out); }),
            contract("group boundaries cover 6 rows but predictions length is 5"));
}

}  // namespace
}  // namespace quorlane
