// Small hand-built models with known answers, for every algorithm.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "shap/brute_force.h"
#include "shap/explain.h"
#include "shap/interactions.h"
#include "shap/tree_shap.h"
#include "shap_fixtures.h"

namespace quorlane {
namespace {

using shap_testing::expect_shap_error;
using shap_testing::model_of;
using shap_testing::Oracle;
using shap_testing::stump;
using Rows = std::vector<std::vector<float>>;

// Every algorithm on the same model and rows, without a context.
struct AllResults {
  // TreeSHAP fills tree and the brute-force method fills exact, so each case can check both
  // against the same numbers; pairs holds feature_count squared interaction values per row, 9 for
  // 3 features.
  ShapExplanationBatch tree;
  ShapExplanationBatch exact;
  ShapInteractionBatch pairs;
};
// Every algorithm runs with a null context, so the no-context behaviour is what each case below
// checks.
AllResults explain_all(const TrainedModel& model, const Rows& rows) {
  return {explain_rows_tree_shap(model, rows, nullptr), explain_rows_brute_force(model, rows, nullptr),
          explain_interactions_from_model(model, rows, nullptr)};
}

// With no stumps, every method returns the base score as its expected value and all-zero values: 2
// rows by 3 features, or 2 rows by 9 pairs.
TEST(WorkedCases, NoStumpsExplainsTheBaseScoreOnly) {
  const TrainedModel model = model_of(3, {}, 1.5f);
  const AllResults all = explain_all(model, Rows{{1, 2, 3}, {4, 5, 6}});
  for (const ShapExplanationBatch* batch : {&all.tree, &all.exact}) {
    EXPECT_EQ(batch->expected_value, 1.5f);
    EXPECT_EQ(batch->values, (std::vector<std::vector<float>>(2, std::vector<float>(3, 0.0f))));
  }
  EXPECT_EQ(all.pairs.expected_value, 1.5f);
  EXPECT_EQ(all.pairs.values, (std::vector<std::vector<float>>(2, std::vector<float>(9, 0.0f))));
}

TEST(WorkedCases, SingleStumpGivesTheSideMinusTheCoverWeightedMean) {
  // Mean of the sides: 0.3 * 2 + 0.7 * -1 = -0.1.
  const TrainedModel model = model_of(2, {stump(0, 0, 1, 4, 2.0f, -1.0f, 30, 70)}, 0.5f);
  // Feature 0 is never split, so it gets 0 in both rows; only feature 1 decides left or right.
  const AllResults all = explain_all(model, Rows{{9, 3}, {9, 5}});
  for (const ShapExplanationBatch* batch : {&all.tree, &all.exact}) {
    // The 0.5 base score plus the -0.1 cover-weighted mean gives 0.4.
    EXPECT_NEAR(batch->expected_value, 0.4f, 1e-6);
    EXPECT_EQ(batch->values[0][0], 0.0f);
    EXPECT_NEAR(batch->values[0][1], 2.1f, 1e-6);   // 3 <= 4: left
    EXPECT_NEAR(batch->values[1][1], -0.9f, 1e-6);  // 5 > 4: right
  }
  // Pairs are stored row-major as i * 2 + j for two features, so index 3 is the diagonal (1, 1)
  // and index 1 the off-diagonal (0, 1), which stays 0 with a single split feature.
  EXPECT_NEAR(all.pairs.values[0][3], 2.1f, 1e-6);  // the main effect
  EXPECT_EQ(all.pairs.values[0][1], 0.0f);
}

TEST(WorkedCases, RepeatedFeatureOnAPathGetsOneCombinedValue) {
  // f0 split twice on the left path; f1 on the right.
  const TrainedModel model = model_of(2, {stump(0, 0, 0, 5, 1.0f, -1.0f, 50, 50), stump(0, 1, 0, 2, 0.5f, -0.5f, 20, 30),
                                          stump(0, 2, 1, 3, 0.25f, 0.75f, 10, 40)});
  const Rows rows = {{1, 0}, {4, 9}, {8, 2}};
  const AllResults all = explain_all(model, rows);
  // The oracle works out Shapley values and predictions for this model on its own, and both
  // methods must match it row by row.
  const Oracle oracle(model);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<double> phi = oracle.shapley(rows[r]);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_NEAR(all.tree.values[r][i], phi[i], 1e-6);
      EXPECT_NEAR(all.exact.values[r][i], phi[i], 1e-6);
    }
    // Efficiency: the expected value plus the row's values must add up to the model's prediction
    // for that row.
    EXPECT_NEAR(all.tree.expected_value + all.tree.values[r][0] + all.tree.values[r][1], oracle.predict(rows[r]), 1e-6);
  }
}

