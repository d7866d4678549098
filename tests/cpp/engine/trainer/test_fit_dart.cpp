#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <vector>

#include "engine/dart.h"
#include "engine/trainer/trainer.h"
#include "loop_fixtures.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

using testing::LoopData;
using testing::loop_controls;
using testing::loop_params;
using testing::RecordingObjective;
using testing::regression_data;

// A training loss that always falls, so that no DART round stops the fit
// (dropping trees can make the real loss rise).
std::deque<float> falling_losses() {
  std::deque<float> losses;
  for (int i = 0; i < 40; ++i) losses.push_back(100.0f - static_cast<float>(i));
  return losses;
}

TrainParams dart_params(DartNormalizeType normalize, DartSampleType sample, float drop_rate, std::size_t max_drop) {
  TrainParams p = loop_params();
  BoostingMode::Dart dart;
  dart.drop_rate = drop_rate;
  dart.max_drop = max_drop;
  dart.normalize_type = normalize;
  dart.sample_type = sample;
  p.boosting_mode = dart;
  return p;
}

std::map<std::uint32_t, float> weight_per_tree(const std::vector<TrainedStump>& stumps) {
  std::map<std::uint32_t, float> weights;
  for (const TrainedStump& stump : stumps) {
    const auto [it, inserted] = weights.emplace(tree_index_of(stump.node_id), stump.weight);
    EXPECT_TRUE(inserted || it->second == stump.weight) << "stumps of one tree carry different weights";
  }
  return weights;
}

// Replays the drops with the DART primitives: the expected weight of every
// round of a fresh fit in which every round grows a tree.
std::vector<float> reference_weights(const TrainParams& params, std::size_t rounds) {
  const BoostingMode::Dart& d = *params.boosting_mode.dart();
  std::vector<float> weights;
  for (std::size_t g = 0; g < rounds; ++g) {
    const std::vector<std::size_t> dropped =
        select_dropouts(weights.size(), d.max_drop, d.sample_type == DartSampleType::Weighted, weights, d.drop_rate,
                        params.seed, g);
    apply_normalization(weights, dropped, d.normalize_type == DartNormalizeType::Forest, g);
  }
  return weights;
}

TEST(FitDart, TreeWeightsFollowTheDropsAndThePredictionsFollowTheWeights) {
  LoopData data = regression_data(300, 4);
  struct Case {
    DartNormalizeType normalize;
    DartSampleType sample;
    std::size_t max_drop;
  };
  for (const Case c : {Case{DartNormalizeType::Tree, DartSampleType::Uniform, 2},
                       Case{DartNormalizeType::Forest, DartSampleType::Uniform, 3},
                       Case{DartNormalizeType::Tree, DartSampleType::Weighted, 2}}) {
    const TrainParams params = dart_params(c.normalize, c.sample, 0.5f, c.max_drop);
    Trainer trainer = Trainer::create(params);
    CpuBackend backend;
    RecordingObjective objective;
    objective.training_rows = 300;
    objective.scripted_training = falling_losses();
    const IterationRunSummary s = trainer.fit(fit_request(data, backend, objective, loop_controls(8)));
    ASSERT_EQ(s.stop_reason, IterationStopReason::CompletedRequestedRounds);
    const std::vector<float> expected = reference_weights(params, 8);
    const auto actual = weight_per_tree(s.model.stumps);
    ASSERT_EQ(actual.size(), 8u);
    bool some_rescaled = false;
    for (const auto& [tree, weight] : actual) {
      EXPECT_EQ(weight, expected[tree]) << "tree " << tree;
      some_rescaled |= weight != 1.0f;
    }
    EXPECT_TRUE(some_rescaled);
    // The rescaled training predictions are those of the weighted model (up
    // to the rounding of the rescaling arithmetic).
    const std::vector<float> walked = testing::model_predictions(s.model, data.binned, data.dataset);
    ASSERT_EQ(objective.last_training_predictions.size(), walked.size());
    for (std::size_t i = 0; i < walked.size(); ++i) {
      EXPECT_NEAR(objective.last_training_predictions[i], walked[i], 1e-4f * (1.0f + std::fabs(walked[i])));
    }
  }
}

