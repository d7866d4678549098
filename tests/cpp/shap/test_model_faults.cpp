// Models that artifacts can carry but that the explanation used to mishandle:
// zero row counts and split features outside the model under a context.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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

// No training row went left at local id 1, and its left child splits on f0
// again (and then on f2) with zero counts. A row going right there enters
// that child with zero and one fractions both 0; unwinding f0 below would
// divide 0 by 0 and carry NaN into the f1 element above it, in the plain
// pass and in the passes conditioned on f2.
TrainedModel zero_cover_model() {
  return model_of(3, {stump(0, 0, 1, 5, 0.25f, 1.0f, 4, 6), stump(0, 1, 0, 4, 3.0f, -1.0f, 0, 4),
                      stump(0, 3, 0, 2, 0.5f, -0.5f, 0, 0), stump(0, 7, 2, 3, 0.125f, 0.375f, 0, 0),
                      stump(1, 0, 1, 3, -2.0f, 2.0f, 5, 5)},
                  0.5f);
}

TEST(ModelFaults, ZeroCoverChildrenAddNothingAndStayFinite) {
  const TrainedModel model = zero_cover_model();
  const Rows rows = {{8, 1, 1}, {8, 9, 5}, {1, 4, 0}, {3, 7, 2}};
  const ShapExplanationBatch tree = explain_rows_tree_shap(model, rows, nullptr);
  const ShapInteractionBatch pairs = explain_interactions_from_model(model, rows, nullptr);
  const Oracle oracle(model);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<double> phi = oracle.shapley(rows[r]);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::isfinite(tree.values[r][i]));
      EXPECT_NEAR(tree.values[r][i], phi[i], 1e-6) << "row " << r;
    }
    for (const float v : pairs.values[r]) EXPECT_TRUE(std::isfinite(v)) << "row " << r;
    EXPECT_NEAR(pairs.values[r][1], oracle.interaction(rows[r], 0, 1), 1e-6);
  }
  EXPECT_NEAR(tree.expected_value, oracle.value(rows[0], 0), 1e-6);
}

TEST(ModelFaults, SplitFeatureOutsideTheModelIsRefusedUnderAContext) {
  TrainedStump outside = stump(1, 0, 5, 3, 1.0f, -1.0f, 2, 2);
  outside.default_left = true;
  const TrainedModel model = model_of(2, {stump(0, 0, 0, 3, 1.0f, -1.0f, 2, 2), outside});
  const Rows rows = {{1, 2}};
  const BinningContext linear{BinningContext::Linear{{0, 0}, {10, 10}, 254}};
  const BinningContext prebinned{BinningContext::Prebinned{}};
  const std::string message = "stump feature_index 5 exceeds model feature_count 2";
  for (const BinningContext* context : {&linear, &prebinned}) {
    expect_shap_error([&] { explain_rows_tree_shap(model, rows, context); }, ShapError::Kind::Runtime, message);
    expect_shap_error([&] { explain_interactions_from_model(model, rows, context); }, ShapError::Kind::Runtime,
                      message);
    expect_shap_error([&] { explain_rows_from_model(model, rows, context); }, ShapError::Kind::Runtime, message);
  }
  // Without a context the row takes the default side; nothing is refused.
  EXPECT_NO_THROW(explain_interactions_from_model(model, rows, nullptr));
}

TEST(ExplainRowsFromModel, ChecksRowsThenTheContextThenPreparesTheModel) {
  const TrainedModel model = model_of(3, {stump(0, 0, 0, 3, 1.0f, -1.0f, 2, 2)});
  const BinningContext short_context{BinningContext::Linear{{0, 0, 0}, {1, 1}, 10}};
  expect_shap_error([&] { explain_rows_from_model(model, Rows{{1, 2}}, &short_context); },
                    ShapError::Kind::InvalidInput, "row 0 feature count 2 does not match expected 3");
  expect_shap_error([&] { explain_rows_from_model(model, Rows{{1, 2, 3}}, &short_context); },
                    ShapError::Kind::InvalidInput,
                    "BinningContext::Linear: feature_mins/feature_maxs length (3/2) must match feature_count 3");
  expect_shap_error([&] { explain_interactions_from_model(model, Rows{{1, 2, 3}}, &short_context); },
                    ShapError::Kind::InvalidInput,
                    "BinningContext::Linear: feature_mins/feature_maxs length (3/2) must match feature_count 3");
}

// The split tests read the quantised rows; linear sides read the raw values,
// which training fitted them on (they used to read the bin numbers).
TEST(ExplainRowsFromModel, LinearRankSplitsOnTheQuantisedRowsAndEvaluatesLinearSidesOnRawValues) {
  TrainedStump linear_side = stump(1, 0, 1, 100, 0.0f, 0.5f, 3, 3);
  LinearLeaf leaf;
  leaf.coefficients = {0.01f};
  leaf.feature_indices = {0};
  linear_side.left_value = LeafValue::linear(leaf);
  TrainedModel model = model_of(2, {stump(0, 0, 0, 84, 1.0f, -1.0f, 4, 6), linear_side}, 0.25f);
  model.feature_baseline = std::vector<float>{100.0f, 100.0f};
  model.stumps[0].weight = 1.5f;
  const BinningContext rank{BinningContext::LinearRank{{std::vector<float>{1, 2, 4, 8}, std::nullopt}, {0, 0}, {10, 10}, 254}};
  const BinningContext prebinned{BinningContext::Prebinned{}};
  const Rows rows = {{3.0f, 1.0f}, {0.5f, 9.0f}, {100.0f, 5.0f}};
  const Rows quantised = {{85.0f, 25.0f}, {0.0f, 229.0f}, {254.0f, 127.0f}};
  const ShapExplanationBatch a = explain_rows_from_model(model, rows, &rank);
  const ShapExplanationBatch b = explain_rows_from_model(model, quantised, &prebinned);
  EXPECT_EQ(a.expected_value, b.expected_value);
  // Row 0 alone takes the linear side (bin 25 <= 100): its term is
  // 0.01 * (3 - 100) on the raw value instead of 0.01 * (85 - 100).
  EXPECT_NEAR(a.values[0][0], b.values[0][0] + 0.01 * (3.0 - 85.0), 1e-6);
  EXPECT_NEAR(a.values[0][0], -2.17, 1e-6);
  EXPECT_EQ(a.values[0][1], b.values[0][1]);
  EXPECT_EQ(a.values[1], b.values[1]);
  EXPECT_EQ(a.values[2], b.values[2]);
  const ShapInteractionBatch pairs = explain_interactions_from_model(model, rows, &rank);
  const ShapInteractionBatch binned_pairs = explain_interactions_from_model(model, quantised, &prebinned);
  EXPECT_NEAR(pairs.values[0][0], binned_pairs.values[0][0] + 0.01 * (3.0 - 85.0), 1e-6);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t k = r == 0 ? 1 : 0; k < 4; ++k) EXPECT_EQ(pairs.values[r][k], binned_pairs.values[r][k]);
  }
}

}  // namespace
}  // namespace quorlane