TEST(WorkedCases, TheLaterOfTwoStumpsWithOneNodeIdIsExplained) {
  const TrainedModel model =
      model_of(2, {stump(0, 0, 0, 4, 1.0f, -1.0f, 5, 5), stump(0, 0, 1, 4, 5.0f, -5.0f, 5, 5)});
  // Both stumps are node 0 of tree 0; only the second one, on feature 1 with sides 5 and -5, is
  // expected to count.
  const AllResults all = explain_all(model, Rows{{1, 1}, {9, 9}});
  for (const ShapExplanationBatch* batch : {&all.tree, &all.exact}) {
    // Covers 5 and 5 give a mean of (5 - 5) / 2 = 0, so row {1, 1} goes left and gets 5 - 0 = 5,
    // while feature 0 gets nothing.
    EXPECT_EQ(batch->values[0], (std::vector<float>{0.0f, 5.0f}));
    EXPECT_EQ(batch->values[1], (std::vector<float>{0.0f, -5.0f}));
  }
}

TEST(WorkedCases, OneFeatureInteractionIsItsValue) {
  const TrainedModel model = model_of(1, {stump(0, 0, 0, 4, 1.0f, -3.0f, 25, 75), stump(1, 0, 0, 7, 0.5f, 0.0f, 60, 40)});
  const Rows rows = {{2}, {6}, {9}};
  const AllResults all = explain_all(model, rows);
  // With one feature the 1 by 1 interaction matrix holds only the main effect, so it must equal
  // the SHAP value exactly.
  for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(all.pairs.values[r][0], all.tree.values[r][0]);
}

