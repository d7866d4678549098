/*
 * Tests how Trainer::fit continues from a WarmStartState and whether its output bytes are
 * deterministic. Each warm-start test builds regression data from the loop fixtures and fits once.
 * It turns the result into a warm start through warm_from, fits again, and compares artifact
 * bytes, reported losses and the tree indices of the new stumps against a reference fit. The
 * refinement tests clear the experiment switches in a ScopedEnv and then turn on
 * kEnvEnableLeafRefinement only between the two fits they compare. The determinism test fits each
 * configuration under pool sizes 1, 2 and 8 and once more unchanged, and requires identical bytes
 * every time.
 */
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

#include "core/parallel.h"
#include "engine/trainer/switches.h"
#include "engine/trainer/trainer.h"
#include "loop_fixtures.h"
#include "model/node_id.h"
#include "scoped_env.h"

namespace quorlane {
namespace {

using testing::LoopData;
using testing::loop_controls;
using testing::loop_params;
using testing::regression_data;

// Builds a warm start from a finished model: its stumps, its completed round count and its base
// score. EMA stats are copied only when the model carries morph metadata; otherwise they keep
// their default.
WarmStartState warm_from(const TrainedModel& model) {
  WarmStartState warm;
  warm.stumps = model.stumps;
  warm.initial_rounds_completed = model.rounds_completed();
  warm.baseline = model.base_score;
  if (model.morph_metadata) warm.initial_ema_stats = model.morph_metadata->ema_stats;
  return warm;
}

// Continuing a 3-round model for 3 more rounds gives the model of a 6-round
// fit: the warm trees are replayed exactly, the tree indices and the seeded
// row samples continue at round 3.
TEST(FitWarmStart, ContinuesTreeIndicesAndPredictions) {
  LoopData data = regression_data(300, 4);
  // The same check runs with full rows and with half the rows sampled. At 0.5 the bytes only match
  // if the sampled rows of rounds 3 to 5 are the same as in the 6-round fit.
  for (const float row_subsample : {1.0f, 0.5f}) {
    TrainParams params = loop_params();
    params.row_subsample = row_subsample;
    Trainer trainer = Trainer::create(params);
    CpuBackend backend;
    SquaredErrorObjective objective;
    IterationControls controls = loop_controls(3);
    // The sampling rate is set in both params and controls, so the trainer and the per-fit
    // controls agree.
    controls.row_subsample = row_subsample;
    // Copied from controls so that the reference fit differs only in its round count.
    IterationControls six = controls;
    six.rounds = 6;

    const IterationRunSummary first = trainer.fit(fit_request(data, backend, objective, controls));
    const IterationRunSummary full = trainer.fit(fit_request(data, backend, objective, six));
    const IterationRunSummary continued =
        trainer.fit(fit_request(data, backend, objective, controls, nullptr, warm_from(first.model)));
    EXPECT_EQ(continued.model.to_artifact_bytes(), full.model.to_artifact_bytes()) << row_subsample;
    // The continued fit starts from the loss the first fit ended with, so the warm trees are
    // applied before any new round.
    EXPECT_EQ(continued.initial_train_loss, first.final_train_loss) << row_subsample;
    // rounds_completed on the summary counts only this fit's rounds (3); the model's own count
    // adds the 3 warm rounds, giving 6.
    EXPECT_EQ(continued.rounds_completed, 3u);
    EXPECT_EQ(continued.model.rounds_completed(), 6u);
    std::set<std::uint32_t> new_trees;
    // Stumps past the warm model's stump count belong to the new rounds.
    for (std::size_t i = first.model.stumps.size(); i < continued.model.stumps.size(); ++i) {
      new_trees.insert(tree_index_of(continued.model.stumps[i].node_id));
    }
    EXPECT_EQ(new_trees, (std::set<std::uint32_t>{3, 4, 5}));
  }
}

TEST(FitWarmStart, ValidationStartsFromTheWarmModelAndTheBaselineIsKept) {
  LoopData data = regression_data(300, 4);
  LoopData valid = regression_data(120, 4, 9);
  Trainer trainer = Trainer::create(loop_params());
  CpuBackend backend;
  SquaredErrorObjective objective;
  const IterationRunSummary first = trainer.fit(fit_request(data, backend, objective, loop_controls(3), &valid));
  WarmStartState warm = warm_from(first.model);
  warm.baseline = first.model.base_score;
  const IterationRunSummary next = trainer.fit(fit_request(data, backend, objective, loop_controls(2), &valid, warm));
  // Validation loss before the new rounds equals the first fit's final validation loss, so the
  // warm trees are applied to the validation rows as well.
  EXPECT_EQ(next.initial_validation_loss, first.final_validation_loss);
  EXPECT_EQ(next.model.base_score, first.model.base_score);

  // A warm start without stumps only brings its baseline and round offset.
  WarmStartState empty;
  // A baseline of 5.0 and an offset of 7 with no stumps: the model must keep 5.0 as its base
  // score, and every new tree index must start at 7 or above.
  empty.baseline = 5.0f;
  empty.initial_rounds_completed = 7;
  const IterationRunSummary offset =
      trainer.fit(fit_request(data, backend, objective, loop_controls(2), nullptr, empty));
  EXPECT_EQ(offset.model.base_score, 5.0f);
  for (const TrainedStump& stump : offset.model.stumps) EXPECT_GE(tree_index_of(stump.node_id), 7u);
}

// Leaf refinement covers the warm trees too: the warm-start runs come before
// this fit's rounds, so a continued fit is refined instead of failing.
TEST(FitWarmStart, LeafRefinementCoversTheWarmTrees) {
  testing::ScopedEnv env;
  // Removes any experiment switches from the environment so that the first two fits run without
  // refinement.
  testing::clear_experiment_env(env);
  LoopData data = regression_data(300, 4);
  Trainer trainer = Trainer::create(loop_params());
  CpuBackend backend;
  SquaredErrorObjective objective;
  const IterationRunSummary first = trainer.fit(fit_request(data, backend, objective, loop_controls(3)));
  const IterationRunSummary unrefined =
      trainer.fit(fit_request(data, backend, objective, loop_controls(3), nullptr, warm_from(first.model)));
  // Turned on only after the unrefined fit, so the two fits differ only in this switch while using
  // the same warm start.
  env.set(kEnvEnableLeafRefinement, "1");
  const IterationRunSummary refined =
      trainer.fit(fit_request(data, backend, objective, loop_controls(3), nullptr, warm_from(first.model)));
  EXPECT_NE(refined.model.to_artifact_bytes(), unrefined.model.to_artifact_bytes());
  // The final loss is recomputed from the refined model's own predictions. The reported loss must
  // describe the returned model, not the model from before refinement.
  const std::vector<float> predictions = testing::model_predictions(refined.model, data.binned, data.dataset);
  EXPECT_EQ(refined.final_train_loss, objective.loss(predictions, data.dataset.targets, std::nullopt));
  // The last entry of the per-round loss history must agree with the final loss as well.
  EXPECT_EQ(refined.train_loss.back(), refined.final_train_loss);
}

// Refinement ignores tree weights: a model carrying DART weights keeps its
// leaves, so its reported losses stay those of the returned model.
TEST(FitWarmStart, LeafRefinementSkipsModelsWithTreeWeights) {
  testing::ScopedEnv env;
  testing::clear_experiment_env(env);
  LoopData data = regression_data(300, 4);
  TrainParams params = loop_params();
  BoostingMode::Dart dart;
  dart.drop_rate = 0.5f;
  dart.max_drop = 2;
  params.boosting_mode = dart;
  Trainer trainer = Trainer::create(params);
  CpuBackend backend;
  // Falling scripted losses keep every DART round; the squared-error name
  // gives the fit the refinement rule.
  testing::RecordingObjective objective;
  objective.reported_name = "squared_error";
  auto falling = [] {
    std::deque<float> losses;
    // Builds the scripted losses 100, 99, down to 81: twenty strictly falling values.
    for (int i = 0; i < 20; ++i) losses.push_back(100.0f - static_cast<float>(i));
    return losses;
  };
  IterationControls controls = loop_controls(6);
  // Each fit receives a fresh copy of the same script, so both runs see identical losses.
  objective.scripted_training = falling();
  const IterationRunSummary off = trainer.fit(fit_request(data, backend, objective, controls));
  // Guard: the comparison below only shows something if this model really carries tree weights.
  ASSERT_TRUE(stump_weights_need_section(off.model.stumps));
  // The switch is set to "true" here and to "1" in the test above.
  env.set(kEnvEnableLeafRefinement, "true");
  objective.scripted_training = falling();
  const IterationRunSummary on = trainer.fit(fit_request(data, backend, objective, controls));
  EXPECT_EQ(on.model.to_artifact_bytes(), off.model.to_artifact_bytes());
  EXPECT_EQ(on.final_train_loss, off.final_train_loss);
}

// ---- determinism ----

std::vector<std::uint8_t> fit_bytes(const LoopData& data, const TrainParams& params, std::size_t rounds) {
  // A new Trainer on each call, so separate runs share no trainer state.
  Trainer trainer = Trainer::create(params);
  CpuBackend backend;
  SquaredErrorObjective objective;
  IterationControls controls = loop_controls(rounds);
  // Copies subsampling and the leaf limit from params into controls, so the sampled and leaf-wise
  // settings of each configuration reach the fit.
  controls.row_subsample = params.row_subsample;
  controls.col_subsample = params.col_subsample;
  controls.max_leaves = params.max_leaves;
  const IterationRunSummary s = trainer.fit(fit_request(data, backend, objective, controls));
  return s.model.to_artifact_bytes();
}

TEST(FitDeterminism, SameBytesForAnyPoolSizeAndAcrossRuns) {
  // Wide enough for the histogram tiles, the split search and the partition
  // to use the pool; every node stays below the partition's chunking size.
  LoopData data = regression_data(4000, 40);
  // Two configurations: the default loop params, and a leaf-wise one with 16 leaves, depth 8, row
  // and column sampling, and DART dropping.
  std::vector<TrainParams> configs;
  configs.push_back(loop_params());
  TrainParams leaf = loop_params();
  leaf.tree_growth = TreeGrowth::Leaf;
  leaf.max_leaves = 16;
  leaf.max_depth = 8;
  leaf.row_subsample = 0.7f;
  leaf.col_subsample = 0.8f;
  BoostingMode::Dart d;
  d.drop_rate = 0.3f;
  d.max_drop = 2;
  leaf.boosting_mode = d;
  configs.push_back(leaf);
  for (std::size_t i = 0; i < configs.size(); ++i) {
    std::vector<std::uint8_t> reference;
    {
      // The single-thread run is the reference. The inner block ends this override before the
      // multi-thread runs begin.
      ScopedPoolSizeOverride pool(1);
      reference = fit_bytes(data, configs[i], 4);
    }
    for (const std::size_t threads : {2u, 8u}) {
      ScopedPoolSizeOverride pool(threads);
      EXPECT_EQ(fit_bytes(data, configs[i], 4), reference) << "config " << i << " threads " << threads;
    }
    // A last run with no override, using the default pool, checks that repeating the fit
    // reproduces the bytes.
    EXPECT_EQ(fit_bytes(data, configs[i], 4), reference) << "config " << i << " repeated";
  }
}

}  // namespace
}  // namespace quorlane
