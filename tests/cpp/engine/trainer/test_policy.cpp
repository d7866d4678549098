/*
 * Tests how Trainer turns TrainParams into IterationControls. default_iteration_controls checks
 * the parameters and copies them into the manual controls. iteration_controls_for_policy returns
 * those controls under the Manual policy or when the manual-policy environment switch is on; under
 * Auto it applies data rules on top, driven by row and feature counts, target variance, bin use
 * and whether the task is ranking. The PolicyTest fixture clears the experiment environment before
 * each test so an outside switch cannot change results, and auto_controls builds the uniform data
 * most Auto tests use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/trainer/capture_error.h"
#include "engine/trainer/fixtures.h"
#include "engine/trainer/scoped_env.h"
#include "engine/trainer/switches.h"
#include "engine/trainer/trainer.h"

namespace quorlane {
namespace {

using testing::alternating_targets;
using testing::capture_engine_error;
using testing::dense_binned;
using testing::make_binned;
using testing::make_dataset;
using testing::ScopedEnv;
using testing::valid_params;

// NaN, used both where a field must be refused and where it is not read at all.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class PolicyTest : public ::testing::Test {
 protected:
  // Clears the experiment switches before each test through env_, which a test also uses to set
  // the manual-policy switch.
  void SetUp() override { testing::clear_experiment_env(env_); }
  ScopedEnv env_;
};

// Auto-policy controls for `rows` x `features` data with targets alternating
// 0 / 3 (variance 2.25) and every bin of max_bin 3 in use (density 1).
IterationControls auto_controls(const TrainParams& params, std::size_t rows, std::size_t features, std::size_t rounds,
                                bool ranking = false) {
  // Alternating 0 and 3 has mean 1.5, with every row 1.5 away from it, which gives the variance
  // 2.25.
  const TrainingDataset dataset = make_dataset(features, alternating_targets(rows, 0.0f, 3.0f));
  const BinnedMatrix binned = dense_binned(rows, features);
  // ranking is passed straight through; RankingKeepsGainAndDropsLossStop shows what it changes.
  return Trainer::iteration_controls_for_policy(params, dataset, binned, rounds, TrainingPolicy::Auto, ranking);
}

// Each case breaks one field of otherwise valid parameters. The error must be of kind
// InvalidConfig with the exact message, which names the control field (min_rows_per_leaf) rather
// than the parameter.
TEST_F(PolicyTest, ManualControlsRefusals) {
  struct Case {
    const char* name;
    void (*edit)(TrainParams&);
    std::size_t rounds;
    const char* message;
  };
  // 1.0000001f rounds to the smallest float above 1, so 1.0 itself is allowed but nothing past it
  // is.
  const Case cases[] = {
      {"rounds", [](TrainParams&) {}, 0, "rounds must be greater than 0"},
      {"min_data_in_leaf", [](TrainParams& p) { p.min_data_in_leaf = 0; }, 5,
       "min_rows_per_leaf must be greater than 0"},
      {"min_split_gain", [](TrainParams& p) { p.min_split_gain = -1.0f; }, 5, "min_split_gain must be finite and >= 0"},
      {"row zero", [](TrainParams& p) { p.row_subsample = 0.0f; }, 5, "row_subsample must be in (0.0, 1.0]"},
      {"row above one", [](TrainParams& p) { p.row_subsample = 1.0000001f; }, 5, "row_subsample must be in (0.0, 1.0]"},
      {"row NaN", [](TrainParams& p) { p.row_subsample = kNaN; }, 5, "row_subsample must be in (0.0, 1.0]"},
      {"col zero", [](TrainParams& p) { p.col_subsample = 0.0f; }, 5, "col_subsample must be in (0.0, 1.0]"},
      {"col above one", [](TrainParams& p) { p.col_subsample = 1.0000001f; }, 5, "col_subsample must be in (0.0, 1.0]"},
      {"early stopping zero", [](TrainParams& p) { p.early_stopping_rounds = 0; }, 5,
       "early_stopping_rounds must be greater than 0"},
      {"validation improvement",
       [](TrainParams& p) {
         p.early_stopping_rounds = 3;
         // NaN is refused here only because early stopping is on; ManualControlsCopyTheParameters
         // shows it is ignored otherwise.
         p.min_validation_improvement = kNaN;
       },
       5, "min_validation_improvement must be finite and >= 0"},
      {"max_leaves", [](TrainParams& p) { p.max_leaves = 1; }, 5, "max_leaves must be >= 2 when set"},
  };
  for (const Case& c : cases) {
    TrainParams params = valid_params();
    c.edit(params);
    const auto error = capture_engine_error([&] { Trainer::default_iteration_controls(params, c.rounds); });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), EngineError::Kind::InvalidConfig) << c.name;
    EXPECT_EQ(error->message(), c.message) << c.name;
  }
}

TEST_F(PolicyTest, ManualControlsCopyTheParameters) {
  TrainParams params = valid_params();
  params.min_data_in_leaf = 7;
  params.min_split_gain = 0.5f;
  params.row_subsample = 0.6f;
  params.col_subsample = 0.7f;
  params.min_validation_improvement = kNaN;  // not looked at without early stopping
  IterationControls c = Trainer::default_iteration_controls(params, 40);
  EXPECT_EQ(c.rounds, 40u);
  EXPECT_EQ(c.min_rows_per_leaf, 7u);
  EXPECT_EQ(c.min_split_gain, 0.5f);
  EXPECT_EQ(c.row_subsample, 0.6f);
  EXPECT_EQ(c.col_subsample, 0.7f);
  EXPECT_FALSE(c.early_stopping_rounds);
  // With early stopping off, the NaN improvement becomes 0.
  EXPECT_EQ(c.min_validation_improvement, 0.0f);
  EXPECT_FALSE(c.max_leaves);
  EXPECT_EQ(c.loss_improvement_patience, 0u);
  // These are the starting values, in the manual controls, of fields that the Auto rules below may
  // change.
  EXPECT_EQ(c.min_abs_leaf_value, 0.0f);
  EXPECT_EQ(c.max_abs_leaf_value, 1000000.0f);
  EXPECT_EQ(c.min_loss_improvement, 0.0f);

  // A patience of 65535 rounds is accepted and copied as given.
  params.early_stopping_rounds = 65535;
  params.min_validation_improvement = 0.01f;
  params.max_leaves = 2;
  c = Trainer::default_iteration_controls(params, 40);
  EXPECT_EQ(c.early_stopping_rounds, std::optional<std::size_t>(65535));
  EXPECT_EQ(c.min_validation_improvement, 0.01f);
  EXPECT_EQ(c.max_leaves, std::optional<std::size_t>(2));
}

TEST_F(PolicyTest, ManualPolicyOrSwitchSkipsTheDataRules) {
  TrainParams params = valid_params();
  params.min_data_in_leaf = 1;
  const IterationControls manual = Trainer::default_iteration_controls(params, 300);

  // Data on which the automatic rules change almost everything.
  const TrainingDataset dataset = make_dataset(64, alternating_targets(20000, 0.0f, 3.0f));
  // 20000 rows × 64 features with variance 2.25. By the rules tested below, this gives 0.8 row and
  // column sampling, a 1e-4 gain floor, 16 rows per leaf and a loss stop.
  const BinnedMatrix binned = dense_binned(20000, 64);
  const IterationControls automatic =
      Trainer::iteration_controls_for_policy(params, dataset, binned, 300, TrainingPolicy::Auto);
  ASSERT_NE(automatic, manual);

  EXPECT_EQ(Trainer::iteration_controls_for_policy(params, dataset, binned, 300, TrainingPolicy::Manual), manual);
  // The switch value is accepted with surrounding spaces and mixed case, while "2" does not turn
  // it on.
  env_.set(kEnvForceManualPolicy, " Yes ");
  EXPECT_EQ(Trainer::iteration_controls_for_policy(params, dataset, binned, 300, TrainingPolicy::Auto), manual);
  env_.set(kEnvForceManualPolicy, "2");
  EXPECT_EQ(Trainer::iteration_controls_for_policy(params, dataset, binned, 300, TrainingPolicy::Auto), automatic);

  // Without the data rules, data that would fail them is not looked at.
  const BinnedMatrix misaligned = dense_binned(19999, 64);
  EXPECT_EQ(Trainer::iteration_controls_for_policy(params, dataset, misaligned, 300, TrainingPolicy::Manual), manual);
  const auto error = capture_engine_error(
      [&] { Trainer::iteration_controls_for_policy(params, dataset, misaligned, 300, TrainingPolicy::Auto); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "dataset row_count 20000 does not match binned row_count 19999");
}

TEST_F(PolicyTest, AutoRefusesWhatTheVarianceRefuses) {
  TrainingDataset dataset = make_dataset(2, {1, 2, 3});
  // All-zero weights leave undefined the variance that the Auto rules need, and that error passes
  // through unchanged.
  dataset.sample_weights = std::vector<float>{0, 0, 0};
  const BinnedMatrix binned = dense_binned(3, 2);
  const auto error = capture_engine_error(
      [&] { Trainer::iteration_controls_for_policy(valid_params(), dataset, binned, 10, TrainingPolicy::Auto); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "sample weight sum must be greater than 0");
}

TEST_F(PolicyTest, SmallDataOnlyCutsRoundsForNoisyNarrowData) {
  const TrainParams params = valid_params();
  struct Case {
    std::size_t rows;
    std::size_t features;
    float high_target;  // targets alternate 0 / high: variance high^2 / 4
    std::size_t rounds;
    std::size_t expected_rounds;
  };
  // Each case that keeps its rounds breaks one condition: 256 rounds or fewer, variance not above
  // 1, fewer than 8 features, or 68.2 rows per feature. Every cut shown lands at 96.
  const Case cases[] = {
      {500, 10, 3.0f, 300, 96},   // 50 rows per feature, variance 2.25
      {500, 10, 3.0f, 257, 96},
      {500, 10, 3.0f, 256, 256},  // rounds must exceed 256
      {500, 10, 2.0f, 300, 300},  // variance exactly 1.0
      {400, 7, 3.0f, 300, 300},   // fewer than 8 features
      {1023, 16, 3.0f, 300, 96},  // 63.9 rows per feature
      {1023, 15, 3.0f, 300, 300}, // 68.2 rows per feature
  };
  for (const Case& c : cases) {
    const TrainingDataset dataset = make_dataset(c.features, alternating_targets(c.rows, 0.0f, c.high_target));
    const BinnedMatrix binned = dense_binned(c.rows, c.features);
    const IterationControls got =
        Trainer::iteration_controls_for_policy(params, dataset, binned, c.rounds, TrainingPolicy::Auto);
    // The expected value is the manual controls with only the rounds changed, so no other Auto
    // rule may fire for these sizes.
    IterationControls expected = Trainer::default_iteration_controls(params, c.rounds);
    expected.rounds = c.expected_rounds;
    EXPECT_EQ(got, expected) << c.rows << " rows, " << c.features << " features, " << c.rounds << " rounds";
  }
}

TEST_F(PolicyTest, LeafRowsTierCappedAtHalfTheRows) {
  struct Case {
    std::size_t rows;
    std::uint32_t min_data_in_leaf;
    std::size_t expected;
  };
  // Tiers by row count: 4 below 2048 rows, 8 below 8192, and 16 from 8192. A larger
  // min_data_in_leaf wins, and either value is capped at half the rows, so 1000 on 1024 rows gives
  // 512.
  const Case cases[] = {
      {1024, 1, 4}, {1024, 20, 20}, {1024, 1000, 512}, {2047, 1, 4},
      {2048, 1, 8}, {8191, 1, 8},   {8192, 1, 16},     {8192, 40, 40},
  };
  for (const Case& c : cases) {
    TrainParams params = valid_params();
    params.min_data_in_leaf = c.min_data_in_leaf;
    EXPECT_EQ(auto_controls(params, c.rows, 2, 10).min_rows_per_leaf, c.expected)
        << c.rows << " rows, min_data_in_leaf " << c.min_data_in_leaf;
  }
}

TEST_F(PolicyTest, GainFloorAndLossStop) {
  TrainParams params = valid_params();
  // 5000 rows x 50 features, density 1, variance 2.25.
  IterationControls c = auto_controls(params, 5000, 50, 64);
  EXPECT_EQ(c.min_split_gain, 1e-4f);
  EXPECT_EQ(c.loss_improvement_patience, 1u);
  // The loss stop scales with the variance: 2.25 × 1e-5.
  EXPECT_EQ(c.min_loss_improvement, 2.25f * 1e-5f);
  EXPECT_EQ(c.row_subsample, 0.9f);
  EXPECT_EQ(c.col_subsample, 0.8f);
  EXPECT_EQ(c.rounds, 64u);
  // Patience is 1 at 64 rounds and 3 at 65.
  EXPECT_EQ(auto_controls(params, 5000, 50, 65).loss_improvement_patience, 3u);

  // The floor only raises the user's value.
  params.min_split_gain = 0.5f;
  EXPECT_EQ(auto_controls(params, 5000, 50, 64).min_split_gain, 0.5f);
  params.min_split_gain = 0.0f;

  // Fewer than 4096 rows: no loss stop; 1024 x 8 cells are below 65536: no floor.
  c = auto_controls(params, 4095, 50, 100);
  EXPECT_EQ(c.loss_improvement_patience, 0u);
  EXPECT_EQ(c.min_loss_improvement, 0.0f);
  EXPECT_EQ(auto_controls(params, 1024, 8, 100).min_split_gain, 0.0f);
  // 1024 × 8 = 8192 cells get no floor while 1024 × 64 = 65536 do, so reaching the cell threshold
  // exactly is enough.
  EXPECT_EQ(auto_controls(params, 1024, 64, 100).min_split_gain, 1e-4f);

  // Sparse bins (2 of 256 per feature) raise the floor to 0.001 at any size.
  const TrainingDataset dataset = make_dataset(2, alternating_targets(1024, 0.0f, 3.0f));
  // max_bin 255 allows 256 bins, and rows alternate between bins 0 and 1, so only 2 bins per
  // feature are used.
  const BinnedMatrix sparse = make_binned(1024, 2, 255, [](std::size_t r, std::size_t) -> std::uint8_t { return r % 2; });
  EXPECT_EQ(Trainer::iteration_controls_for_policy(params, dataset, sparse, 10, TrainingPolicy::Auto).min_split_gain,
            0.001f);

  // Large variance: the loss stop is capped at 0.01; a NaN variance counts as 1e-6.
  TrainingDataset noisy = make_dataset(2, alternating_targets(4096, 0.0f, 1000.0f));
  const BinnedMatrix binned = dense_binned(4096, 2);
  EXPECT_EQ(Trainer::iteration_controls_for_policy(params, noisy, binned, 10, TrainingPolicy::Auto)
                .min_loss_improvement,
            0.01f);
  noisy.sample_weights = std::vector<float>(4096, 1.0f);
  (*noisy.sample_weights)[7] = kNaN;
  EXPECT_EQ(Trainer::iteration_controls_for_policy(params, noisy, binned, 10, TrainingPolicy::Auto)
                .min_loss_improvement,
            1e-6f * 1e-5f);
}

TEST_F(PolicyTest, RankingKeepsGainAndDropsLossStop) {
  TrainParams params = valid_params();
  params.min_split_gain = 0.0f;
  // 100000 × 2 = 200000 cells and 100000 rows would bring a gain floor and a loss stop outside
  // ranking. Here the user's 0 gain and the absent loss stop remain, while row sampling still
  // follows the row tiers.
  const IterationControls c = auto_controls(params, 100000, 2, 100, /*ranking=*/true);
  EXPECT_EQ(c.min_split_gain, 0.0f);
  EXPECT_EQ(c.loss_improvement_patience, 0u);
  EXPECT_EQ(c.min_loss_improvement, 0.0f);
  EXPECT_EQ(c.row_subsample, 0.8f);
  EXPECT_EQ(c.min_rows_per_leaf, 20u);
}

