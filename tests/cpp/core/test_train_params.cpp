/*
 * Checks that validate_train_params accepts the default TrainParams and rejects single edits with
 * an InvalidConfig error carrying an exact message. Each table row starts from a fresh default
 * record, applies one lambda, and run_cases compares the captured error with the row's text. The
 * tables cover scalar ranges, interaction constraints and leaf counts, neutralization and
 * leaf-solver pairings, morph settings whose messages print the offending value, and boosting
 * modes. Rows that break several fields at once show which check runs first, since only the first
 * failure is reported. A last test pins the debug names of NeutralizationKind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/capture_core_error.h"
#include "core/train_params.h"

namespace quorlane {
namespace {

using testing::capture_core_error;

// Non-finite inputs for the range checks: NaN and both infinities must fail the same checks that
// out-of-range finite values fail.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One table row: a trace label, an edit applied to a default record, and the exact expected
// message. An empty message means the edited record must pass.
struct Case {
  const char* name;
  std::function<void(TrainParams&)> edit;
  std::string message;  // empty: passes
};

// Builds a new default record for every row, so no edit leaks into the next row. Any CoreError
// thrown by validate_train_params is captured, and the result is compared with the row.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Labels any failure below with the row's name, because all rows share one test body.
    SCOPED_TRACE(c.name);
    TrainParams params;  // the defaults pass
    c.edit(params);
    const auto error = capture_core_error([&] { validate_train_params(params); });
    if (c.message.empty()) {
      // gtest streams the message only when the expectation fails, which is exactly when the
      // optional holds an error, so what() is never read from an empty optional.
      EXPECT_FALSE(error.has_value()) << error->what();
    } else {
      // ASSERT returns from run_cases on a missing error, so the next lines never dereference an
      // empty optional; the remaining rows of that table are then skipped.
      ASSERT_TRUE(error.has_value());
      // Every rejection in these tables is a configuration error, not another kind.
      EXPECT_EQ(error->kind(), CoreError::Kind::InvalidConfig);
      // The whole message text must match, not just a prefix.
      EXPECT_EQ(error->message(), c.message);
    }
  }
}

// Makes n groups of one distinct index each, for example groups(3) = {{0}, {1}, {2}}. This reaches
// the group-count limit without tripping the duplicate or empty-group checks.
std::vector<std::vector<std::uint32_t>> groups(std::size_t n) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<std::uint32_t>(i)});
  return out;
}

// Bounds at their edges. learning_rate 1 passes but 1.0000001f fails, so the upper bound is
// closed. -0.0 fails for row_subsample because it compares equal to 0, which the open lower bound
// excludes. lambda_l2 -0 passes because -0 >= 0 holds. early_stopping_rounds fails at 0 and passes
// at 1.
TEST(ValidateTrainParamsTest, ScalarRanges) {
  // The last row breaks learning_rate, max_depth and min_data_in_leaf together; only the
  // learning_rate message appears, so that check comes first.
  run_cases({
      {"baseline", [](TrainParams&) {}, ""},
      {"learning rate 1 passes", [](TrainParams& p) { p.learning_rate = 1.0f; }, ""},
      {"learning rate 0", [](TrainParams& p) { p.learning_rate = 0.0f; }, "learning_rate must be in (0.0, 1.0]"},
      {"learning rate NaN", [](TrainParams& p) { p.learning_rate = kNaN; }, "learning_rate must be in (0.0, 1.0]"},
      {"learning rate above 1", [](TrainParams& p) { p.learning_rate = 1.0000001f; },
       "learning_rate must be in (0.0, 1.0]"},
      {"max depth", [](TrainParams& p) { p.max_depth = 0; }, "max_depth must be greater than 0"},
      {"row subsample", [](TrainParams& p) { p.row_subsample = -0.0f; }, "row_subsample must be in (0.0, 1.0]"},
      {"col subsample", [](TrainParams& p) { p.col_subsample = kInf; }, "col_subsample must be in (0.0, 1.0]"},
      {"early stopping 0", [](TrainParams& p) { p.early_stopping_rounds = 0; },
       "early_stopping_rounds must be greater than 0 when set"},
      {"early stopping 1 passes", [](TrainParams& p) { p.early_stopping_rounds = 1; }, ""},
      {"validation improvement inf", [](TrainParams& p) { p.min_validation_improvement = kInf; },
       "min_validation_improvement must be finite and >= 0"},
      {"min data in leaf", [](TrainParams& p) { p.min_data_in_leaf = 0; }, "min_data_in_leaf must be greater than 0"},
      {"l1 NaN", [](TrainParams& p) { p.lambda_l1 = kNaN; }, "lambda_l1 must be finite and >= 0"},
      {"l2 -0 passes", [](TrainParams& p) { p.lambda_l2 = -0.0f; }, ""},
      {"l2 slightly negative", [](TrainParams& p) { p.lambda_l2 = -0.000001f; }, "lambda_l2 must be finite and >= 0"},
      {"min child hessian -inf", [](TrainParams& p) { p.min_child_hessian = -kInf; },
       "min_child_hessian must be finite and >= 0"},
      {"monotone values", [](TrainParams& p) { p.monotone_constraints = {-1, 0, 1, 2}; },
       "monotone_constraints values must be -1, 0, or +1"},
      {"monotone -2", [](TrainParams& p) { p.monotone_constraints = {-2}; },
       "monotone_constraints values must be -1, 0, or +1"},
      {"feature weight negative", [](TrainParams& p) { p.feature_weights = {1.0f, -1.0f}; },
       "feature_weights values must be finite and >= 0"},
      {"feature weight NaN", [](TrainParams& p) { p.feature_weights = {kNaN}; },
       "feature_weights values must be finite and >= 0"},
      {"earliest failure wins", [](TrainParams& p) { p.learning_rate = 2.0f; p.max_depth = 0; p.min_data_in_leaf = 0; },
       "learning_rate must be in (0.0, 1.0]"},
  });
}

// The limit is 64 groups, and the message reports the count received. An index may appear in
// several groups but only once within a group. In {5, 7, 7, 5} the reported index is 7, because
// its repeat at position 2 is met before 5's repeat at position 3. Group numbers in messages count
// from 0.
TEST(ValidateTrainParamsTest, InteractionConstraintsAndLeaves) {
  // max_leaves 2 is the smallest accepted value. Leaf-wise growth needs max_leaves set, and the
  // default record leaves it unset.
  run_cases({
      {"64 groups pass", [](TrainParams& p) { p.interaction_constraints = groups(64); }, ""},
      {"65 groups", [](TrainParams& p) { p.interaction_constraints = groups(65); },
       "interaction_constraints supports at most 64 groups (got 65)"},
      {"index shared across groups", [](TrainParams& p) { p.interaction_constraints = {{0, 1}, {1, 2}}; }, ""},
      {"duplicate in group 0", [](TrainParams& p) { p.interaction_constraints = {{3, 4, 3}}; },
       "interaction_constraints group 0 contains duplicate feature index 3"},
      {"first repeated index reported", [](TrainParams& p) { p.interaction_constraints = {{0}, {5, 7, 7, 5}}; },
       "interaction_constraints group 1 contains duplicate feature index 7"},
      {"empty second group", [](TrainParams& p) { p.interaction_constraints = {{0}, {}}; },
       "interaction_constraints group 1 is empty; groups must contain at least one feature index"},
      {"max leaves 2 passes", [](TrainParams& p) { p.max_leaves = 2; p.tree_growth = TreeGrowth::Leaf; }, ""},
      {"max leaves 1", [](TrainParams& p) { p.max_leaves = 1; },
       "max_leaves must be >= 2 when set (a tree needs at least 2 leaves)"},
      {"leaf growth without max leaves", [](TrainParams& p) { p.tree_growth = TreeGrowth::Leaf; },
       "tree_growth='leaf' requires max_leaves to be set"},
  });
}

// Builds a config of the given kind with the given ridge and penalty; all other fields keep their
// defaults.
NeutralizationConfig neutralization(NeutralizationKind kind, float ridge, float penalty) {
  NeutralizationConfig c;
  c.kind = kind;
  c.ridge_lambda = ridge;
  c.split_penalty = penalty;
  return c;
}

// A config whose kind is None is refused before its negative values are looked at. The ridge is
// reported under the name factor_neutralization_lambda. A penalty is allowed only with the
// split_penalty kind, but -0 counts as no penalty. The DRO checks follow an order: leaf_model
// first, then a missing config, then the radius. A dro_config without the dro solver is refused.
TEST(ValidateTrainParamsTest, NeutralizationAndLeafSolver) {
  using K = NeutralizationKind;
  run_cases({
      {"split penalty config", [](TrainParams& p) { p.neutralization_config = neutralization(K::SplitPenalty, 1, 2); },
       ""},
      {"kind None", [](TrainParams& p) { p.neutralization_config = neutralization(K::None, -1, -1); },
       "neutralization_config must be None when neutralization kind is None"},
      {"ridge", [](TrainParams& p) { p.neutralization_config = neutralization(K::PreTarget, kNaN, -1); },
       "factor_neutralization_lambda must be finite and >= 0"},
      {"penalty", [](TrainParams& p) { p.neutralization_config = neutralization(K::PreTarget, 0, -1); },
       "factor_penalty must be finite and >= 0"},
      {"penalty without split penalty kind",
       [](TrainParams& p) { p.neutralization_config = neutralization(K::PerRoundGradient, 0, 0.5f); },
       "factor_penalty is only valid with neutralization='split_penalty'"},
      {"penalty -0 is 0", [](TrainParams& p) { p.neutralization_config = neutralization(K::PerRoundGradient, 0, -0.0f); },
       ""},
      {"split penalty with linear leaves",
       [](TrainParams& p) {
         // Split penalty together with linear leaves: the pairing, not either value, is what
         // fails.
         p.neutralization_config = neutralization(K::SplitPenalty, 0, 0);
         p.leaf_model = LeafModel::Linear;
       },
       "neutralization='split_penalty' requires leaf_model='constant'"},
      {"dro ok", [](TrainParams& p) { p.leaf_solver = LeafSolver::Dro; p.dro_config = DroConfig{0.0f}; }, ""},
      {"dro with linear leaves before missing config",
       [](TrainParams& p) { p.leaf_solver = LeafSolver::Dro; p.leaf_model = LeafModel::Linear; },
       "leaf_solver='dro' requires leaf_model='constant'"},
      {"dro without config", [](TrainParams& p) { p.leaf_solver = LeafSolver::Dro; },
       "leaf_solver='dro' requires dro_config"},
      {"dro radius", [](TrainParams& p) { p.leaf_solver = LeafSolver::Dro; p.dro_config = DroConfig{-0.5f}; },
       "dro_config.radius must be finite and >= 0"},
      {"config without dro", [](TrainParams& p) { p.dro_config = DroConfig{1.0f}; },
       "dro_config is only valid with leaf_solver='dro'"},
  });
}

// A morph config that passes, with several fields placed at a bound: pressure at 0, and info
// weight and depth base at 1. Each morph row then breaks exactly one field of it.
MorphConfig valid_morph() {
  MorphConfig m;
  m.morph_rate = 0.5f;
  m.evolution_pressure = 0.0f;
  m.info_score_weight = 1.0f;
  m.depth_penalty_base = 1.0f;
  return m;
}

// The messages end with the offending value as printed. The cases show 1.5, NaN, inf, -0.25, 0,
// and -0 with its sign kept. depth_penalty_base rejects -0 as well as 0, so its lower bound is
// open. warmup_frac passes at 1 and fails at 2.
TEST(ValidateTrainParamsTest, MorphConfigRangesPrintValues) {
  // Wraps a MorphConfig edit into a TrainParams edit that copies valid_morph, applies the edit and
  // installs the result. The edit is captured by value because the returned lambda outlives this
  // call.
  auto with_morph = [](std::function<void(MorphConfig&)> edit) {
    return [edit](TrainParams& p) {
      MorphConfig m = valid_morph();
      edit(m);
      p.morph_config = m;
    };
  };
  run_cases({
      {"valid", with_morph([](MorphConfig&) {}), ""},
      {"rate above 1", with_morph([](MorphConfig& m) { m.morph_rate = 1.5f; }),
       "morph_config.morph_rate must be in [0, 1], got 1.5"},
      {"rate NaN", with_morph([](MorphConfig& m) { m.morph_rate = kNaN; }),
       "morph_config.morph_rate must be in [0, 1], got NaN"},
      {"pressure", with_morph([](MorphConfig& m) { m.evolution_pressure = kInf; }),
       "morph_config.evolution_pressure must be >= 0, got inf"},
      {"info weight", with_morph([](MorphConfig& m) { m.info_score_weight = -0.25f; }),
       "morph_config.info_score_weight must be in [0, 1], got -0.25"},
      {"depth base 0", with_morph([](MorphConfig& m) { m.depth_penalty_base = 0.0f; }),
       "morph_config.depth_penalty_base must be in (0, 1], got 0"},
      {"depth base -0", with_morph([](MorphConfig& m) { m.depth_penalty_base = -0.0f; }),
       "morph_config.depth_penalty_base must be in (0, 1], got -0"},
      {"warm-up frac ignored with constant schedule", with_morph([](MorphConfig& m) {
         // A constant schedule has no warm-up fraction, so this row passes.
         m.lr_schedule = LrSchedule::Constant{};
       }),
       ""},
      {"warm-up frac 2", with_morph([](MorphConfig& m) { m.lr_schedule = LrSchedule::WarmupCosine{2.0f}; }),
       "morph_config.lr_schedule.warmup_frac must be in [0, 1], got 2"},
      {"warm-up frac 1", with_morph([](MorphConfig& m) { m.lr_schedule = LrSchedule::WarmupCosine{1.0f}; }), ""},
  });
}

// GOSS rates must each lie in (0, 1) and their sum must not exceed 1, with the sum printed as "a +
// b = c". The first row shows the bound accepts 0.2f and 0.8f, whose float sum need not be exactly
// 1. DART checks the drop rate before max_drop. The last row shows that a bad leaf-solver setting
// is reported before bad boosting values.
TEST(ValidateTrainParamsTest, BoostingModes) {
  // Returns an edit that installs a GOSS mode with the given top and other rates.
  auto goss = [](float top, float other) {
    return [=](TrainParams& p) { p.boosting_mode = BoostingMode::Goss{top, other}; };
  };
  // Returns an edit that installs a DART mode with the given rate and max drop. Normalisation is
  // fixed to Forest and sampling to Weighted, so only the two checked values vary.
  auto dart = [](float rate, std::size_t max_drop) {
    return [=](TrainParams& p) {
      p.boosting_mode = BoostingMode::Dart{rate, max_drop, DartNormalizeType::Forest, DartSampleType::Weighted};
    };
  };
  // dart(1.0f, 0) breaks both values and reports the rate; dart(0.5f, 0) breaks only max_drop and
  // reports that.
  run_cases({
      {"goss 0.2 + 0.8 passes despite rounding", goss(0.2f, 0.8f), ""},
      {"goss sum above one", goss(0.5f, 0.6f),
       "boosting_mode='goss' requires goss_top_rate + goss_other_rate <= 1.0 (got 0.5 + 0.6 = 1.1)"},
      {"goss top 1", goss(1.0f, 0.5f), "boosting_mode='goss' requires goss_top_rate in (0, 1), got 1"},
      {"goss other NaN", goss(0.5f, kNaN), "boosting_mode='goss' requires goss_other_rate in (0, 1), got NaN"},
      {"goss other 0", goss(0.5f, 0.0f), "boosting_mode='goss' requires goss_other_rate in (0, 1), got 0"},
      {"dart ok", dart(0.1f, 1), ""},
      {"dart rate 1", dart(1.0f, 0), "boosting_mode='dart' requires dart_drop_rate in (0, 1), got 1"},
      {"dart max drop after rate", dart(0.5f, 0), "boosting_mode='dart' requires dart_max_drop >= 1"},
      {"later sections hide boosting", [](TrainParams& p) {
         // DART rate 0 and max_drop 0 are both invalid, yet the stray dro_config is what gets
         // reported.
         p.boosting_mode = BoostingMode::Dart{0.0f, 0, DartNormalizeType::Tree, DartSampleType::Uniform};
         p.dro_config = DroConfig{1.0f};
       },
       "dro_config is only valid with leaf_solver='dro'"},
  });
}

// Each kind's debug name is its enumerator spelled exactly.
TEST(NeutralizationKindTest, DebugNames) {
  EXPECT_EQ(neutralization_kind_name(NeutralizationKind::None), "None");
  EXPECT_EQ(neutralization_kind_name(NeutralizationKind::PreTarget), "PreTarget");
  EXPECT_EQ(neutralization_kind_name(NeutralizationKind::PerRoundGradient), "PerRoundGradient");
  EXPECT_EQ(neutralization_kind_name(NeutralizationKind::SplitPenalty), "SplitPenalty");
}

}  // namespace
}  // namespace quorlane
