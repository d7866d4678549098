// The choice between exact Shapley values and TreeSHAP: its counted costs,
// its budget, and that the choice does not show in the values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "shap/brute_force.h"
#include "shap/explain.h"
#include "shap/path_choice.h"
#include "shap/tree_shap.h"
#include "shap_fixtures.h"

namespace quorlane {
namespace {

using shap_testing::model_of;
using shap_testing::stump;
using Rows = std::vector<std::vector<float>>;

TEST(ShapPathCosts, CountTablesSubsetsAndPathSteps) {
  // Tree 0: a root on feature 0 whose left child splits on feature 1 (two
  // leaves) and whose right side is a leaf. Tree 1: one stump on feature 1.
  const TrainedModel model = model_of(
      3, {stump(0, 0, 0, 1, 1.0f, 2.0f, 4, 4), stump(0, 1, 1, 1, 1.0f, 2.0f, 2, 2), stump(1, 0, 1, 1, 0.0f, 1.0f, 3, 5)});
  const ShapPathCosts costs = count_shap_path_costs(model);
  // Tables: 1.5 * (2 nodes * 2^2 + 1 node * 2^1); subsets: 2^2 * (2 trees / 4
  // + 2); 300 per tree.
  EXPECT_EQ(costs.exact, 1.5 * (8.0 + 2.0) + 10.0 + 600.0);
  // Tree 0: 12, 40 per node, the root's leaf edge 2^2 and the left child's
  // two 3^2 each; tree 1: 12, 40 and two leaf edges 2^2.
  EXPECT_EQ(costs.tree_shap, (12.0 + 80.0 + 4.0 + 18.0) + (12.0 + 40.0 + 8.0));
  EXPECT_TRUE(exact_shap_within_budget(costs));

  // A model without trees costs the exact method its one empty subset.
  const ShapPathCosts empty = count_shap_path_costs(model_of(2, {}));
  EXPECT_EQ(empty.exact, 0.0);
  EXPECT_EQ(empty.tree_shap, 0.0);
  EXPECT_TRUE(exact_shap_within_budget(empty));
}

TEST(ShapPathCosts, BudgetIsFourTimesTreeShapPlusTheAllowance) {
  EXPECT_TRUE(exact_shap_within_budget({4.0 * 1000.0 + 20000.0, 1000.0}));
  EXPECT_FALSE(exact_shap_within_budget({4.0 * 1000.0 + 20001.0, 1000.0}));
  // 26 distinct split features: beyond the exact method whatever the cost.
  std::vector<TrainedStump> stumps;
  for (std::uint32_t f = 0; f < 26; ++f) stumps.push_back(stump(0, f, f, 1, 0.0f, 0.0f));
  const ShapPathCosts wide = count_shap_path_costs(model_of(26, stumps));
  EXPECT_EQ(wide.exact, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(exact_shap_within_budget(wide));
  // One tree of 22 features whose every path splits on many of them: the
  // tree's table alone is nodes * 2^22.
  std::vector<TrainedStump> deep;
  for (std::uint32_t local = 0; local < 255; ++local) {
    deep.push_back(stump(0, local, local % 22, 3, 0.5f, -0.5f, 100, 100));
  }
  const ShapPathCosts costly = count_shap_path_costs(model_of(22, deep));
  EXPECT_EQ(costly.exact, 300.0 + 1.5 * 255.0 * std::ldexp(1.0, 22) + std::ldexp(1.0 / 4.0 + 22.0, 22));
  EXPECT_FALSE(exact_shap_within_budget(costly));
}

// `trees` trees of up to `depth` levels over `features` features, each split
// on one of `per_tree` features of its own, with consistent row counts (each
// split's two counts add up to the count of the side leading to it).
TrainedModel random_forest(std::mt19937_64& rng, std::size_t features, std::size_t trees, std::size_t depth,
                           std::size_t per_tree) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  TrainedModel model = model_of(features, {}, value(rng));
  for (std::uint32_t t = 0; t < trees; ++t) {
    std::vector<std::uint32_t> own;
    for (std::size_t k = 0; k < per_tree; ++k) own.push_back(static_cast<std::uint32_t>(rng() % features));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> open = {{0, 1000 + static_cast<std::uint32_t>(rng() % 1000)}};
    while (!open.empty()) {
      const auto [local, count] = open.back();
      open.pop_back();
      const auto left_count = 1 + static_cast<std::uint32_t>(rng() % (count - 1));
      model.stumps.push_back(stump(t, local, own[rng() % own.size()], static_cast<std::uint16_t>(rng() % 10),
                                   value(rng), value(rng), left_count, count - left_count));
      const std::size_t level = static_cast<std::size_t>(std::log2(local + 1.0));
      if (level + 1 >= depth) continue;
      if (left_count >= 2 && rng() % 5 != 0) open.push_back({2 * local + 1, left_count});
      if (count - left_count >= 2 && rng() % 5 != 0) open.push_back({2 * local + 2, count - left_count});
    }
  }
  return model;
}

// Random models with consistent row counts on both sides of the budget: the
// entry point gives exactly the chosen method's values, and both methods
// agree up to f32 rounding.
TEST(ShapPathChoice, TheSwitchIsInvisibleInTheValues) {
  std::mt19937_64 rng(6);
  int exact_models = 0;
  int tree_models = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t features = 4 + rng() % 17;
    const TrainedModel model = random_forest(rng, features, 1 + rng() % 12, 2 + rng() % 8, 1 + rng() % 10);
    const Rows rows = shap_testing::random_rows(rng, model.feature_count, 3);
    const BinningContext prebinned{BinningContext::Prebinned{}};
    const bool exact_chosen = exact_shap_within_budget(count_shap_path_costs(model));
    (exact_chosen ? exact_models : tree_models) += 1;
    const ShapExplanationBatch exact = explain_rows_brute_force(model, rows, &prebinned);
    const ShapExplanationBatch tree = explain_rows_tree_shap(model, rows, &prebinned);
    const ShapExplanationBatch chosen = explain_rows_from_model(model, rows, &prebinned);
    EXPECT_EQ(chosen.values, (exact_chosen ? exact : tree).values);
    EXPECT_EQ(chosen.expected_value, (exact_chosen ? exact : tree).expected_value);
    double magnitude = std::fabs(tree.expected_value);
    for (const auto& row : tree.values) {
      for (const float v : row) magnitude += std::fabs(v);
    }
    const double tolerance = 1e-6 * (1.0 + magnitude);
    EXPECT_NEAR(exact.expected_value, tree.expected_value, tolerance);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t f = 0; f < model.feature_count; ++f) {
        EXPECT_NEAR(exact.values[r][f], tree.values[r][f], tolerance) << "row " << r << " feature " << f;
      }
    }
  }
  EXPECT_GT(exact_models, 10);
  EXPECT_GT(tree_models, 10);
}

}  // namespace
}  // namespace quorlane