// A fit cut back to round b carries the same trees and weights as a fit of b
// rounds that made the same drops: later drops leave no trace.
TEST(FitDart, CutBackModelEqualsAFitOfTheBestRoundCount) {
  LoopData data = regression_data(300, 4);
  const TrainParams params = dart_params(DartNormalizeType::Tree, DartSampleType::Uniform, 0.6f, 2);
  Trainer trainer = Trainer::create(params);
  CpuBackend backend;

  RecordingObjective scripted;
  scripted.scripted_training = falling_losses();
  scripted.scripted_validation = {5, 4, 3, 2.5f, 2.7f, 2.8f, 2.9f};
  IterationControls controls = loop_controls(10);
  controls.early_stopping_rounds = 3;
  const IterationRunSummary cut = trainer.fit(fit_request(data, backend, scripted, controls, &data));
  ASSERT_EQ(cut.stop_reason, IterationStopReason::ValidationLossPlateau);
  ASSERT_EQ(cut.rounds_completed, 3u);

  RecordingObjective plain;
  plain.scripted_training = falling_losses();
  const IterationRunSummary three = trainer.fit(fit_request(data, backend, plain, loop_controls(3)));
  EXPECT_EQ(cut.model.to_artifact_bytes(), three.model.to_artifact_bytes());
  // The later rounds did drop the kept trees; their rescaling was undone.
  bool rescaled = false;
  for (const auto& [tree, weight] : weight_per_tree(cut.model.stumps)) rescaled |= weight != 1.0f;
  EXPECT_TRUE(rescaled);
}

// Warm trees keep the weights they were loaded with; only this fit's kept
// rounds are replayed by the cut-back.
TEST(FitDart, CutBackKeepsTheWarmTreesLoadedWeights) {
  LoopData data = regression_data(300, 4);
  Trainer plain_trainer = Trainer::create(loop_params());
  CpuBackend backend;
  RecordingObjective objective;
  IterationRunSummary first = plain_trainer.fit(fit_request(data, backend, objective, loop_controls(3)));
  std::vector<float> stump_weights;
  for (TrainedStump& stump : first.model.stumps) {
    stump.weight = tree_index_of(stump.node_id) == 1 ? 0.5f : 0.75f;
    stump_weights.push_back(stump.weight);
  }
  WarmStartState warm;
  warm.stumps = first.model.stumps;
  warm.initial_dart_tree_weights = stump_weights;
  warm.initial_rounds_completed = 3;
  warm.baseline = first.model.base_score;

  // Every round drops a tree (warm ones included) and rescales it; no round
  // beats the start, so the fit is cut back to the warm model alone.
  Trainer dart_trainer = Trainer::create(dart_params(DartNormalizeType::Tree, DartSampleType::Uniform, 0.5f, 1));
  RecordingObjective scripted;
  scripted.scripted_training = falling_losses();
  scripted.scripted_validation = {1, 2, 3};
  IterationControls controls = loop_controls(5);
  controls.early_stopping_rounds = 2;
  const IterationRunSummary s = dart_trainer.fit(fit_request(data, backend, scripted, controls, &data, warm));
  ASSERT_EQ(s.stop_reason, IterationStopReason::ValidationLossPlateau);
  EXPECT_EQ(s.rounds_completed, 0u);
  ASSERT_EQ(s.model.stumps.size(), first.model.stumps.size());
  for (std::size_t i = 0; i < stump_weights.size(); ++i) EXPECT_EQ(s.model.stumps[i].weight, stump_weights[i]);
}

// Rounds discarded in the warm-up leave placeholder entries: the weights
// stay keyed by tree index, so every tree carries its own round's weight and
// the training predictions stay those of the weighted model.
TEST(FitDart, DiscardedWarmUpRoundsKeepWeightsKeyedByTreeIndex) {
  LoopData data = regression_data(300, 4);
  TrainParams params = dart_params(DartNormalizeType::Forest, DartSampleType::Uniform, 0.5f, 2);
  MorphConfig morph;
  morph.lr_schedule = LrSchedule::WarmupCosine{0.3f};
  morph.morph_rate = 0.1f;
  morph.evolution_pressure = 0.2f;
  morph.morph_warmup_iters = 5;
  morph.info_score_weight = 0.3f;
  morph.depth_penalty_base = 0.9f;
  params.morph_config = morph;
  Trainer trainer = Trainer::create(params);
  CpuBackend backend;
  RecordingObjective objective;
  objective.training_rows = 300;
  // Warm-up covers rounds 0..2 of 10; rounds 0 and 2 make the loss worse.
  objective.scripted_training = {100, 101, 99, 100, 98, 97, 96, 95, 94, 93, 92, 91};
  const IterationRunSummary s = trainer.fit(fit_request(data, backend, objective, loop_controls(10)));
  ASSERT_EQ(s.stop_reason, IterationStopReason::CompletedRequestedRounds);
  EXPECT_EQ(s.rounds_completed, 10u);
  EXPECT_EQ(s.train_loss.size(), 8u);
  const auto weights = weight_per_tree(s.model.stumps);
  EXPECT_EQ(weights.count(0), 0u);
  EXPECT_EQ(weights.count(2), 0u);
  EXPECT_EQ(weights.size(), 8u);
  const std::vector<float> walked = testing::model_predictions(s.model, data.binned, data.dataset);
  for (std::size_t i = 0; i < walked.size(); ++i) {
    EXPECT_NEAR(objective.last_training_predictions[i], walked[i], 1e-4f * (1.0f + std::fabs(walked[i])));
  }
}

}  // namespace
}  // namespace quorlane
