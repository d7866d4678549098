/*
 * Checks JointObjective, which wraps the single-output objectives for the joint trainer: parsing
 * the nine names and their debug text, refusing other names with a quoted message, giving the same
 * gradient pairs as the wrapped objective, starting a new query wherever the group id changes,
 * reporting failures as message texts, filling a reused buffer the same as the list form across
 * pool blocks, start values that fall back to 0, and letting std::bad_alloc pass. joint_error_of
 * runs a step and yields the joint error text if one was raised; the failing allocator drives the
 * memory cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "engine/joint/error.h"
#include "engine/joint/objective.h"
#include "engine/objectives/objectives.h"
#include "joint_fixtures.h"

// test_pair_ranking.cpp replaces operator new for this program.
#define QUORLANE_OPERATOR_NEW_REPLACED
#include "failing_allocator.h"

namespace quorlane {
namespace {

using testing::joint_error_of;

// Exact comparison of the sizes and of every gradient and hessian; a NaN anywhere makes the lists
// differ.
bool same_pairs(const std::vector<GradientPair>& a, const std::vector<GradientPair>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].gradient != b[i].gradient || a[i].hessian != b[i].hessian) return false;
  }
  return true;
}

TEST(JointObjectiveTest, ParsesTheNineCanonicalNamesAndRoundTripsThem) {
  const struct {
    const char* name;
    JointObjectiveKind kind;
    float parameter;
    const char* debug;
  } cases[] = {
      {"squared_error", JointObjectiveKind::SquaredError, 0.0f, "SquaredError"},
      {"queryrmse", JointObjectiveKind::QueryRmse, 0.0f, "QueryRmse"},
      {"rank:pairwise", JointObjectiveKind::RankPairwise, 0.0f, "RankPairwise"},
      {"rank:ndcg", JointObjectiveKind::RankNdcg, 0.0f, "RankNdcg"},
      {"rank:xendcg", JointObjectiveKind::RankXendcg, 0.0f, "RankXendcg"},
      {"poisson", JointObjectiveKind::Poisson, 0.0f, "Poisson"},
      {"gamma", JointObjectiveKind::Gamma, 0.0f, "Gamma"},
      {"tweedie", JointObjectiveKind::Tweedie, 1.5f, "Tweedie { variance_power: 1.5 }"},
      {"quantile", JointObjectiveKind::Quantile, 0.5f, "Quantile { alpha: 0.5 }"},
  };
  for (const auto& c : cases) {
    const JointObjective objective = JointObjective::parse(c.name);
    EXPECT_EQ(objective.kind, c.kind) << c.name;
    // The parameter is 0 for kinds without one; parsed tweedie and quantile take 1.5 and 0.5.
    EXPECT_EQ(objective.parameter, c.parameter) << c.name;
    EXPECT_EQ(objective.name(), c.name);
    EXPECT_EQ(objective.debug(), c.debug);
    // Enum values 1 to 4 must need group ids; the failure test below names QueryRmse and the three
    // ranking kinds as those that need them.
    EXPECT_EQ(objective.requires_group_ids(),
              static_cast<std::uint32_t>(c.kind) >= 1 && static_cast<std::uint32_t>(c.kind) <= 4);
  }
  // debug prints the parameter with at least one decimal, 2.0 rather than 2, and name leaves the
  // parameter out.
  EXPECT_EQ(JointObjective::tweedie(2.0f).debug(), "Tweedie { variance_power: 2.0 }");
  EXPECT_EQ(JointObjective::tweedie(1.1f).name(), "tweedie");
}

TEST(JointObjectiveTest, RefusesOtherNamesWithTheQuotedName) {
  const std::string supported =
      "; supported: squared_error, queryrmse, rank:pairwise, rank:ndcg, rank:xendcg, poisson, gamma, tweedie, "
      "quantile";
  // A different case, a different separator, a leading space and the empty string are all refused,
  // and the name appears quoted after the fixed text.
  for (const char* name : {"Quantile", "rank_ndcg", " squared_error", ""}) {
    EXPECT_EQ(joint_error_of([&] { JointObjective::parse(name); }),
              "joint multi-output trainer does not support objective \"" + std::string(name) + "\"" + supported);
  }
  // A quote inside the name is escaped with a backslash in the message.
  EXPECT_EQ(joint_error_of([] { JointObjective::parse("a\"b"); }),
            "joint multi-output trainer does not support objective \"a\\\"b\"" + supported);
}

TEST(JointObjectiveTest, ForwardsToTheSingleOutputObjectivesWithoutWeights) {
  const std::vector<float> predictions = {0.1f, -0.4f, 0.7f, 0.2f};
  const std::vector<float> targets = {1.0f, 0.0f, 2.0f, 1.0f};
  const std::vector<std::int32_t> ids = {3, 3, 3, 3};
  // Each expected list comes from the single-output objective called with no weights (nullopt).
  EXPECT_TRUE(same_pairs(
      JointObjective::of(JointObjectiveKind::SquaredError).compute_gradients(predictions, targets, std::nullopt),
      SquaredErrorObjective().compute_gradients(predictions, targets, std::nullopt)));
  // Query RMSE is squared error whatever the groups.
  const std::vector<std::int32_t> mixed = {1, 9, 1, 4};
  EXPECT_TRUE(
      same_pairs(JointObjective::of(JointObjectiveKind::QueryRmse).compute_gradients(predictions, targets, mixed),
                 SquaredErrorObjective().compute_gradients(predictions, targets, std::nullopt)));
  EXPECT_TRUE(
      same_pairs(JointObjective::of(JointObjectiveKind::Poisson).compute_gradients(predictions, targets, std::nullopt),
                 PoissonObjective().compute_gradients(predictions, targets, std::nullopt)));
  EXPECT_TRUE(same_pairs(JointObjective::tweedie(1.3f).compute_gradients(predictions, targets, std::nullopt),
                         TweedieObjective::create(1.3f).compute_gradients(predictions, targets, std::nullopt)));
  EXPECT_TRUE(same_pairs(JointObjective::quantile(0.25f).compute_gradients(predictions, targets, std::nullopt),
                         QuantileObjective(0.25f).compute_gradients(predictions, targets, std::nullopt)));
  const std::vector<std::uint32_t> unsigned_ids = {3, 3, 3, 3};
  // All four ids are 3, one query, so the expected XeNDCG takes all rows as a single group.
  EXPECT_TRUE(
      same_pairs(JointObjective::of(JointObjectiveKind::RankXendcg).compute_gradients(predictions, targets, ids),
                 XeNDCGObjective(unsigned_ids).compute_gradients(predictions, targets, std::nullopt)));
}

TEST(JointObjectiveTest, RankingGroupsStartWhereverTheIdChangesFromTheRowBefore) {
  // Ids [5, 5, 7, 5] are three groups: rows 0-1, row 2 and row 3.
  const std::vector<float> predictions = {0.3f, -0.2f, 0.5f, 0.1f};
  const std::vector<float> targets = {2.0f, 0.0f, 1.0f, 1.0f};
  const std::vector<std::int32_t> ids = {5, 5, 7, 5};
  // Per-row group indices for the single-output objectives: ids 5, 5, 7, 5 give groups 0, 0, 1, 2
  // because the last 5 follows a 7.
  const std::vector<std::uint32_t> three_groups = {0, 0, 1, 2};
  const std::vector<std::uint32_t> one_group = {0, 0, 0, 0};
  for (const JointObjectiveKind kind :
       {JointObjectiveKind::RankPairwise, JointObjectiveKind::RankNdcg, JointObjectiveKind::RankXendcg}) {
    const std::vector<GradientPair> joint = JointObjective::of(kind).compute_gradients(predictions, targets, ids);
    std::vector<GradientPair> expected;
    if (kind == JointObjectiveKind::RankPairwise) {
      expected = PairwiseRankingObjective(three_groups).compute_gradients(predictions, targets, std::nullopt);
    } else if (kind == JointObjectiveKind::RankNdcg) {
      expected = LambdaMARTObjective(three_groups).compute_gradients(predictions, targets, std::nullopt);
    } else {
      expected = XeNDCGObjective(three_groups).compute_gradients(predictions, targets, std::nullopt);
    }
    EXPECT_TRUE(same_pairs(joint, expected)) << static_cast<int>(kind);
  }
  // Negative ids compare by their bit pattern, like any other id.
  const std::vector<std::int32_t> negative = {-1, -1, 2, -1};
  EXPECT_TRUE(
      same_pairs(JointObjective::of(JointObjectiveKind::RankNdcg).compute_gradients(predictions, targets, negative),
                 LambdaMARTObjective(three_groups).compute_gradients(predictions, targets, std::nullopt)));
  // Treating rows 0, 1 and 3 as one query (equal ids) would give other gradients.
  EXPECT_FALSE(same_pairs(JointObjective::of(JointObjectiveKind::RankNdcg).compute_gradients(predictions, targets, ids),
                          LambdaMARTObjective(one_group).compute_gradients(predictions, targets, std::nullopt)));
}

TEST(JointObjectiveTest, GradientFailuresAreTheirMessageTexts) {
  const std::vector<float> predictions = {0.0f, 0.0f};
  const std::vector<float> targets = {1.0f, 2.0f};
  const struct {
    JointObjectiveKind kind;
    const char* message;
  } missing_groups[] = {
      {JointObjectiveKind::QueryRmse, "queryrmse objective requires group identifiers"},
      {JointObjectiveKind::RankPairwise, "rank:pairwise objective requires group identifiers"},
      {JointObjectiveKind::RankNdcg, "rank:ndcg objective requires group identifiers"},
      {JointObjectiveKind::RankXendcg, "rank:xendcg objective requires group identifiers"},
  };
  for (const auto& c : missing_groups) {
    // Each kind that needs groups fails with its own name in the text when ids are nullopt.
    EXPECT_EQ(joint_error_of([&] { JointObjective::of(c.kind).compute_gradients(predictions, targets, std::nullopt); }),
              c.message);
  }
  // A power of 2 lies outside 1 < p < 2 and fails when gradients are asked for, not when the
  // objective is made.
  EXPECT_EQ(
      joint_error_of([&] { JointObjective::tweedie(2.0f).compute_gradients(predictions, targets, std::nullopt); }),
      "invalid config: Tweedie variance_power must satisfy 1 < p < 2 (got 2); use the poisson objective for p=1 "
      "and the gamma objective for p=2");
  const std::vector<float> short_targets = {1.0f};
  EXPECT_EQ(joint_error_of([&] {
              JointObjective::of(JointObjectiveKind::SquaredError)
                  .compute_gradients(predictions, short_targets, std::nullopt);
            }),
            "contract violation: predictions length 2 does not match targets length 1");
}

// Rows over several blocks of the pooled gradient step, on four threads:
// the buffer form gives compute_gradients' pairs into a reused buffer, and
// its error when some row fails (the first failing row's, whichever block
// runs first).
TEST(JointObjectiveTest, BufferedGradientsMatchTheListForm) {
  // Four pool threads run the blocks in parallel; 3 * 32768 + 5 = 98309 rows fill three blocks of
  // 32768 and leave 5 rows for a fourth.
  const ScopedPoolSizeOverride pool(4);
  const std::size_t rows = 3 * 32768 + 5;
  std::vector<float> predictions(rows);
  std::vector<float> targets(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // Predictions cycle through [-0.9, 1.02] and targets through [0, 3]; no row fails here.
    predictions[r] = static_cast<float>(r % 97) / 50.0f - 0.9f;
    targets[r] = static_cast<float>(r % 13) / 4.0f;
  }
  const std::vector<std::int32_t> ids(rows, 1);
  const JointObjective objectives[] = {
      JointObjective::of(JointObjectiveKind::SquaredError), JointObjective::of(JointObjectiveKind::QueryRmse),
      JointObjective::of(JointObjectiveKind::Poisson),      JointObjective::of(JointObjectiveKind::Gamma),
      JointObjective::tweedie(1.4f),                        JointObjective::quantile(0.3f),
  };
  std::vector<float> gamma_targets = targets;
  // Gamma targets are shifted by 0.5 so every one is above zero, which Gamma needs.
  for (float& y : gamma_targets) y += 0.5f;
  for (const JointObjective& objective : objectives) {
    const std::vector<float>& y = objective.kind == JointObjectiveKind::Gamma ? gamma_targets : targets;
    // A stale, longer buffer of other values.
    std::vector<GradientPair> buffer(rows + 7, GradientPair{9.0f, 9.0f});
    objective.compute_gradients_into(predictions, y, ids, buffer);
    // same_pairs also checks the length, so the 7 stale trailing pairs must be gone and every 9.0
    // overwritten.
    EXPECT_TRUE(same_pairs(buffer, objective.compute_gradients(predictions, y, ids))) << objective.debug();
  }

  // A gradient past the float range in the second and third blocks.
  std::vector<float> overflowing = predictions;
  // 3.0e38 against a target of -3.0e38 is a difference of 6e38, past float's maximum of about
  // 3.4e38, in rows 32779 and 65539.
  overflowing[32768 + 11] = 3.0e38f;
  overflowing[2 * 32768 + 3] = 3.0e38f;
  std::vector<float> negative_targets = targets;
  negative_targets[32768 + 11] = -3.0e38f;
  negative_targets[2 * 32768 + 3] = -3.0e38f;
  // Gamma: y / mu past the float range at the score's lower clamp.
  std::vector<float> tiny_scores = predictions;
  // Only one Gamma row fails, in the second block.
  tiny_scores[32768 + 11] = -60.0f;
  std::vector<float> huge_targets = gamma_targets;
  huge_targets[32768 + 11] = 3.0e38f;
  const struct {
    JointObjective objective;
    const std::vector<float>* predictions;
    const std::vector<float>* targets;
  } failing[] = {
      {JointObjective::of(JointObjectiveKind::SquaredError), &overflowing, &negative_targets},
      {JointObjective::of(JointObjectiveKind::Gamma), &tiny_scores, &huge_targets},
  };
  for (const auto& c : failing) {
    // The list form's error is the reference and must exist; the buffer form must give the same
    // text, that of the first failing row, even when a later block finishes first.
    const std::optional<std::string> expected =
        joint_error_of([&] { c.objective.compute_gradients(*c.predictions, *c.targets, std::nullopt); });
    ASSERT_TRUE(expected.has_value()) << c.objective.debug();
    std::vector<GradientPair> buffer;
    EXPECT_EQ(joint_error_of([&] { c.objective.compute_gradients_into(*c.predictions, *c.targets, std::nullopt, buffer); }),
              expected)
        << c.objective.debug();
  }

  // The checks before any row: lengths, group ids, the Tweedie power.
  const std::vector<float> short_targets(rows - 1, 0.0f);
  std::vector<GradientPair> buffer;
  // Targets one row short make every objective fail its length check before touching any row.
  for (const JointObjective& objective : objectives) {
    EXPECT_EQ(joint_error_of([&] { objective.compute_gradients_into(predictions, short_targets, ids, buffer); }),
              joint_error_of([&] { objective.compute_gradients(predictions, short_targets, ids); }))
        << objective.debug();
  }
  // QueryRmse's missing-ids check also comes before any row in the buffer form.
  EXPECT_EQ(joint_error_of([&] {
              JointObjective::of(JointObjectiveKind::QueryRmse)
                  .compute_gradients_into(predictions, targets, std::nullopt, buffer);
            }),
            "queryrmse objective requires group identifiers");
  EXPECT_EQ(joint_error_of([&] { JointObjective::tweedie(2.0f).compute_gradients_into(predictions, targets, ids, buffer); }),
            joint_error_of([&] { JointObjective::tweedie(2.0f).compute_gradients(predictions, targets, ids); }));
}

TEST(JointObjectiveTest, InitialPredictionsNeverFail) {
  const std::vector<float> targets = {1.0f, 2.0f, 4.0f, 8.0f};
  // The f32 sum from -0.0 in row order over the f32 row count.
  EXPECT_EQ(JointObjective::of(JointObjectiveKind::SquaredError).initial_prediction(targets), 3.75f);
  // No targets give 0.
  EXPECT_EQ(JointObjective::of(JointObjectiveKind::SquaredError).initial_prediction({}), 0.0f);
  for (const JointObjectiveKind kind : {JointObjectiveKind::QueryRmse, JointObjectiveKind::RankNdcg}) {
    // QueryRmse and rank:ndcg start from 0 whatever the targets.
    EXPECT_EQ(JointObjective::of(kind).initial_prediction(targets), 0.0f);
  }
  EXPECT_EQ(JointObjective::of(JointObjectiveKind::Poisson).initial_prediction(targets),
            PoissonObjective().initial_prediction(targets, std::nullopt));
  // The 0.5 quantile of 1, 2, 4, 8 comes out as 2.0, the lower middle value, not the midpoint 3.
  EXPECT_EQ(JointObjective::quantile(0.5f).initial_prediction(targets), 2.0f);
  // A zero target is outside Gamma's domain; an invalid power fails Tweedie.
  EXPECT_EQ(JointObjective::of(JointObjectiveKind::Gamma).initial_prediction(std::vector<float>{0.0f, 1.0f}), 0.0f);
  EXPECT_EQ(JointObjective::tweedie(2.5f).initial_prediction(targets), 0.0f);
  // A NaN target also gives the fallback 0, not an error.
  EXPECT_EQ(JointObjective::quantile(0.5f).initial_prediction(std::vector<float>{NAN}), 0.0f);
}

// A memory shortage inside a single-output objective is no failure of the
// objective: it passes as std::bad_alloc, never as the joint trainer's error
// with the text "std::bad_alloc", nor as a start value of 0.0.
TEST(JointObjectiveTest, MemoryShortagesPassUnchanged) {
  // Without the replaced allocator no allocation can be made to fail, so there is nothing to
  // drive.
  if (!kFailsAllocations) GTEST_SKIP() << "the sanitizer runtime supplies the allocator";
  const std::vector<float> predictions = {0.5f, 1.0f, 0.0f, 2.0f};
  const std::vector<float> targets = {1.0f, 2.0f, 0.0f, 3.0f};
  const std::vector<std::int32_t> groups = {1, 1, 2, 2};
  std::vector<GradientPair> out;
  // `out_rows`: the buffer's rows before the step; with room for every row,
  // the buffer forms allocate only inside the single-output objective.
  // `failing`: the step's allocation that fails, the first one inside the
  // single-output objective (the ranking step copies the ids first).
  const struct {
    const char* name;
    std::size_t out_rows;
    std::size_t failing;
    std::function<void()> step;
  } cases[] = {
      {"squared error, buffer form", 0, 1,
       [&] { JointObjective::of(JointObjectiveKind::SquaredError).compute_gradients_into(predictions, targets, {}, out); }},
      {"poisson, buffer form", 4, 1,
       [&] { JointObjective::of(JointObjectiveKind::Poisson).compute_gradients_into(predictions, targets, {}, out); }},
      {"tweedie", 0, 1,
       [&] { (void)JointObjective::tweedie(1.5f).compute_gradients(predictions, targets, std::nullopt); }},
      {"rank:ndcg", 0, 2,
       [&] { (void)JointObjective::of(JointObjectiveKind::RankNdcg).compute_gradients(predictions, targets, groups); }},
      {"quantile start value", 0, 1, [&] { (void)JointObjective::quantile(0.5f).initial_prediction(targets); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh buffer of out_rows pairs; for poisson 4 rows already fit every
    // target.
    out = std::vector<GradientPair>(c.out_rows);
    bool bad_alloc = false;
    std::string other;
    std::thread([&] {
      // Arms the failure counter with this case's allocation number inside the thread that runs
      // the step, and sets it back to 0 before that thread ends.
      g_allocations_until_failure = c.failing;
      try {
        c.step();
      } catch (const std::bad_alloc&) {
        bad_alloc = true;
      } catch (const std::exception& error) {
        // Any other exception's text is kept only to show in the failure message.
        other = error.what();
      }
      g_allocations_until_failure = 0;
    }).join();
    // The step must end in std::bad_alloc, never in another exception or a normal return.
    EXPECT_TRUE(bad_alloc) << c.name << ": " << other;
  }
}

}  // namespace
}  // namespace quorlane