TEST(WorkedCases, SplitFeatureBeyondTheRowTakesTheDefaultSideWithoutAContext) {
  // Every row of the second tree's counts goes left, so its expectation is
  // its left side: the row, sent left by default, adds nothing to explain.
  TrainedStump outside = stump(1, 0, 7, 0, 4.0f, -4.0f, 1, 0);
  outside.default_left = true;
  const TrainedModel model = model_of(2, {stump(0, 0, 0, 4, 1.0f, -1.0f, 5, 5), outside});
  const Rows rows = {{1, 1}, {9, 9}};
  const ShapExplanationBatch tree = explain_rows_tree_shap(model, rows, nullptr);
  // Tree 0 averages to 0 over covers 5 and 5, and tree 1, with every count on its left, averages
  // to 4.
  EXPECT_EQ(tree.expected_value, 4.0f);
  // Row {1, 1} has 1 <= 4, so it goes left: 1 - 0 = 1; row {9, 9} goes right for -1.
  EXPECT_EQ(tree.values[0], (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(tree.values[1], (std::vector<float>{-1.0f, 0.0f}));
  const ShapInteractionBatch pairs = explain_interactions_from_model(model, rows, nullptr);
  // The 2 by 2 interaction matrix has only the main effect 1 at (0, 0).
  EXPECT_EQ(pairs.values[0], (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
  // The exact method refuses a stump outside the model.
  expect_shap_error([&] { explain_rows_brute_force(model, rows, nullptr); }, ShapError::Kind::Runtime,
                    "stump feature_index 7 exceeds model feature_count 2");
}

// One single-stump tree per feature 0 .. n - 1 on a model of n + 1 features.
TrainedModel one_tree_per_feature(std::size_t n) {
  std::vector<TrainedStump> stumps;
  // Tree f splits feature f at threshold f % 5, with left side 0.1 * (f % 7), right side -0.2 and
  // covers 3 + f and 4; the extra last feature is never split.
  for (std::uint32_t f = 0; f < n; ++f) {
    stumps.push_back(stump(f, 0, f, static_cast<std::uint16_t>(f % 5), 0.1f * static_cast<float>(f % 7), -0.2f,
                           3 + f, 4));
  }
  return model_of(n + 1, std::move(stumps), 0.5f);
}

TEST(WorkedCases, TheExactMethodTakesTwentyFiveDistinctFeaturesAndRefusesTwentySix) {
  // Rows 27 wide fit the 26-tree model, whose model has 27 features.
  Rows rows(2, std::vector<float>(27));
  for (std::size_t f = 0; f < 27; ++f) {
    rows[0][f] = static_cast<float>(f % 6);
    rows[1][f] = static_cast<float>((f * 7) % 5);
  }
  const TrainedModel exact_model = one_tree_per_feature(25);
  Rows rows25 = rows;
  // The 25-tree model has 26 features, so the rows are cut to 26.
  for (auto& row : rows25) row.resize(26);
  EXPECT_EQ(build_model_structure(exact_model).split_features.size(), 25u);
  const ShapExplanationBatch exact = explain_rows_brute_force(exact_model, rows25, nullptr);

  const TrainedModel tree_model = one_tree_per_feature(26);
  // Building the structure for the exact method fails with 26 distinct split features.
  expect_shap_error([&] { build_model_structure(tree_model); }, ShapError::Kind::Runtime,
                    "exact SHAP supports at most 25 distinct split features per model (found 26)");
  // explain_rows_from_model still explains the 26-feature model, and its values are TreeSHAP's.
  const ShapExplanationBatch chosen = explain_rows_from_model(tree_model, rows, nullptr);
  EXPECT_EQ(chosen.values, explain_rows_tree_shap(tree_model, rows, nullptr).values);
  // Single-stump trees on distinct features: each value is the side taken
  // minus the tree's mean, whichever method computes it. 2^25 subset values
  // per row are over the exact method's budget: TreeSHAP explains the model.
  const ShapExplanationBatch tree = explain_rows_tree_shap(exact_model, rows25, nullptr);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t f = 0; f < 26; ++f) EXPECT_NEAR(exact.values[r][f], tree.values[r][f], 1e-6);
  }
  EXPECT_EQ(explain_rows_from_model(exact_model, rows25, nullptr).values, tree.values);

  // Forty stumps over three features stay exact.
  std::vector<TrainedStump> many;
  // Tree t splits feature t % 3, so 40 trees touch only 3 distinct features.
  for (std::uint32_t t = 0; t < 40; ++t) many.push_back(stump(t, 0, t % 3, static_cast<std::uint16_t>(t % 4), 0.5f, -0.5f, 2, 3));
  const TrainedModel three = model_of(3, many);
  EXPECT_EQ(distinct_split_feature_count(three), 3u);
  // With 3 distinct features the chooser's values equal the brute-force ones exactly.
  EXPECT_EQ(explain_rows_from_model(three, Rows{{1, 2, 3}}, nullptr).values,
            explain_rows_brute_force(three, Rows{{1, 2, 3}}, nullptr).values);
}

TEST(WorkedCases, ExactExpectedValueIsTheEmptySubsetValueOfEveryRow) {
  const TrainedModel model =
      model_of(3, {stump(0, 0, 0, 4, 1.0f, -1.0f, 5, 15), stump(0, 2, 2, 1, 0.5f, 0.25f, 7, 8), stump(1, 0, 1, 2, 3.0f, 0.0f, 1, 3)},
               -0.75f);
  const Rows rows = {{0, 0, 0}, {9, 9, 9}, {3, 1, 2}};
  const ModelStructure structure = build_model_structure(model);
  // split_features lists each split feature once, in ascending order.
  EXPECT_EQ(structure.split_features, (std::vector<std::uint32_t>{0, 1, 2}));
  const ShapExplanationBatch exact = explain_rows_brute_force(model, rows, nullptr);
  for (const auto& row : rows) {
    // The empty subset, 0 with no baseline, knows no feature of the row, so its value is the same
    // for every row and equals the exact expected value.
    EXPECT_EQ(subset_value(structure, model.base_score, row, 0, {}, nullptr), exact.expected_value);
  }
  // A row too short for a split is refused at the first stump the empty
  // subset meets.
  expect_shap_error([&] { expected_subtree(structure, structure.forest.trees()[0].root, std::vector<float>{1}, 0, {}, nullptr); },
                    ShapError::Kind::Runtime, "split feature_index 2 exceeds row feature length 1");
}

}  // namespace
}  // namespace quorlane
