/*
 * Checks how ranking groups are derived from per-row ids and how the DCG and NDCG helpers score
 * them. compute_group_boundaries turns ids into row offsets, and resolve_boundaries_for_len
 * chooses the training, validation or single-group layout for a given length. LambdaMARTObjective
 * carries both layouts, and its loss and validation_loss must score the same rows with different
 * groups. ideal_dcg, ndcg_for_group, score_descending_order and mean_ndcg_loss are compared with
 * permutation searches and hand-computed values.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "engine/objectives/objective_test_support.h"
#include "engine/objectives/pair_ranking.h"
#include "engine/objectives/ranking_groups.h"

namespace quorlane {
namespace {

using namespace testing;

TEST(GroupBoundariesTest, NeighbouringIdsOnly) {
  struct Case {
    std::vector<std::uint32_t> ids;
    GroupBoundaries expected;
  };
  // Boundaries are row offsets ending with the row count, and a group ends wherever an id differs
  // from the row before. So {5, 9, 5} gives three groups, because the two 5s are not adjacent, and
  // empty ids give {0, 0}.
  const Case cases[] = {
      {{}, {0, 0}},
      {{4}, {0, 1}},
      {{2, 2, 2, 2}, {0, 4}},
      {{5, 9, 5}, {0, 1, 2, 3}},
      {{7, 7, 3, 3, 3, 7}, {0, 2, 5, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_group_boundaries(c.ids), c.expected);
}

TEST(GroupBoundariesTest, LayoutForALoss) {
  const GroupBoundaries training{0, 50, 100};
  const std::optional<GroupBoundaries> validation = GroupBoundaries{0, 10, 40};
  // A layout is used only when its last offset equals the length. Training ends at 100 and
  // validation at 40, so length 70 matches neither and becomes one group [0, 70).
  EXPECT_EQ(resolve_boundaries_for_len(training, validation, 40), *validation);
  EXPECT_EQ(resolve_boundaries_for_len(training, validation, 100), training);
  EXPECT_EQ(resolve_boundaries_for_len(training, validation, 70), (GroupBoundaries{0, 70}));
  EXPECT_EQ(resolve_boundaries_for_len(training, std::nullopt, 70), (GroupBoundaries{0, 70}));
  const std::optional<GroupBoundaries> same_length = GroupBoundaries{0, 30, 100};
  // When both layouts cover the length, the training layout is chosen.
  EXPECT_EQ(resolve_boundaries_for_len(training, same_length, 100), training);
}

TEST(GroupBoundariesTest, ValidationLossUsesTheValidationGroups) {
  // Both sets have four rows; the training loss scores with the training
  // groups, the validation loss with the validation groups.
  const std::vector<std::uint32_t> training_ids{1, 1, 2, 2};
  const std::vector<std::uint32_t> validation_ids{1, 2, 2, 2};
  // The training ids give {0, 2, 4} and the validation ids give {0, 1, 4}, so the same four rows
  // are grouped differently.
  const auto objective = LambdaMARTObjective(training_ids).with_validation_group(validation_ids);
  const std::vector<float> labels{1, 0, 1, 0};
  const std::vector<float> predictions{0, 1, 0, 1};
  EXPECT_EQ(objective.validation_layout_for_len(4), (GroupBoundaries{0, 1, 4}));
  EXPECT_FLOAT_EQ(objective.loss(predictions, labels, std::nullopt),
                  mean_ndcg_loss(GroupBoundaries{0, 2, 4}, predictions, labels));
  EXPECT_FLOAT_EQ(objective.validation_loss(predictions, labels, std::nullopt),
                  mean_ndcg_loss(GroupBoundaries{0, 1, 4}, predictions, labels));
  EXPECT_NE(objective.loss(predictions, labels, std::nullopt),
            objective.validation_loss(predictions, labels, std::nullopt));
  // A second validation layout replaces the first.
  const auto replaced = LambdaMARTObjective(training_ids)
                            .with_validation_group(validation_ids)
                            .with_validation_group(std::vector<std::uint32_t>{3, 3});
  // The last with_validation_group call wins; ids {3, 3} form a single group of 2 rows.
  EXPECT_EQ(replaced.validation_group_boundaries, (GroupBoundaries{0, 2}));
}

double dcg_of_order(const std::vector<float>& labels, const std::vector<std::size_t>& order) {
  double dcg = 0;
  // Gain is 2^label - 1 and the discount is log2(position + 2), so the top position has discount
  // 1.
  for (std::size_t p = 0; p < order.size(); ++p) dcg += (std::exp2(labels[order[p]]) - 1) / std::log2(p + 2.0);
  return dcg;
}

TEST(DcgTest, IdealDcgIsTheBestPermutation) {
  // For labels {3, 1, 0}, the ideal order gives 7 / 1 + 1 / log2(3) + 0.
  EXPECT_NEAR(ideal_dcg(std::vector<float>{3, 1, 0}, 3), 7.0 + 1.0 / std::log2(3.0), 1e-5);
  EXPECT_EQ(ideal_dcg(std::vector<float>{0, 0, 0}, 3), 0.0f);
  EXPECT_EQ(ideal_dcg({}, 0), 0.0f);
  // A NaN label makes the ideal DCG NaN rather than being skipped.
  EXPECT_TRUE(std::isnan(ideal_dcg(std::vector<float>{1, kNaN, 2}, 3)));
  for (std::uint32_t seed = 0; seed < 30; ++seed) {
    const std::size_t m = 1 + seed % 6;
    const auto labels = testing::integer_values(m, 0, 4, seed);
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), 0);
    double best = 0;
    // Tries all m! orders (at most 720 for m = 6) and keeps the largest DCG as the reference.
    do {
      best = std::max(best, dcg_of_order(labels, order));
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_NEAR(ideal_dcg(labels, m), best, 1e-5 * (1 + best)) << seed;
  }
  // k cuts the sum: only the two largest labels count.
  EXPECT_NEAR(ideal_dcg(std::vector<float>{1, 3, 2}, 2), 7.0 + 3.0 / std::log2(3.0), 1e-5);
}

TEST(DcgTest, NdcgOfOneGroup) {
  // Equal scores keep index order, so label 0 is ranked first: DCG 1 / log2(3) over an ideal of 1.
  EXPECT_NEAR(ndcg_for_group(std::vector<float>{0, 1}, std::vector<float>{0.5f, 0.5f}), 1.0 / std::log2(3.0), 1e-6);
  EXPECT_EQ(ndcg_for_group(std::vector<float>{0, 1}, std::vector<float>{0.4f, 0.6f}), 1.0f);
  // When the ideal DCG is 0, the NDCG is 1 rather than 0 / 0; a single document and an empty group
  // also score 1.
  EXPECT_EQ(ndcg_for_group(std::vector<float>{0, 0, 0}, std::vector<float>{3, 1, 2}), 1.0f);
  EXPECT_EQ(ndcg_for_group(std::vector<float>{2}, std::vector<float>{-1}), 1.0f);
  EXPECT_EQ(ndcg_for_group({}, {}), 1.0f);
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    const std::size_t m = 2 + seed % 7;
    const auto labels = testing::integer_values(m, 0, 3, seed);
    const auto scores = testing::uniform_values(m, -1, 1, seed + 99);
    std::vector<std::size_t> by_score(m), by_label(m);
    std::iota(by_score.begin(), by_score.end(), 0);
    std::iota(by_label.begin(), by_label.end(), 0);
    std::sort(by_score.begin(), by_score.end(), [&](auto a, auto b) { return scores[a] > scores[b]; });
    std::sort(by_label.begin(), by_label.end(), [&](auto a, auto b) { return labels[a] > labels[b]; });
    const double ideal = dcg_of_order(labels, by_label);
    // The reference uses the same convention: 1 when the ideal DCG is 0, otherwise DCG in score
    // order over DCG in label order.
    const double expected = ideal > 0 ? dcg_of_order(labels, by_score) / ideal : 1.0;
    EXPECT_NEAR(ndcg_for_group(labels, scores), expected, 1e-5) << seed;
  }
}

TEST(DcgTest, ScoreOrderIsStableAndTotal) {
  std::vector<std::uint32_t> order;
  score_descending_order(std::vector<float>{1, 3, 1, 3, 2}, order);
  // Descending by score, with ties in ascending index: the two 3s (indices 1, 3), then 2 (index
  // 4), then the two 1s (indices 0, 2).
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 4, 0, 2}));
  // NaN scores must not break the sort: the result is still a permutation
  // with the non-NaN documents in descending order.
  const std::vector<float> with_nan{kNaN, 2, kNaN, 5, 1, kNaN, 3};
  score_descending_order(with_nan, order);
  std::vector<std::uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // Sorting the order must give back every index exactly once.
  EXPECT_EQ(sorted, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  std::vector<float> finite_in_order;
  for (auto d : order) {
    if (!std::isnan(with_nan[d])) finite_in_order.push_back(with_nan[d]);
  }
  EXPECT_EQ(finite_in_order, (std::vector<float>{5, 3, 2, 1}));
}

TEST(DcgTest, MeanNdcgLoss) {
  EXPECT_EQ(mean_ndcg_loss(GroupBoundaries{0, 0}, {}, {}), 0.0f);
  // Group [0, 2) is perfectly ranked, group [2, 3) has one document: both 1.0.
  EXPECT_EQ(mean_ndcg_loss(GroupBoundaries{0, 2, 3}, std::vector<float>{2, 1, 0}, std::vector<float>{1, 0, 5}), 0.0f);
  // One of two groups mis-ranked: 1 - (1 + 1 / log2(3)) / 2.
  EXPECT_NEAR(mean_ndcg_loss(GroupBoundaries{0, 2, 4}, std::vector<float>{1, 0, 0, 1}, std::vector<float>{1, 0, 1, 0}),
              1 - (1 + 1 / std::log2(3.0)) / 2, 1e-6);
  // Three rows in the boundaries against two targets is a contract error naming both counts.
  EXPECT_EQ(engine_error_text([] {
              mean_ndcg_loss(GroupBoundaries{0, 3}, std::vector<float>{0, 0, 0}, std::vector<float>{0, 0});
            }),
            contract("group boundaries cover 3 rows but targets length is 2"));
}

}  // namespace
}  // namespace quorlane
