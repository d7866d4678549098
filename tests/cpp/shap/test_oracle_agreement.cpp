// TreeSHAP, the exact method and the interaction values against the f64
// enumeration oracle on random small models, and the fast paths against
// their plain forms bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "literal_reference.h"
#include "shap/brute_force.h"
#include "shap/explain.h"
#include "shap/interactions.h"
#include "shap/path_choice.h"
#include "shap/stump_forest.h"
#include "shap/tree_shap.h"
#include "shap/tree_weights.h"
#include "shap_fixtures.h"

namespace quorlane {
namespace {

using shap_testing::expect_close;
using shap_testing::Oracle;
using shap_testing::random_model;
using shap_testing::random_rows;
using shap_testing::RandomModelOptions;

// Returns the largest absolute entry, or 0.0 for an empty vector; it feeds the tolerance scale so
// each value is judged against the row's largest attribution rather than its own size.
double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (const double x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(OracleAgreement, ValuesAndInteractionsMatchTheEnumerationOnRandomModels) {
  std::mt19937_64 rng(20261214);
  for (int trial = 0; trial < 80; ++trial) {
    RandomModelOptions options;
    // Odd trials turn on tree weights, so half the models carry them. The two engines then get the
    // model after scale_model_by_tree_weight, while the oracle and the entry points get the
    // unscaled model.
    options.weights = trial % 2 == 1;
    const TrainedModel model = random_model(rng, options);
    const TrainedModel scaled = scale_model_by_tree_weight(model);
    const std::vector<std::vector<float>> rows = random_rows(rng, model.feature_count, 3);
    const Oracle oracle(model);
    const ShapExplanationBatch tree = explain_rows_tree_shap(scaled, rows, nullptr);
    const ShapExplanationBatch exact = explain_rows_brute_force(scaled, rows, nullptr);
    const ShapExplanationBatch chosen = explain_rows_from_model(model, rows, nullptr);
    // Picks the batch the budget would select from the scaled model's counted costs; the entry
    // point must then reproduce it exactly, not merely closely.
    const ShapExplanationBatch& chosen_method =
        exact_shap_within_budget(count_shap_path_costs(scaled)) ? exact : tree;
    const ShapInteractionBatch pairs = explain_interactions_from_model(model, rows, nullptr);
    const std::size_t f = model.feature_count;
    const std::string where = "trial " + std::to_string(trial);
    // The oracle's value for the first row is the reference for the expected value; passing its
    // own magnitude as the scale makes that check relative.
    const double e = oracle.value(rows[0], 0);
    expect_close(tree.expected_value, e, std::fabs(e), where + " expected value");
    expect_close(exact.expected_value, e, std::fabs(e), where + " exact expected value");
    // Interactions and TreeSHAP must report the same expected value bit for bit.
    EXPECT_EQ(pairs.expected_value, tree.expected_value);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::vector<double> phi = oracle.shapley(rows[r]);
      // Tolerance scale per row: with Shapley values peaking at 0.3 in magnitude and a prediction
      // of -2.0, the scale is 2.0.
      const double scale = std::max(max_abs(phi), std::fabs(oracle.predict(rows[r])));
      for (std::size_t i = 0; i < f; ++i) {
        const std::string at = where + " row " + std::to_string(r) + " feature " + std::to_string(i);
        expect_close(tree.values[r][i], phi[i], scale, at + " tree");
        expect_close(exact.values[r][i], phi[i], scale, at + " exact");
        EXPECT_EQ(chosen.values[r][i], chosen_method.values[r][i]) << at;
        // The interaction matrix is row-major f by f: for f = 3, the pair (1, 2) sits at index 5.
        // The diagonal is skipped here; only off-diagonal entries are checked against the oracle.
        for (std::size_t j = 0; j < f; ++j) {
          if (j == i) continue;
          expect_close(pairs.values[r][i * f + j], oracle.interaction(rows[r], i, j), scale,
                       at + " interaction with " + std::to_string(j));
        }
      }
    }
  }
}

TEST(OracleAgreement, AdditivityHoldsForWeightedAndLinearModels) {
  std::mt19937_64 rng(7);
  const BinningContext prebinned{BinningContext::Prebinned{}};
  for (int trial = 0; trial < 60; ++trial) {
    RandomModelOptions options;
    options.weights = true;
    // Even trials use linear models and odd trials constant ones, all of them weighted.
    options.linear = trial % 2 == 0;
    const TrainedModel model = random_model(rng, options);
    const std::vector<std::vector<float>> rows = random_rows(rng, model.feature_count, 4);
    // The oracle is built prebinned to match the prebinned context handed to every engine below.
    const Oracle oracle(model, /*prebinned=*/true);
    // A context, so that the engine's own check also runs on linear models.
    const ShapExplanationBatch exact = explain_rows_from_model(model, rows, &prebinned);
    // TreeSHAP gets the weight-scaled model while the entry points take the model as is; all must
    // still add up to the same prediction.
    const ShapExplanationBatch tree = explain_rows_tree_shap(scale_model_by_tree_weight(model), rows, &prebinned);
    const ShapInteractionBatch pairs = explain_interactions_from_model(model, rows, &prebinned);
    const std::size_t f = model.feature_count;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const double predicted = oracle.predict(rows[r]);
      // Additivity: the expected value plus every feature's value must give the oracle's
      // prediction.
      double exact_sum = exact.expected_value, tree_sum = tree.expected_value;
      for (std::size_t i = 0; i < f; ++i) {
        exact_sum += exact.values[r][i];
        tree_sum += tree.values[r][i];
        // Each interaction row adds up to the feature's SHAP value.
        double row_sum = 0.0;
        // Each sum runs over the whole row, diagonal included, so main effect plus interactions
        // rebuild the feature's value.
        for (std::size_t j = 0; j < f; ++j) row_sum += pairs.values[r][i * f + j];
        expect_close(row_sum, tree.values[r][i], std::fabs(predicted), "interaction row sum");
      }
      expect_close(exact_sum, predicted, std::fabs(predicted), "exact additivity trial " + std::to_string(trial));
      expect_close(tree_sum, predicted, std::fabs(predicted), "tree additivity trial " + std::to_string(trial));
    }
  }
}

TEST(OracleAgreement, FastPathsEqualThePlainWalksBitForBit) {
  std::mt19937_64 rng(99);
  const BinningContext prebinned{BinningContext::Prebinned{}};
  for (int trial = 0; trial < 40; ++trial) {
    RandomModelOptions options;
    options.max_trees = 6;
    options.linear = trial % 3 == 0;
    const TrainedModel model = random_model(rng, options);
    const std::vector<std::vector<float>> rows = random_rows(rng, model.feature_count, 3);
    // Even trials use the prebinned context and odd trials none, so each fast path is checked both
    // ways.
    const BinningContext* context = trial % 2 == 0 ? &prebinned : nullptr;
    const StumpForest links(model.stumps);
    const StdForest forest = build_std_forest(links, model.base_score, baseline_of(model), context);
    const std::size_t f = model.feature_count;
    const ShapInteractionBatch pairs = explain_interactions_from_model(model, rows, context);
    ShapExplanationBatch exact;
    // The exact batch is skipped for linear models without a context; it then stays empty, and the
    // comparison further down is left out.
    if (!options.linear || context != nullptr) exact = explain_rows_brute_force(model, rows, context);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<double> phi(f, 0.0);
      // The scratch arena is sized to the forest's depth before the walk.
      PathArena arena(forest.depth);
      tree_shap_row(forest, rows[r], context != nullptr, phi, arena);
      const std::vector<double> plain = shap_testing::literal_tree_shap_row(forest, rows[r], f, context != nullptr);
      // Compared with EXPECT_EQ on doubles: the fast walk must match the literal walk bit for bit,
      // not just within a tolerance.
      for (std::size_t i = 0; i < f; ++i) EXPECT_EQ(phi[i], plain[i]) << "trial " << trial;
      std::vector<double> m = shap_testing::literal_interactions(forest, rows[r], f, context != nullptr);
      std::vector<double> lin(f, 0.0);
      distribute_linear_terms_for_row(model, rows[r], baseline_of(model), context, lin);
      // Linear terms are added onto the diagonal of the literal matrix in the same order, lin + m,
      // so the rounding matches the engine's output.
      for (std::size_t i = 0; i < f; ++i) m[i * f + i] = lin[i] + m[i * f + i];
      for (std::size_t k = 0; k < f * f; ++k) {
        // The engine stores floats, so each double entry is rounded to float before an exact
        // compare.
        EXPECT_EQ(pairs.values[r][k], static_cast<float>(m[k])) << "trial " << trial << " entry " << k;
      }
      if (!exact.values.empty()) {
        const std::vector<double> literal = shap_testing::literal_exact_row(model, rows[r], context);
        for (std::size_t i = 0; i < f; ++i) {
          EXPECT_EQ(exact.values[r][i], static_cast<float>(literal[i])) << "trial " << trial;
        }
      }
    }
  }
}

