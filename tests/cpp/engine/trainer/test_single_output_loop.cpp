/*
 * Exercises the single-output Trainer::fit loop end to end: the order and wording of its set-up
 * refusals, the match between the last training predictions an objective sees and the returned
 * model, and the stop reasons and summary fields produced by scripted training, validation and
 * metric values. It also covers the cut-back to the best validation round and interrupt checks
 * between rounds and inside long trees. RecordingObjective and ScriptedMetric supply chosen loss
 * and metric values, and run_scripted turns a ScriptedRun into one fit. plain_fit_stumps and
 * same_trees check that a cut-back fit keeps exactly the trees of an unscripted fit of that many
 * rounds. The interrupt tests share the global counters interrupt_checks and interrupt_at and
 * reset them before each use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "capture_error.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "engine/objectives/listwise_ranking.h"
#include "engine/objectives/pointwise.h"
#include "engine/objectives/quantile.h"
#include "engine/trainer/trainer.h"
#include "engine/tree_apply.h"
#include "loop_fixtures.h"
#include "nested_fit_check.h"
#include "model/error.h"
#include "model/node_id.h"
#include "scoped_env.h"

namespace quorlane {
namespace {

using testing::capture_engine_error;
using testing::LoopData;
using testing::loop_controls;
using testing::loop_params;
using testing::NestedFitCheck;
using testing::RecordingObjective;
using testing::regression_data;
using testing::ScriptedMetric;

// Quiet NaN used both as a spoilt target and as a scripted loss or metric value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Pairs a Trainer built by Trainer::create from the given params with a default-constructed
// CpuBackend, so a test can pass both into a fit request; a test builds a new Fit whenever it
// needs different params.
struct Fit {
  Trainer trainer;
  CpuBackend backend;
  explicit Fit(TrainParams params) : trainer(Trainer::create(std::move(params))) {}
};

// ---- set-up checks ----

TEST(SingleOutputLoopSetUp, ChecksRunInOrderWithTheirMessages) {
  // data has 3 features and other only 2, so passing other.binned, or other as validation, gives a
  // feature_count mismatch.
  LoopData data = regression_data(64, 3);
  LoopData other = regression_data(64, 2);
  SquaredErrorObjective squared;
  // An alpha of 0 lies outside the open interval (0, 1) and is refused.
  QuantileObjective quantile(0.0f);
  // The ranking objective needs group_id on the datasets it is given; data.dataset has none, and
  // grouped has one on the training side only.
  QueryRMSEObjective ranking(std::vector<std::uint32_t>(64, 0));
  Fit fit(loop_params());

  struct Case {
    const char* name;
    std::function<void()> run;
    std::string expected;
  };
  // early asks for validation early stopping, but the requests using it pass no validation set;
  // bad_rounds adds rounds = 0 on top of that.
  IterationControls early = loop_controls(3);
  early.early_stopping_rounds = 2;
  IterationControls bad_rounds = early;
  bad_rounds.rounds = 0;
  // 10 sample weights for 64 rows, refused wherever the dataset is checked.
  TrainingDataset bad_weights = data.dataset;
  bad_weights.sample_weights = std::vector<float>(10, 1.0f);
  TrainingDataset grouped = data.dataset;
  // All 64 rows are in group 0, which satisfies the ranking objective's training requirement so
  // that the validation one is reached.
  grouped.group_id = std::vector<std::uint32_t>(64, 0);

  const std::vector<Case> cases = {
      {"controls before early stopping",
       [&] {
         // Three faults at once (rounds 0, early stopping without validation, binned with 2
         // features): only the rounds message may appear.
         fit.trainer.fit(SingleOutputFitRequest{.dataset = data.dataset,
                                                .binned = other.binned,
                                                .backend = fit.backend,
                                                .objective = squared,
                                                .controls = bad_rounds});
       },
       "invalid config: rounds must be greater than 0"},
      {"early stopping before dataset alignment",
       [&] {
         fit.trainer.fit(SingleOutputFitRequest{.dataset = data.dataset,
                                                .binned = other.binned,
                                                .backend = fit.backend,
                                                .objective = squared,
                                                .controls = early});
       },
       "invalid config: validation early stopping requires a validation dataset"},
      {"training alignment",
       [&] {
         fit.trainer.fit(SingleOutputFitRequest{.dataset = data.dataset,
                                                .binned = other.binned,
                                                .backend = fit.backend,
                                                .objective = squared,
                                                .controls = loop_controls(3)});
       },
       "contract violation: dataset feature_count 3 does not match binned feature_count 2"},
      {"ranking needs training groups",
       [&] { fit.trainer.fit(fit_request(data, fit.backend, ranking, loop_controls(3))); },
       "contract violation: this objective requires group_id to be provided on the training dataset"},
      {"validation feature count",
       [&] { fit.trainer.fit(fit_request(data, fit.backend, squared, loop_controls(3), &other)); },
       "contract violation: validation feature_count 2 does not match training feature_count 3"},
      {"ranking needs validation groups after the feature count",
       [&] {
         // Feature counts agree here, so the refusal shows that the validation group check runs
         // after the feature-count check.
         fit.trainer.fit(SingleOutputFitRequest{.dataset = grouped,
                                                .binned = data.binned,
                                                .backend = fit.backend,
                                                .objective = ranking,
                                                .controls = loop_controls(3),
                                                .validation = &data.dataset,
                                                .validation_binned = &data.binned});
       },
       "contract violation: this objective requires group_id to be provided on the validation dataset"},
      {"validation dataset is validated like the training one",
       [&] {
         fit.trainer.fit(SingleOutputFitRequest{.dataset = data.dataset,
                                                .binned = data.binned,
                                                .backend = fit.backend,
                                                .objective = squared,
                                                .controls = loop_controls(3),
                                                .validation = &bad_weights,
                                                .validation_binned = &data.binned});
       },
       "core error: validation error: sample_weights length 10 does not match row_count 64"},
      {"quantile alpha before the training dataset",
       [&] {
         // Both alpha 0 and the 10 weights are faulty; the alpha message wins.
         fit.trainer.fit(SingleOutputFitRequest{.dataset = bad_weights,
                                                .binned = data.binned,
                                                .backend = fit.backend,
                                                .objective = quantile,
                                                .controls = loop_controls(3)});
       },
       "invalid config: quantile_alpha must be finite and in (0.0, 1.0)"},
      {"training dataset",
       [&] {
         fit.trainer.fit(SingleOutputFitRequest{.dataset = bad_weights,
                                                .binned = data.binned,
                                                .backend = fit.backend,
                                                .objective = squared,
                                                .controls = loop_controls(3)});
       },
       "core error: validation error: sample_weights length 10 does not match row_count 64"},
  };
  // capture_engine_error returns an optional error; a case that trains without throwing fails the
  // ASSERT and names itself.
  for (const Case& c : cases) {
    const auto error = capture_engine_error(c.run);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(std::string(error->what()), c.expected) << c.name;
  }
}

// Alpha is refused at both ends of (0, 1), for NaN and for negatives, while values just inside
// such as 0.999 and 1e-30 train. Factor exposures given while neutralization is 'none' are refused
// as well.
TEST(SingleOutputLoopSetUp, QuantileAlphaBoundsAndNeutralisationMessages) {
  LoopData data = regression_data(64, 3);
  Fit fit(loop_params());
  // Every value here is refused with the same message, on a single-round request.
  for (const float alpha : {0.0f, 1.0f, kNaN, -0.5f}) {
    QuantileObjective objective(alpha);
    const auto error =
        capture_engine_error([&] { fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(1))); });
    ASSERT_TRUE(error.has_value()) << alpha;
    EXPECT_EQ(error->message(), "quantile_alpha must be finite and in (0.0, 1.0)");
  }
  // Values arbitrarily close to the bounds train with no error.
  for (const float alpha : {0.999f, 1e-30f}) {
    QuantileObjective objective(alpha);
    EXPECT_NO_THROW(fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(1))));
  }

  TrainingDataset exposed = data.dataset;
  // One exposure column of ones for all 64 rows, matching the dataset's row count, so only the
  // neutralization setting can cause the refusal.
  exposed.factor_exposures = FactorExposureMatrix::create(64, 1, std::vector<float>(64, 1.0f));
  SquaredErrorObjective squared;
  const auto error = capture_engine_error([&] {
    fit.trainer.fit(SingleOutputFitRequest{.dataset = exposed,
                                           .binned = data.binned,
                                           .backend = fit.backend,
                                           .objective = squared,
                                           .controls = loop_controls(1)});
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "factor_exposures were provided but neutralization='none'");
}

// Binary labels outside [0, 1] and non-finite targets would train or judge a
// fit on garbage: both are refused before any round, naming the row.
TEST(SingleOutputLoopSetUp, TargetsOutsideTheObjectiveDomainAreRefused) {
  // Targets become 0 or 1, so the untouched dataset is valid for binary cross-entropy as well as
  // squared error; each case spoils only row 9.
  LoopData data = regression_data(64, 3);
  for (float& t : data.dataset.targets) t = t > 0.0f ? 1.0f : 0.0f;
  Fit fit(loop_params());
  BinaryCrossEntropyObjective binary;
  SquaredErrorObjective squared;
  // Trains two rounds with the given training and validation datasets, both using data.binned, and
  // returns the engine error if there is one.
  const auto run = [&](const TrainingDataset& training, const TrainingDataset& validation,
                       const ObjectiveOps& objective) {
    return capture_engine_error([&] {
      fit.trainer.fit(SingleOutputFitRequest{.dataset = training,
                                             .binned = data.binned,
                                             .backend = fit.backend,
                                             .objective = objective,
                                             .controls = loop_controls(2),
                                             .validation = &validation,
                                             .validation_binned = &data.binned});
    });
  };
  struct Case {
    const char* name;
    bool validation;  // the spoilt value goes into the validation targets
    float value;
    const ObjectiveOps* objective;
    const char* expected;  // nullptr: trains
  };
  // A NaN label under binary cross-entropy gives the finiteness message rather than the [0, 1]
  // one, so finiteness is checked first. 0.25 is inside [0, 1] and trains, and squared error
  // accepts any finite validation target, even -1e30. Validation refusals name the index and value
  // in their own wording.
  const Case cases[] = {
      {"a -1 label", false, -1.0f, &binary, "target at index 9 is -1, expected a value in [0, 1] for binary_crossentropy"},
      {"a NaN label", false, kNaN, &binary, "targets must be finite; row 9 has NaN"},
      {"a validation label of 2", true, 2.0f, &binary,
       "validation target at index 9 is 2, expected a value in [0, 1] for binary_crossentropy"},
      {"a probability", false, 0.25f, &binary, nullptr},
      {"a NaN validation target", true, kNaN, &squared, "validation target at index 9 is NaN, expected a finite value"},
      {"an infinite validation target", true, -std::numeric_limits<float>::infinity(), &squared,
       "validation target at index 9 is -inf, expected a finite value"},
      {"any finite validation target", true, -1e30f, &squared, nullptr},
      {"a NaN target", false, kNaN, &squared, "targets must be finite; row 9 has NaN"},
      {"an infinite target", false, std::numeric_limits<float>::infinity(), &squared,
       "targets must be finite; row 9 has inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainingDataset training = data.dataset;
    // Both are fresh copies, so one case's spoilt value never reaches the next; the conditional
    // below writes row 9 of only one of them.
    TrainingDataset validation = data.dataset;
    (c.validation ? validation : training).targets[9] = c.value;
    const auto error = run(training, validation, *c.objective);
    // For a case expected to train, the only check is that no error occurred.
    if (c.expected == nullptr) {
      EXPECT_FALSE(error.has_value());
      continue;
    }
    ASSERT_TRUE(error.has_value());
    // Every refusal here has the ContractViolation kind, whichever dataset or objective triggered
    // it.
    EXPECT_EQ(error->kind(), EngineError::Kind::ContractViolation);
    EXPECT_EQ(error->message(), c.expected);
  }
}

// ---- predictions and the model ----

// With every row sampled or only some, by GOSS, with quantile refinement or
// with DART drops, the last scored training predictions are exactly the base
// score plus a walk of every returned tree.
TEST(SingleOutputLoopPredictions, TrainingPredictionsMatchTheReturnedModel) {
  // Each case changes the default params in one way: half the rows, half the columns, GOSS with
  // 0.2 and 0.3, or leaf-wise growth with at most 6 leaves and half the rows.
  struct Case {
    const char* name;
    std::function<void(TrainParams&)> tweak;
  };
  const std::vector<Case> cases = {
      {"all rows", [](TrainParams&) {}},
      {"row_subsample 0.5", [](TrainParams& p) { p.row_subsample = 0.5f; }},
      {"column subsample", [](TrainParams& p) { p.col_subsample = 0.5f; }},
      {"goss", [](TrainParams& p) { p.boosting_mode = BoostingMode::Goss{0.2f, 0.3f}; }},
      {"leaf-wise with subsample",
       [](TrainParams& p) {
         p.tree_growth = TreeGrowth::Leaf;
         p.max_leaves = 6;
         p.row_subsample = 0.5f;
       }},
  };
  // 400 rows of 4 features are shared by every case; only the params, trainer and objective are
  // new per case.
  LoopData data = regression_data(400, 4);
  for (const Case& c : cases) {
    TrainParams params = loop_params();
    c.tweak(params);
    Fit fit(params);
    // The controls carry their own subsample and leaf settings, so each case copies them from the
    // params.
    IterationControls controls = loop_controls(8);
    controls.row_subsample = params.row_subsample;
    controls.col_subsample = params.col_subsample;
    controls.max_leaves = params.max_leaves;
    RecordingObjective objective;
    objective.training_rows = 400;
    // Eight rounds are requested, and each case must run them all.
    const IterationRunSummary summary = fit.trainer.fit(fit_request(data, fit.backend, objective, controls));
    ASSERT_EQ(summary.stop_reason, IterationStopReason::CompletedRequestedRounds) << c.name;
    // model_predictions scores every row through the returned model; EXPECT_EQ on float vectors
    // demands bitwise equality with what the objective last saw, not just closeness.
    const std::vector<float> expected = testing::model_predictions(summary.model, data.binned, data.dataset);
    EXPECT_EQ(objective.last_training_predictions, expected) << c.name;
    // The final loss is the last history entry, and eight rounds must bring it below the initial
    // loss.
    EXPECT_EQ(summary.final_train_loss, summary.train_loss.back()) << c.name;
    EXPECT_LT(summary.final_train_loss, summary.initial_train_loss) << c.name;
  }
}


// ---- stop reasons and the summary ----

struct ScriptedRun {
  // Entry k after the first is the loss reported after round k, so {10, 9, 9.5} means 10 at the
  // start, 9 after round 1 and 9.5 after round 2.
  std::vector<float> training;                   // initial loss first
  std::optional<std::vector<float>> validation;  // initial loss first; absent: no validation set
  // Custom metric values with no initial entry: entry 0 is the value after round 1. Absent means
  // no metric is passed.
  std::optional<std::vector<float>> metric;
  // Passed to ScriptedMetric; when true, a fall in the metric counts as a miss.
  bool higher_is_better = false;
  std::size_t rounds = 6;
  // Number of consecutive rounds with training improvement below min_loss_improvement that are
  // tolerated; 0 stops at the first such round.
  std::size_t patience = 0;
  float min_loss_improvement = 0.0f;
  // Number of validation or metric misses that ends the fit; nullopt disables that stop, but the
  // best round is still tracked.
  std::optional<std::size_t> early_stopping = std::nullopt;
  // A validation improvement equal to this value still counts as a miss.
  float min_validation_improvement = 0.0f;
};

// Runs the fit with scripted losses. Training is not affected by the
// scripts' values other than through the stop decisions, so the trees of a
// kept round equal those of a plain fit's same round.
IterationRunSummary run_scripted(const LoopData& data, const ScriptedRun& run) {
  Fit fit(loop_params());
  RecordingObjective objective;
  objective.training_rows = data.dataset.row_count();
  objective.scripted_training.assign(run.training.begin(), run.training.end());
  // The validation script is set only when the run has one; the validation set is then the
  // training data itself, and the script supplies its losses.
  if (run.validation) objective.scripted_validation.assign(run.validation->begin(), run.validation->end());
  IterationControls controls = loop_controls(run.rounds);
  controls.loss_improvement_patience = run.patience;
  controls.min_loss_improvement = run.min_loss_improvement;
  controls.early_stopping_rounds = run.early_stopping;
  controls.min_validation_improvement = run.min_validation_improvement;
  std::optional<ScriptedMetric> metric;
  // The metric lives in this function's optional, which outlives the fit call that points at it.
  if (run.metric) metric.emplace(*run.metric, run.higher_is_better);
  // The validation dataset and its binned form are passed together or not at all.
  return fit.trainer.fit(SingleOutputFitRequest{.dataset = data.dataset,
                                                .binned = data.binned,
                                                .backend = fit.backend,
                                                .objective = objective,
                                                .controls = controls,
                                                .validation = run.validation ? &data.dataset : nullptr,
                                                .validation_binned = run.validation ? &data.binned : nullptr,
                                                .metric = metric ? &*metric : nullptr});
}

// The stumps of the first `rounds` rounds of an unscripted fit.
std::vector<TrainedStump> plain_fit_stumps(const LoopData& data, std::size_t rounds) {
  Fit fit(loop_params());
  RecordingObjective objective;
  // The summary is discarded; only the model's stumps are returned for comparison.
  return fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(rounds))).model.stumps;
}

// True when both lists hold the same stumps in the same order, with node, split feature and bin,
// both leaf values (read through as_constant) and weight all exactly equal; gain is not compared.
bool same_trees(const std::vector<TrainedStump>& a, const std::vector<TrainedStump>& b) {
  // Different lengths already mean the kept trees differ, so no element check is needed.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].node_id != b[i].node_id || a[i].feature_index != b[i].feature_index ||
        a[i].threshold_bin != b[i].threshold_bin || *a[i].left_value.as_constant() != *b[i].left_value.as_constant() ||
        *a[i].right_value.as_constant() != *b[i].right_value.as_constant() || a[i].weight != b[i].weight) {
      return false;
    }
  }
  return true;
}

TEST(SingleOutputLoopStops, TrainingLossRules) {
  LoopData data = regression_data(200, 4);
  struct Case {
    const char* name;
    ScriptedRun run;
    IterationStopReason reason;
    std::size_t rounds_completed;
    std::size_t low_rounds;
    float final_loss;
  };
  // In the first case the loss rises in round 2, which is rejected, so one round is kept with loss
  // 9. {10, 9.8} improves by only 0.2 < 0.5 with patience 0, so not even round 1 is kept. In the
  // patience-2 run, rounds 1 and 2 are small, round 3 (0.8) resets the count, rounds 4 and 5 are
  // small, and round 6 is the third small one in a row. It is rejected, leaving 5 rounds, 4 of
  // them low-improvement, with loss 8.8. A NaN loss, and the step away from it, both count as
  // improvements.
  const std::vector<Case> cases = {
      {"a rising loss stops whatever the patience", {{10, 9, 9.5f}, {}, {}, false, 6, 5},
       IterationStopReason::LossImprovementBelowThreshold, 1, 0, 9.0f},
      {"patience 0 stops at the first small round", {{10, 9.8f}, {}, {}, false, 6, 0, 0.5f},
       IterationStopReason::LossImprovementBelowThreshold, 0, 0, 10.0f},
      {"patience 2 keeps two small rounds in a row, a big one resets",
       {{10, 9.9f, 9.8f, 9.0f, 8.9f, 8.8f, 8.7f}, {}, {}, false, 10, 2, 0.5f},
       IterationStopReason::LossImprovementBelowThreshold, 5, 4, 8.8f},
      {"an improvement of exactly 0 is not small with threshold 0", {{10, 10, 10, 10}, {}, {}, false, 3, 0, 0.0f},
       IterationStopReason::CompletedRequestedRounds, 3, 0, 10.0f},
      {"a NaN loss counts as an improvement", {{10, kNaN, 9, 8}, {}, {}, false, 3, 0, 0.5f},
       IterationStopReason::CompletedRequestedRounds, 3, 0, 8.0f},
  };
  // The tree check below compares against a plain fit of as many rounds as were kept; when none
  // were kept, it instead requires an empty model.
  for (const Case& c : cases) {
    // Without a validation set there is no best round and no final validation loss, the initial
    // loss is the script's first entry, and both the requested and budget round counts equal the
    // run's rounds.
    const IterationRunSummary s = run_scripted(data, c.run);
    EXPECT_EQ(s.stop_reason, c.reason) << c.name;
    EXPECT_EQ(s.rounds_completed, c.rounds_completed) << c.name;
    EXPECT_EQ(s.train_loss.size(), c.rounds_completed) << c.name;
    EXPECT_EQ(s.low_improvement_rounds, c.low_rounds) << c.name;
    EXPECT_EQ(s.final_train_loss, c.final_loss) << c.name;
    EXPECT_EQ(s.initial_train_loss, 10.0f) << c.name;
    EXPECT_EQ(s.rounds_requested, c.run.rounds) << c.name;
    EXPECT_EQ(s.rounds_budget, c.run.rounds) << c.name;
    EXPECT_FALSE(s.best_validation_round.has_value()) << c.name;
    EXPECT_FALSE(s.final_validation_loss.has_value()) << c.name;
    // The rejected round leaves no trees behind.
    EXPECT_TRUE(same_trees(s.model.stumps, plain_fit_stumps(data, c.rounds_completed == 0 ? 1 : c.rounds_completed)) ||
                (c.rounds_completed == 0 && s.model.stumps.empty()))
        << c.name;
  }
}

// A constant target of 2 gives a base score of 2 and a first tree that ends the fit with a reason
// of its own, neither completion nor a loss threshold. Nothing is recorded, and the final loss
// stays at the initial loss.
TEST(SingleOutputLoopStops, FirstRoundWithoutASplitStopsWithTheTreeReason) {
  LoopData data = regression_data(100, 3);
  data.dataset.targets.assign(100, 2.0f);  // constant target: no split gains anything
  Fit fit(loop_params());
  SquaredErrorObjective objective;
  const IterationRunSummary s = fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(5)));
  EXPECT_NE(s.stop_reason, IterationStopReason::CompletedRequestedRounds);
  EXPECT_NE(s.stop_reason, IterationStopReason::LossImprovementBelowThreshold);
  EXPECT_EQ(s.rounds_completed, 0u);
  EXPECT_TRUE(s.model.stumps.empty());
  EXPECT_TRUE(s.train_loss.empty());
  EXPECT_EQ(s.final_train_loss, s.initial_train_loss);
  EXPECT_EQ(s.model.base_score, 2.0f);
}

TEST(SingleOutputLoopStops, ValidationAndMetricPlateausCutBackToTheBestRound) {
  LoopData data = regression_data(200, 4);
  struct Case {
    const char* name;
    ScriptedRun run;
    IterationStopReason reason;
    std::size_t kept;                    // b
    std::size_t best_validation_round;
    float best_validation_loss;
    float final_validation_loss;
  };
  // Training losses fall by 1 per round, so the training rules never stop these runs, and
  // falling[k] is the training loss after k rounds.
  const std::vector<float> falling = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  // In the first case validation goes 5, 4, 4.5, 4.6: round 1 is best and rounds 2 and 3 are the
  // two misses, so the fit stops and is cut back to 1 round. With {5, 5, 6, 7} and early stopping
  // of 3, round 1's improvement of 0 is already a miss, so the best is the start and nothing is
  // kept. With threshold 0.5, the step from 4 to 3.5 improves by exactly 0.5 and is a miss; here,
  // unlike the training rule, equality is not an improvement.
  const std::vector<Case> cases = {
      {"loss plateau after two misses", {falling, std::vector<float>{5, 4, 4.5f, 4.6f}, {}, false, 8, 0, 0, 2},
       IterationStopReason::ValidationLossPlateau, 1, 1, 4.0f, 4.0f},
      {"no round beats the start: nothing of the fit is kept",
       {falling, std::vector<float>{5, 5, 6, 7}, {}, false, 8, 0, 0, 3},
       IterationStopReason::ValidationLossPlateau, 0, 0, 5.0f, 5.0f},
      {"an improvement equal to the threshold is a miss",
       {falling, std::vector<float>{5, 4, 3.5f, 3.5f}, {}, false, 8, 0, 0, 2, 0.5f},
       IterationStopReason::ValidationLossPlateau, 1, 1, 4.0f, 4.0f},
      {"without early stopping the best round is tracked but the fit runs on",
       {falling, std::vector<float>{5, 4, 4.5f, 4.6f, 4.7f}, {}, false, 4},
       IterationStopReason::CompletedRequestedRounds, 4, 1, 4.0f, 4.7f},
      {"lower-is-better metric: the metric decides, the loss is only recorded",
       {falling, std::vector<float>{5, 4, 3, 3, 3.5f}, std::vector<float>{3, 2, 2.5f, 2.6f}, false, 8, 0, 0, 2},
       IterationStopReason::CustomMetricPlateau, 2, 3, 3.0f, 3.0f},
      {"higher-is-better metric: a fall is a miss",
       {falling, std::vector<float>{5, 4, 3, 2, 1}, std::vector<float>{1, 2, 1.5f, 1.9f}, true, 8, 0, 0, 2},
       IterationStopReason::CustomMetricPlateau, 2, 4, 1.0f, 3.0f},
      {"a NaN first metric value stays the best",
       {falling, std::vector<float>{5, 4, 3, 2}, std::vector<float>{kNaN, 1, 2}, false, 8, 0, 0, 2},
       IterationStopReason::CustomMetricPlateau, 1, 3, 2.0f, 4.0f},
  };
  // In the metric cases the metric decides the cut-back: {3, 2, 2.5, 2.6} makes round 2 best and
  // rounds 3 and 4 misses, so 2 rounds are kept. The best validation round and loss still follow
  // the validation losses of every evaluated round, so they can lie beyond the kept rounds, as
  // round 3 at 3.0 does there. The final validation loss is that of the last kept round. A NaN
  // first metric value is never beaten, so only round 1 is kept.
  for (const Case& c : cases) {
    const IterationRunSummary s = run_scripted(data, c.run);
    EXPECT_EQ(s.stop_reason, c.reason) << c.name;
    EXPECT_EQ(s.rounds_completed, c.kept) << c.name;
    // Every per-round history is cut back to the kept rounds, not left at the number of rounds
    // that ran.
    for (const std::size_t size : {s.train_loss.size(), s.validation_loss.size(), s.sampled_row_counts.size(),
                                   s.active_feature_counts.size(), s.diagnostics_per_round.size()}) {
      EXPECT_EQ(size, c.kept) << c.name;
    }
    // Metric values are recorded only when a metric is passed.
    EXPECT_EQ(s.custom_metric_values.size(), c.run.metric ? c.kept : 0u) << c.name;
    EXPECT_EQ(s.best_validation_round, c.best_validation_round) << c.name;
    EXPECT_EQ(s.best_validation_loss, c.best_validation_loss) << c.name;
    EXPECT_EQ(s.initial_validation_loss, 5.0f) << c.name;
    EXPECT_EQ(s.final_validation_loss, c.final_validation_loss) << c.name;
    // Training loss after the kept rounds, where falling[0] is the initial 10.
    EXPECT_EQ(s.final_train_loss, c.kept == 0 ? 10.0f : falling[c.kept]) << c.name;
    EXPECT_EQ(s.custom_metric_name.has_value(), c.run.metric.has_value()) << c.name;
    EXPECT_LE(s.low_improvement_rounds, c.kept) << c.name;
    if (c.kept == 0) {
      EXPECT_TRUE(s.model.stumps.empty()) << c.name;
    } else {
      EXPECT_TRUE(same_trees(s.model.stumps, plain_fit_stumps(data, c.kept))) << c.name;
    }
  }
}

// A metric passed with validation_binned but no validation dataset is reported by name, yet it is
// never called and no validation losses appear.
TEST(SingleOutputLoopStops, MetricWithoutValidationIsNamedButNeverEvaluated) {
  LoopData data = regression_data(100, 3);
  Fit fit(loop_params());
  SquaredErrorObjective objective;
  ScriptedMetric metric({1.0f}, false);
  const IterationRunSummary s = fit.trainer.fit(SingleOutputFitRequest{.dataset = data.dataset,
                                                                       .binned = data.binned,
                                                                       .backend = fit.backend,
                                                                       .objective = objective,
                                                                       .controls = loop_controls(3),
                                                                       .validation_binned = &data.binned,
                                                                       .metric = &metric});
  EXPECT_EQ(s.custom_metric_name, "scripted");
  EXPECT_TRUE(s.custom_metric_values.empty());
  EXPECT_EQ(metric.calls(), 0u);
  EXPECT_EQ(s.stop_reason, IterationStopReason::CompletedRequestedRounds);
  EXPECT_FALSE(s.initial_validation_loss.has_value());
  EXPECT_FALSE(s.best_validation_loss.has_value());
}

// Rounds discarded in the warm-up count in the round numbers but leave no
// history entry: the cut-back maps the best round number to the accepted
// rounds recorded up to it.
TEST(SingleOutputLoopStops, CutBackAfterWarmUpDiscardsKeepsTheRoundsUpToTheBestNumber) {
  LoopData data = regression_data(200, 4);
  TrainParams params = loop_params();
  MorphConfig morph;
  morph.lr_schedule = LrSchedule::WarmupCosine{0.25f};
  morph.morph_rate = 0.1f;
  morph.evolution_pressure = 0.2f;
  morph.morph_warmup_iters = 5;
  morph.info_score_weight = 0.3f;
  morph.depth_penalty_base = 0.9f;
  params.morph_config = morph;
  Fit fit(params);
  RecordingObjective objective;
  objective.training_rows = 200;
  // Warm-up is the first 2 of 8 rounds: round 0 makes the loss worse and is
  // discarded; then round numbers 2, 3, 4, 5 are accepted.
  objective.scripted_training = {10, 11, 9, 8, 7, 6, 5};
  // After the initial 5, the accepted rounds give 4, 3, 3.5 and 3.6: the second accepted round is
  // best and the next two are misses, so early stopping of 2 ends the fit there.
  objective.scripted_validation = {5, 4, 3, 3.5f, 3.6f};
  IterationControls controls = loop_controls(8);
  controls.early_stopping_rounds = 2;
  const IterationRunSummary s = fit.trainer.fit(fit_request(data, fit.backend, objective, controls, &data));
  EXPECT_EQ(s.stop_reason, IterationStopReason::ValidationLossPlateau);
  // Best round number 3 counts the discarded round, so rounds_completed is 3 while the histories
  // below hold only the 2 accepted rounds up to it.
  EXPECT_EQ(s.best_validation_round, 3u);
  EXPECT_EQ(s.rounds_completed, 3u);
  EXPECT_EQ(s.train_loss, (std::vector<float>{9, 8}));
  EXPECT_EQ(s.validation_loss, (std::vector<float>{4, 3}));
  EXPECT_EQ(s.final_train_loss, 8.0f);
  EXPECT_EQ(s.final_validation_loss, 3.0f);
  ASSERT_TRUE(s.model.morph_metadata.has_value());
  // The morph metadata takes the cut-back round count and the 8 requested rounds, not the number
  // that ran.
  EXPECT_EQ(s.model.morph_metadata->rounds_completed, 3u);
  EXPECT_EQ(s.model.morph_metadata->total_rounds, 8u);
  // Only the two kept rounds' trees (tree indices 1 and 2) remain.
  std::set<std::uint32_t> trees;
  // A set ignores how many stumps each tree has, so only which trees survive is compared.
  for (const TrainedStump& stump : s.model.stumps) trees.insert(tree_index_of(stump.node_id));
  EXPECT_EQ(trees, (std::set<std::uint32_t>{1, 2}));
}

// The interrupt check runs before every round; when it reports, the fit
// unwinds with Interrupted and returns nothing.
std::size_t interrupt_checks = 0;
// Call number that reports; 0 never matches because the counter is incremented before the
// comparison.
std::size_t interrupt_at = 0;

// Counts each check and reports only on the call whose count equals interrupt_at, so a test can
// choose exactly which check stops the fit.
bool interrupt_on_call() noexcept { return ++interrupt_checks == interrupt_at; }

TEST(SingleOutputLoopStops, AnInterruptStopsTheFitBetweenRounds) {
  LoopData data = regression_data(100, 3);
  Fit fit(loop_params());
  RecordingObjective objective;
  interrupt_checks = 0;
  interrupt_at = 3;
  // The check stays installed for the rest of the test, including the second fit below.
  const ScopedInterruptCheck check(&interrupt_on_call);
  // With interrupt_at 3 the third check reports: the checks before rounds 0 and 1 pass, so the fit
  // stops before round 2.
  EXPECT_THROW(fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(10))), Interrupted);
  EXPECT_EQ(interrupt_checks, 3u);
  EXPECT_EQ(objective.gradient_calls, 3u);  // the fit contract, then rounds 0 and 1
  // A check that never reports leaves the fit as it is.
  interrupt_at = 0;
  RecordingObjective plain;
  const IterationRunSummary run = fit.trainer.fit(fit_request(data, fit.backend, plain, loop_controls(4)));
  EXPECT_EQ(run.rounds_completed, 4u);
}

// A tree of more than a few milliseconds of work looks for an interrupt
// within its nodes and their jobs, on the calling thread and in the pool's
// tasks: one round whose second check reports stops inside the tree. A
// check that never reports leaves the model as it is without one.
TEST(SingleOutputLoopStops, AnInterruptStopsTheFitWithinALongTree) {
  // 100000 rows of 8 features, with depth up to 12, one-row leaves and up to 2000 leaves, make a
  // single tree long enough to check inside it.
  const LoopData data = regression_data(100000, 8);
  for (const TreeGrowth growth : {TreeGrowth::Level, TreeGrowth::Leaf}) {
    TrainParams params = loop_params();
    params.max_depth = 12;
    params.min_data_in_leaf = 1;
    params.tree_growth = growth;
    params.max_leaves = 2000;
    for (const std::size_t threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(growth)) + " threads " + std::to_string(threads));
      // The pool size holds for this iteration only, so the plain, checked and interrupted fits
      // all run with the same thread count.
      const ScopedPoolSizeOverride pool(threads);
      Fit fit(params);
      SquaredErrorObjective objective;
      // A single round with no check installed gives the reference tree.
      const IterationRunSummary plain = fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(1)));
      interrupt_checks = 0;
      interrupt_at = 0;
      const ScopedInterruptCheck check(&interrupt_on_call);
      // With interrupt_at 0 the check never reports, so this fit must produce the same nodes and
      // gains as the one without a check.
      const IterationRunSummary looked = fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(1)));
      EXPECT_GE(interrupt_checks, 2u);  // the round's, then the tree's
      ASSERT_EQ(looked.model.stumps.size(), plain.model.stumps.size());
      for (std::size_t i = 0; i < plain.model.stumps.size(); ++i) {
        EXPECT_EQ(looked.model.stumps[i].node_id, plain.model.stumps[i].node_id);
        EXPECT_EQ(looked.model.stumps[i].gain, plain.model.stumps[i].gain);
      }
      interrupt_checks = 0;
      // The first check is the round's, so the second one reports from inside the tree.
      interrupt_at = 2;
      EXPECT_THROW(fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(1))), Interrupted);
      EXPECT_EQ(interrupt_checks, 2u);  // a stopped fit looks no more
    }
  }
}

// A full check may run code that trains again on the same thread (an
// interpreter's signal handler): the fit runs it between its rounds and
// between the jobs of its trees, never inside a job, whose tasks and the
// thread's scratch buffers a nested fit would take over. Both fits then
// give the models they give alone.
TEST(SingleOutputLoopStops, AFitFromTheInterruptCheckLeavesBothFitsAsTheyAreAlone) {
  const LoopData data = regression_data(100000, 8);
  const ScopedPoolSizeOverride pool(4);
  for (const TreeGrowth growth : {TreeGrowth::Level, TreeGrowth::Leaf}) {
    SCOPED_TRACE(static_cast<int>(growth));
    TrainParams params = loop_params();
    params.max_depth = 12;
    params.min_data_in_leaf = 1;
    params.tree_growth = growth;
    params.max_leaves = 2000;
    Fit fit(params);
    SquaredErrorObjective objective;
    // Serialized artifact bytes compare the whole model, not just the stumps.
    const ByteVector alone = fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(2))).model
                                 .to_artifact_bytes();
    // NestedFitCheck stays installed while it lives; its static counters are read after the outer
    // fit.
    const NestedFitCheck check;
    const ByteVector beside_nested = fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(2)))
                                         .model.to_artifact_bytes();
    // The outer fit must give byte for byte the model it gives with no check installed.
    EXPECT_EQ(beside_nested, alone);
    EXPECT_GT(NestedFitCheck::fits, 2u);  // more than the rounds' checks: the trees' too
    EXPECT_EQ(NestedFitCheck::mismatches, 0u);
    EXPECT_EQ(NestedFitCheck::failures, 0u);
    EXPECT_EQ(NestedFitCheck::runs_in_flight, 0u);
  }
}

// A Python objective is checked in every round, not only by the fit contract.
TEST(SingleOutputLoopStops, CustomObjectiveWithNonFiniteGradientsInALaterRoundFails) {
  LoopData data = regression_data(100, 3);
  Fit fit(loop_params());
  RecordingObjective objective;
  // The third gradient call belongs to a round, so the failure can only come from the per-round
  // check.
  objective.nan_gradient_call = 3;  // the fit contract's call is the first
  const auto error =
      capture_engine_error([&] { fit.trainer.fit(fit_request(data, fit.backend, objective, loop_controls(5))); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(std::string(error->what()), "contract violation: objective produced invalid gradient/hessian values");
}

}  // namespace
}  // namespace quorlane
