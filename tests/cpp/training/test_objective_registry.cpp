/*
 * Checks the objective registry. check_objective_known accepts only exact names, and
 * single_output_objective builds an objective that reports the name it was built from. The tests
 * check the refusals for a custom objective without a function and for a ranking objective without
 * group ids. A ranking objective also picks up validation groups when the validation set has them.
 * Tweedie is checked on its first setting, and multiclass_objective on its class count.
 */
#include "training/objective_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/objectives/objectives.h"
#include "model/error.h"
#include "error_text.h"

namespace quorlane {
namespace {

using testing::engine_error_message;

// The four targets are shared; only the group ids differ between cases.
TrainingDataset dataset(std::optional<std::vector<std::uint32_t>> group_id) {
  TrainingDataset data;
  data.targets = {1.0f, 2.0f, 3.0f, 4.0f};
  data.group_id = std::move(group_id);
  return data;
}

// A first setting of 1.5 is accepted by tweedie below, while 2.0 is refused.
const ObjectiveSettings kSettings{1.5f, 0.5f, 7};

TEST(ObjectiveRegistry, EveryNameMakesTheObjectiveThatRecordsIt) {
  const TrainingDataset grouped = dataset(std::vector<std::uint32_t>{0, 0, 1, 1});
  for (const std::string name : {"squared_error", "binary_crossentropy", "poisson", "gamma", "tweedie", "quantile",
                                 "queryrmse", "rank_ndcg", "rank_pairwise", "rank_xendcg", "yetirank"}) {
    EXPECT_NO_THROW(check_objective_known(name)) << name;
    // The grouped dataset lets the ranking names build without error.
    const std::shared_ptr<const ObjectiveOps> objective =
        single_output_objective(name, kSettings, nullptr, grouped, nullptr);
    EXPECT_EQ(objective->name(), name);
    // Names starting with rank, and also queryrmse and yetirank, count as ranking.
    EXPECT_EQ(is_ranking_objective(name), name.starts_with("rank") || name == "queryrmse" || name == "yetirank");
  }
}

TEST(ObjectiveRegistry, UnknownNamesAreRefusedWithTheListOfNames) {
  // Case, a trailing space, the empty name and a colon are all refused, so matching is exact.
  for (const std::string name : {"Quantile", "squared_error ", "", "rank:ndcg"}) {
    EXPECT_EQ(engine_error_message([&] { check_objective_known(name); }),
              "unknown objective '" + name +
                  "', expected one of: squared_error, binary_crossentropy, multiclass_softmax, custom, queryrmse, "
                  "rank_pairwise, rank_ndcg, rank_xendcg, yetirank, poisson, gamma, tweedie, quantile");
  }
  // multiclass_softmax and custom are known names but are built by other paths, so the first test
  // leaves them out.
  EXPECT_NO_THROW(check_objective_known("multiclass_softmax"));
  EXPECT_NO_THROW(check_objective_known("custom"));
}

TEST(ObjectiveRegistry, CustomAndRankingObjectivesNeedTheirInputs) {
  const TrainingDataset plain = dataset(std::nullopt);
  EXPECT_EQ(engine_error_message([&] { single_output_objective("custom", kSettings, nullptr, plain, nullptr); }),
            "objective 'custom' requires a custom_objective_fn to be provided");
  const auto mine = std::make_shared<SquaredErrorObjective>();
  // A custom objective is returned as the same pointer that was passed in.
  EXPECT_EQ(single_output_objective("custom", kSettings, mine, plain, nullptr), mine);
  EXPECT_EQ(engine_error_message([&] { single_output_objective("rank_ndcg", kSettings, nullptr, plain, nullptr); }),
            "objective 'rank_ndcg' requires group_id to be provided");
}

TEST(ObjectiveRegistry, RankingTakesTheValidationGroupsWhenTheValidationSetHasThem) {
  const TrainingDataset grouped = dataset(std::vector<std::uint32_t>{0, 0, 1, 1});
  TrainingDataset validation = dataset(std::vector<std::uint32_t>{5, 6, 6, 6});
  const auto with = std::dynamic_pointer_cast<const RankingObjective>(
      single_output_objective("queryrmse", kSettings, nullptr, grouped, &validation));
  // The cast succeeds, so queryrmse is built as a RankingObjective.
  ASSERT_NE(with, nullptr);
  EXPECT_TRUE(with->validation_group_boundaries.has_value());
  // With its groups removed, the validation set gives no boundaries.
  validation.group_id.reset();
  const auto without = std::dynamic_pointer_cast<const RankingObjective>(
      single_output_objective("queryrmse", kSettings, nullptr, grouped, &validation));
  EXPECT_FALSE(without->validation_group_boundaries.has_value());
}

TEST(ObjectiveRegistry, TweedieChecksItsPowerAndMulticlassItsClassCount) {
  const TrainingDataset plain = dataset(std::nullopt);
  const ObjectiveSettings bad_power{2.0f, 0.5f, 7};
  EXPECT_THROW(single_output_objective("tweedie", bad_power, nullptr, plain, nullptr), EngineError);
  // An empty class count and a count of 1 are refused with different messages; 3 is kept as given.
  EXPECT_EQ(engine_error_message([] { multiclass_objective(std::nullopt); }),
            "multiclass_softmax objective requires num_classes to be specified");
  EXPECT_EQ(engine_error_message([] { multiclass_objective(1); }), "multiclass_softmax requires num_classes >= 2, got 1");
  EXPECT_EQ(multiclass_objective(3).num_classes(), 3u);
}

}  // namespace
}  // namespace quorlane