TEST(OracleAgreement, DummyAndSymmetry) {
  using shap_testing::stump;
  // f1 and f2 play the same part in two identical trees; f0 and f3 are unused.
  const TrainedModel model = shap_testing::model_of(
      4, {stump(0, 0, 1, 4, -1.0f, 2.0f, 30, 70), stump(0, 1, 2, 6, 0.5f, -0.25f, 10, 20),
          stump(1, 0, 2, 4, -1.0f, 2.0f, 30, 70), stump(1, 1, 1, 6, 0.5f, -0.25f, 10, 20)},
      0.25f);
  // Every row has equal values for f1 and f2, so symmetry requires their attributions to match
  // exactly.
  const std::vector<std::vector<float>> rows = {{9, 3, 3, 1}, {0, 8, 8, 5}, {2, 5, 5, 0}};
  const ShapExplanationBatch tree = explain_rows_tree_shap(model, rows, nullptr);
  const ShapExplanationBatch exact = explain_rows_brute_force(model, rows, nullptr);
  const ShapInteractionBatch pairs = explain_interactions_from_model(model, rows, nullptr);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const ShapExplanationBatch* batch : {&tree, &exact}) {
      // Unused features are dummies and must get exactly zero from both methods.
      EXPECT_EQ(batch->values[r][0], 0.0f);
      EXPECT_EQ(batch->values[r][3], 0.0f);
      EXPECT_EQ(batch->values[r][1], batch->values[r][2]);
    }
    // Guards against the symmetry checks passing only because every value is zero.
    EXPECT_NE(tree.values[r][1], 0.0f);
    const std::vector<float>& m = pairs.values[r];
    // Row 0 and column 0 of each 4 by 4 interaction matrix must be zero, since f0 has no split.
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(m[0 * 4 + k], 0.0f);
      EXPECT_EQ(m[k * 4 + 0], 0.0f);
    }
    // Swapping f1 and f2 must leave both their off-diagonal pair and their main effects unchanged.
    EXPECT_EQ(m[1 * 4 + 2], m[2 * 4 + 1]);
    EXPECT_EQ(m[1 * 4 + 1], m[2 * 4 + 2]);
  }
}

}  // namespace
}  // namespace quorlane