TEST_F(PolicyTest, SubsamplingOnlyReplacesAnExactOne) {
  TrainParams params = valid_params();
  struct RowCase {
    std::size_t rows;
    float expected;
  };
  // Row sampling steps to 0.9 at 2048 rows and to 0.8 at 16384.
  for (const RowCase& c : {RowCase{2047, 1.0f}, RowCase{2048, 0.9f}, RowCase{16383, 0.9f}, RowCase{16384, 0.8f}}) {
    EXPECT_EQ(auto_controls(params, c.rows, 2, 10).row_subsample, c.expected) << c.rows << " rows";
  }
  struct ColCase {
    std::size_t features;
    float expected;
  };
  // Column sampling steps to 0.8, 0.65 and 0.5 at 32, 128 and 256 features.
  for (const ColCase& c : {ColCase{31, 1.0f}, ColCase{32, 0.8f}, ColCase{127, 0.8f}, ColCase{128, 0.65f},
                           ColCase{255, 0.65f}, ColCase{256, 0.5f}}) {
    EXPECT_EQ(auto_controls(params, 1024, c.features, 10).col_subsample, c.expected) << c.features << " features";
  }
  params.row_subsample = 0.95f;
  params.col_subsample = 0.99f;
  // Any value other than exactly 1 is kept, even on data large enough for 0.8 row and 0.5 column
  // sampling.
  const IterationControls c = auto_controls(params, 20000, 300, 10);
  EXPECT_EQ(c.row_subsample, 0.95f);
  EXPECT_EQ(c.col_subsample, 0.99f);
}

TEST_F(PolicyTest, AutoKeepsTheRemainingManualFields) {
  TrainParams params = valid_params();
  params.early_stopping_rounds = 9;
  params.min_validation_improvement = 0.125f;
  params.max_leaves = 31;
  const IterationControls manual = Trainer::default_iteration_controls(params, 500);
  // The Auto rules change the gain floor, sampling and loss stop on 5000 × 50 data, yet every
  // field compared here must still match the manual controls.
  const IterationControls c = auto_controls(params, 5000, 50, 500);
  EXPECT_EQ(c.rounds, manual.rounds);
  EXPECT_EQ(c.early_stopping_rounds, manual.early_stopping_rounds);
  EXPECT_EQ(c.min_validation_improvement, manual.min_validation_improvement);
  EXPECT_EQ(c.max_leaves, manual.max_leaves);
  EXPECT_EQ(c.min_abs_leaf_value, manual.min_abs_leaf_value);
  EXPECT_EQ(c.max_abs_leaf_value, manual.max_abs_leaf_value);
}

}  // namespace
}  // namespace quorlane
