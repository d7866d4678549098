// Rows on the worker pool give the same bits at any pool size, and models
// grown by the trainer explain additively.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <random>
#include <vector>

#include "core/interrupt.h"
#include "core/parallel.h"
#include "engine/trainer/loop_fixtures.h"
#include "shap/brute_force.h"
#include "shap/explain.h"
#include "shap/interactions.h"
#include "shap/stump_forest.h"
#include "shap/tree_shap.h"
#include "shap/tree_weights.h"
#include "shap_fixtures.h"

namespace quorlane {
namespace {

using shap_testing::Oracle;
using shap_testing::random_model;
using shap_testing::random_rows;
using shap_testing::RandomModelOptions;
using Rows = std::vector<std::vector<float>>;

// A random model with `trees` trees of depth up to 6 over `features` features.
TrainedModel big_model(std::mt19937_64& rng, std::size_t features, std::size_t trees) {
  TrainedModel model;
  model.feature_count = features;
  RandomModelOptions options;
  options.max_features = features;
  options.max_trees = 1;
  options.max_depth = 6;
  for (std::size_t t = 0; t < trees; ++t) {
    TrainedModel one = random_model(rng, options);
    for (TrainedStump stump : one.stumps) {
      stump.node_id = (static_cast<std::uint32_t>(t) << 20) | (stump.node_id & 0xFFFFF);
      stump.feature_index %= static_cast<std::uint32_t>(features);
      model.stumps.push_back(stump);
    }
  }
  return model;
}

TEST(WorkerPool, ResultsAreIdenticalAtOneTwoAndEightThreads) {
  std::mt19937_64 rng(5);
  const TrainedModel wide = big_model(rng, 40, 60);     // TreeSHAP
  const TrainedModel narrow = big_model(rng, 12, 10);   // exact
  const TrainedModel pairs_model = big_model(rng, 8, 20);
  const Rows wide_rows = random_rows(rng, 40, 300);
  const Rows narrow_rows = random_rows(rng, 12, 200);
  const Rows pair_rows = random_rows(rng, 8, 80);
  ASSERT_GT(distinct_split_feature_count(wide), kExactShapMaxFeatures);
  std::vector<ShapExplanationBatch> tree, exact;
  std::vector<ShapInteractionBatch> pairs;
  for (const std::size_t threads : {1, 2, 8}) {
    const ScopedPoolSizeOverride pool(threads);
    tree.push_back(explain_rows_from_model(wide, wide_rows, nullptr));
    exact.push_back(explain_rows_brute_force(narrow, narrow_rows, nullptr));
    pairs.push_back(explain_interactions_from_model(pairs_model, pair_rows, nullptr));
  }
  for (std::size_t k = 1; k < 3; ++k) {
    EXPECT_EQ(tree[k].values, tree[0].values);
    EXPECT_EQ(exact[k].values, exact[0].values);
    EXPECT_EQ(pairs[k].values, pairs[0].values);
  }
}

TEST(WorkerPool, TheLowestFailingRowIsReported) {
  // A linear side with a NaN coefficient: only rows taking it (3 and 7)
  // predict NaN and fail their additivity check.
  std::mt19937_64 rng(11);
  TrainedModel model = big_model(rng, 30, 40);
  TrainedStump poisoned = shap_testing::stump(41, 0, 0, 0, 0.0f, 0.0f, 1, 1);
  LinearLeaf leaf;
  leaf.coefficients = {std::numeric_limits<float>::quiet_NaN()};
  leaf.feature_indices = {1};
  poisoned.left_value = LeafValue::linear(leaf);
  model.stumps.push_back(poisoned);
  Rows rows = random_rows(rng, 30, 400);
  for (auto& row : rows) row[0] = 5.0f;
  rows[7][0] = 0.0f;
  rows[3][0] = 0.0f;
  const BinningContext prebinned{BinningContext::Prebinned{}};
  const ScopedPoolSizeOverride pool(8);
  try {
    explain_rows_tree_shap(model, rows, &prebinned);
    FAIL() << "expected an additivity failure";
  } catch (const ShapError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("row 3 additivity check failed", 0), 0u) << error.what();
  }
}

std::atomic<std::size_t> interrupt_checks{0};
std::size_t interrupt_at_check = 0;  // 0: never

bool interrupt_at() noexcept { return ++interrupt_checks == interrupt_at_check; }

// The checks one call runs, all of them passing.
std::size_t checks_of(const std::function<void()>& call) {
  interrupt_at_check = 0;
  interrupt_checks = 0;
  call();
  return interrupt_checks;
}

// The calling thread checks while it prepares a model (per tree) and once
// before each row it starts; a row shorter than a countdown period is
// looked at nowhere else. An interrupt stops the call with Interrupted, and
// nothing is checked after it.
TEST(WorkerPool, AnInterruptStopsTheRows) {
  std::mt19937_64 rng(9);
  const TrainedModel model = big_model(rng, 10, 12);
  const Rows rows = random_rows(rng, 10, 40);
  const Rows first(rows.begin(), rows.begin() + 1);
  const ScopedInterruptCheck check(&interrupt_at);
  {
    const ScopedPoolSizeOverride serial(1);
    const ShapExplanationBatch whole = explain_rows_tree_shap(model, rows, nullptr);
    struct Case {
      const char* name;
      std::function<void(const Rows&)> call;
    };
    const std::vector<Case> cases = {
        {"TreeSHAP", [&](const Rows& r) { explain_rows_tree_shap(model, r, nullptr); }},
        {"exact", [&](const Rows& r) { explain_rows_brute_force(model, r, nullptr); }},
        {"interactions", [&](const Rows& r) { explain_interactions_from_model(model, r, nullptr); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t one = checks_of([&] { c.call(first); });
      EXPECT_EQ(checks_of([&] { c.call(rows); }), one + rows.size() - 1);
      const std::size_t preparation = one - 1;
      EXPECT_GE(preparation, 1u);
      for (const std::size_t at : {std::size_t{1}, preparation + 1, preparation + 8}) {
        SCOPED_TRACE(at);
        interrupt_checks = 0;
        interrupt_at_check = at;
        EXPECT_THROW(c.call(rows), Interrupted);
        EXPECT_EQ(interrupt_checks, at);  // nothing checked after the interrupt
      }
    }
    interrupt_at_check = 0;
    EXPECT_EQ(explain_rows_tree_shap(model, rows, nullptr).values, whole.values);  // nothing kept
  }
  // On the pool the calling thread checks before its first row.
  const ScopedPoolSizeOverride pool(4);
  const Rows many = random_rows(rng, 10, 4000);
  interrupt_checks = 0;
  interrupt_at_check = 1;
  EXPECT_THROW(explain_rows_tree_shap(model, many, nullptr), Interrupted);
  interrupt_checks = 0;
  EXPECT_THROW(explain_rows_from_model(model, many, nullptr), Interrupted);
  interrupt_at_check = 0;
}

// One complete tree of `depth` split levels over `features` features; each
// split's two counts are the sums of the leaf counts below its sides.
TrainedModel complete_tree_model(std::mt19937_64& rng, std::size_t features, std::uint32_t depth) {
  const std::uint32_t splits = (1u << depth) - 1;
  std::vector<std::uint32_t> below(2 * splits + 1, 0);  // rows below each heap node, leaves included
  for (std::uint32_t leaf = splits; leaf < below.size(); ++leaf) below[leaf] = 1 + static_cast<std::uint32_t>(rng() % 5);
  for (std::uint32_t at = splits; at-- > 0;) below[at] = below[2 * at + 1] + below[2 * at + 2];
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<TrainedStump> stumps;
  for (std::uint32_t at = 0; at < splits; ++at) {
    stumps.push_back(shap_testing::stump(0, at, static_cast<std::uint32_t>(rng() % features),
                                         static_cast<std::uint16_t>(rng() % 12), value(rng), value(rng),
                                         below[2 * at + 1], below[2 * at + 2]));
  }
  return shap_testing::model_of(features, std::move(stumps));
}

// A row over a large tree is looked at inside its walk too, at a
// countdown's pace: a second row adds its start and several looks (where a
// short row adds one), on every path, and the last look of a one-row call,
// inside its walk, stops the call there.
TEST(WorkerPool, LongRowsAreLookedAtInsideTheirWalk) {
  std::mt19937_64 rng(13);
  const TrainedModel model = complete_tree_model(rng, 8, 14);
  const Rows rows = random_rows(rng, 8, 2);
  const Rows first(rows.begin(), rows.begin() + 1);
  const ScopedInterruptCheck check(&interrupt_at);
  const ScopedPoolSizeOverride serial(1);
  struct Case {
    const char* name;
    std::function<std::vector<std::vector<float>>(const Rows&)> call;
  };
  const std::vector<Case> cases = {
      {"TreeSHAP", [&](const Rows& r) { return explain_rows_tree_shap(model, r, nullptr).values; }},
      {"exact", [&](const Rows& r) { return explain_rows_brute_force(model, r, nullptr).values; }},
      {"interactions", [&](const Rows& r) { return explain_interactions_from_model(model, r, nullptr).values; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> whole;
    const std::size_t one = checks_of([&] { whole = c.call(first); });
    EXPECT_GE(checks_of([&] { c.call(rows); }) - one, 4u);  // the second row's start and three looks or more
    interrupt_checks = 0;
    interrupt_at_check = one;
    EXPECT_THROW(c.call(first), Interrupted);
    EXPECT_EQ(interrupt_checks, one);
    interrupt_at_check = 0;
    EXPECT_EQ(c.call(first), whole);  // nothing kept
  }
}

// Squared error on the trainer tests' regression data, whose raw values
// equal the bins, so rows of bin numbers are explained without a context.
TrainedModel train(std::size_t rows, std::size_t features, bool dart) {
  const testing::LoopData data = testing::regression_data(rows, features, features);
  TrainParams params = testing::loop_params();
  params.max_depth = 4;
  if (dart) {
    BoostingMode::Dart mode;
    mode.drop_rate = 0.5f;
    mode.max_drop = 2;
    params.boosting_mode = mode;
  }
  // Small fits: the pool's wake-ups would cost more than the work.
  const ScopedPoolSizeOverride pool(1);
  const Trainer trainer = Trainer::create(params);
  const CpuBackend backend;
  const SquaredErrorObjective objective;
  return trainer
      .fit(SingleOutputFitRequest{.dataset = data.dataset,
                                  .binned = data.binned,
                                  .backend = backend,
                                  .objective = objective,
                                  .controls = testing::loop_controls(30)})
      .model;
}

TEST(TrainedModels, ExplainAdditivelyAndAgreeWithTheOracle) {
  for (const bool dart : {false, true}) {
    const TrainedModel small = train(400, 6, dart);
    ASSERT_FALSE(small.stumps.empty());
    if (dart) {
      EXPECT_TRUE(std::any_of(small.stumps.begin(), small.stumps.end(),
                              [](const TrainedStump& s) { return std::fabs(s.weight - 1.0f) > 1e-6f; }));
    }
    std::mt19937_64 rng(1);
    Rows rows(20, std::vector<float>(6));
    for (auto& row : rows) {
      for (float& x : row) x = static_cast<float>(rng() % 16);
    }
    // The engine checks every row's additivity itself.
    const ShapExplanationBatch exact = explain_rows_from_model(small, rows, nullptr);
    const ShapExplanationBatch tree = explain_rows_tree_shap(scale_model_by_tree_weight(small), rows, nullptr);
    const Oracle oracle(small);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::vector<double> phi = oracle.shapley(rows[r]);
      for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(exact.values[r][i], phi[i], 1e-4);
        EXPECT_NEAR(tree.values[r][i], phi[i], 1e-4);
      }
    }
    const TrainedModel wide = train(600, 40, dart);
    Rows wide_rows(30, std::vector<float>(40));
    for (auto& row : wide_rows) {
      for (float& x : row) x = static_cast<float>(rng() % 16);
    }
    const ShapExplanationBatch wide_batch =
        explain_rows_tree_shap(scale_model_by_tree_weight(wide), wide_rows, nullptr);
    const Oracle wide_oracle(wide);
    for (std::size_t r = 0; r < wide_rows.size(); ++r) {
      double sum = wide_batch.expected_value;
      for (const float v : wide_batch.values[r]) sum += v;
      EXPECT_NEAR(sum, wide_oracle.predict(wide_rows[r]), 1e-4);
    }
  }
}

}  // namespace
}  // namespace quorlane
