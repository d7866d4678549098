/*
 * Exercises the multiclass softmax training loop end to end. MultiFit bundles a trainer, a CPU
 * backend and a K-class objective, and turns each call into a MultiClassFitRequest, optionally
 * with validation data and warm-start state. model_scores rebuilds per-class scores from a
 * returned model so reported losses can be checked against its trees, and warm_from turns a model
 * back into warm-start state. The tests check refusals by exact message, interrupts between rounds
 * and inside the class trees, early-stopping cut-back, warm starts, and bit-identical results
 * across pool sizes. The global interrupt_checks counter is shared with interrupt_on_second_check
 * and must be zeroed before each check is installed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "capture_error.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "engine/objectives/multiclass.h"
#include "engine/trainer/trainer.h"
#include "engine/tree_apply.h"
#include "loop_fixtures.h"
#include "nested_fit_check.h"
#include "model/error.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

using testing::capture_engine_error;
using testing::LoopData;
using testing::loop_controls;
using testing::loop_params;
using testing::multiclass_data;
using testing::NestedFitCheck;

// Holds the trainer, backend and objective together, so every request built by fit takes the same
// backend and objective; one instance serves several fits within a test.
struct MultiFit {
  Trainer trainer;
  CpuBackend backend;
  MultiClassSoftmaxObjective objective;
  MultiFit(TrainParams params, std::size_t classes)
      : trainer(Trainer::create(std::move(params))), objective(MultiClassSoftmaxObjective::create(classes)) {}

  // Builds a fresh request on each call. Validation and warm start are optional, and the warm
  // state is moved into the request, so each call needs its own state.
  MultiClassIterationRunSummary fit(const LoopData& data, const IterationControls& controls,
                                    const LoopData* validation = nullptr,
                                    std::optional<MultiClassWarmStartState> warm = std::nullopt) const {
    MultiClassFitRequest request{.dataset = data.dataset,
                                 .binned = data.binned,
                                 .backend = backend,
                                 .objective = objective,
                                 .controls = controls,
                                 .warm_start = std::move(warm)};
    // The validation dataset and its binned matrix are set together; WarmStartAndControlErrors
    // shows that a request carrying only the dataset is refused.
    if (validation != nullptr) {
      request.validation = &validation->dataset;
      request.validation_binned = &validation->binned;
    }
    return trainer.fit(std::move(request));
  }
};

// Per class: baseline plus every tree of the class walked over the rows.
std::vector<std::vector<float>> model_scores(const MultiClassTrainedModel& model, const LoopData& data) {
  // Builds one vector per class, with each row starting at that class's baseline before the
  // class's trees are applied; this is the per-class layout that objective.loss takes below.
  std::vector<std::vector<float>> scores;
  for (std::size_t c = 0; c < model.num_classes; ++c) {
    scores.emplace_back(data.binned.row_count, model.class_baselines[c]);
    apply_tree_to_binned_predictions(scores.back(), data.binned, model.class_stumps[c],
                                     RawFeatureView{data.dataset.matrix.values, data.dataset.matrix.feature_count});
  }
  return scores;
}

// Copies the model's baselines and per-class trees. The round count is a separate argument, so a
// test can pass 0 and still hand over the stored trees.
MultiClassWarmStartState warm_from(const MultiClassTrainedModel& model, std::size_t rounds) {
  MultiClassWarmStartState warm;
  warm.baselines = model.class_baselines;
  warm.class_stumps = model.class_stumps;
  warm.initial_rounds_completed = rounds;
  return warm;
}

// Every case edits row 7 only, and a null shown text means the fit must succeed. -0.0f compares
// equal to 0 and is accepted as class 0, and 2.0f is the last valid class for K = 3. 3.0f equals K
// and 1.5f is not an integer, so both are refused with the value printed as shown.
TEST(MultiClassLoopSetUp, TargetsMustBeClassIndices) {
  LoopData data = multiclass_data(60, 3, 3);
  MultiFit fit(loop_params(), 3);
  struct Case {
    float target;
    const char* shown;  // nullptr: passes
  };
  for (const Case c : {Case{3.0f, "3"}, Case{1.5f, "1.5"}, Case{-1.0f, "-1"}, Case{-0.0f, nullptr},
                       Case{2.0f, nullptr}}) {
    // A fresh copy per case keeps one case's bad target out of the next case.
    LoopData bad = data;
    bad.dataset.targets[7] = c.target;
    const auto error = capture_engine_error([&] { fit.fit(bad, loop_controls(1)); });
    if (c.shown == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.target;
      continue;
    }
    ASSERT_TRUE(error.has_value()) << c.target;
    EXPECT_EQ(std::string(error->what()), std::string("contract violation: target at index 7 is ") + c.shown +
                                              ", expected integer in [0, 3)");
  }
  // A non-finite target is refused as by every objective, before the class
  // indices are looked at.
  for (const auto& [target, shown] : {std::pair{std::numeric_limits<float>::quiet_NaN(), "NaN"},
                                      std::pair{std::numeric_limits<float>::infinity(), "inf"}}) {
    LoopData bad = data;
    // Row 3 holds 7, an out-of-range class, yet the expected error names row 7's non-finite value.
    // So finiteness is checked across the rows before the class index of row 3 is looked at.
    bad.dataset.targets[3] = 7.0f;
    bad.dataset.targets[7] = target;
    const auto error = capture_engine_error([&] { fit.fit(bad, loop_controls(1)); });
    ASSERT_TRUE(error.has_value()) << shown;
    EXPECT_EQ(std::string(error->what()),
              std::string("contract violation: targets must be finite; row 7 has ") + shown);
  }
  // Validation targets are checked by the same rule, so the loss never
  // reads a class past K.
  LoopData valid = data;
  valid.dataset.targets[4] = 5.0f;
  const auto error = capture_engine_error([&] { fit.fit(data, loop_controls(1), &valid); });
  ASSERT_TRUE(error.has_value());
  // message() is compared here, so the expected text carries no "contract violation: " prefix; 5
  // lies past K = 3.
  EXPECT_EQ(error->message(), "validation target at index 4 is 5, expected integer in [0, 3)");
}

// Shared with interrupt_on_second_check. Each interrupt test zeroes it before installing the
// check, so counts from earlier tests do not carry over.
std::size_t interrupt_checks = 0;

// Reports an interrupt on the second call only. The first call returns false, and once the count
// passes 2, later calls return false again.
bool interrupt_on_second_check() noexcept { return ++interrupt_checks == 2; }

TEST(MultiClassLoop, AnInterruptStopsTheFitBetweenRounds) {
  LoopData data = multiclass_data(60, 3, 3);
  MultiFit fit(loop_params(), 3);
  interrupt_checks = 0;
  const ScopedInterruptCheck check(&interrupt_on_second_check);
  // Five rounds are requested, so the interrupt must stop the fit early rather than coincide with
  // its natural end.
  EXPECT_THROW(fit.fit(data, loop_controls(5)), Interrupted);
  EXPECT_EQ(interrupt_checks, 2u);  // before round 0, then before round 1
}

// Three classes of trees deep enough to look for an interrupt within them.
MultiFit deep_class_trees() {
  TrainParams params = loop_params();
  // Depth 12 with one-row leaves gives each class tree many splits on large data, so a check can
  // fall inside tree growth rather than only between rounds.
  params.max_depth = 12;
  params.min_data_in_leaf = 1;
  return MultiFit(params, 3);
}

// The class trees of a round grow side by side on the pool's threads; each
// looks for an interrupt within its work, and the calling thread looks while
// it waits for the workers' trees: one round whose second check reports
// stops inside the trees.
TEST(MultiClassLoop, AnInterruptStopsTheTreesOnEveryThread) {
  // Only one round is requested. The first check comes before round 0, as in the test above, so
  // the second, reporting check must come from inside that round's class trees, both on one thread
  // and on four.
  LoopData data = multiclass_data(100000, 8, 3);
  const MultiFit fit = deep_class_trees();
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const ScopedPoolSizeOverride pool(threads);
    interrupt_checks = 0;
    const ScopedInterruptCheck check(&interrupt_on_second_check);
    EXPECT_THROW(fit.fit(data, loop_controls(1)), Interrupted);
    // Exactly two checks on both pool sizes: once the interrupt is reported, no thread makes a
    // further check before Interrupted reaches the caller.
    EXPECT_EQ(interrupt_checks, 2u);
  }
}

// The class trees grow inside one job on the pool's threads, the calling
// thread's included: a full check that trains again (as an interpreter's
// signal handler may) runs between rounds only, and leaves both fits as
// they are alone.
TEST(MultiClassLoop, AFitFromTheInterruptCheckLeavesBothFitsAsTheyAreAlone) {
  LoopData data = multiclass_data(100000, 8, 3);
  const MultiFit fit = deep_class_trees();
  const ScopedPoolSizeOverride pool(4);
  // The reference bytes come from a fit run with the same four-thread pool, before the
  // NestedFitCheck is in place.
  const ByteVector alone = fit.fit(data, loop_controls(2)).model.to_artifact_bytes();
  const NestedFitCheck check;
  EXPECT_EQ(fit.fit(data, loop_controls(2)).model.to_artifact_bytes(), alone);
  // The counters are static members, read after the outer fit returns. At least two fits must have
  // been counted, with none differing, failing or still in flight.
  EXPECT_GE(NestedFitCheck::fits, 2u);
  EXPECT_EQ(NestedFitCheck::mismatches, 0u);
  EXPECT_EQ(NestedFitCheck::failures, 0u);
  EXPECT_EQ(NestedFitCheck::runs_in_flight, 0u);
}

TEST(MultiClassLoopSetUp, WarmStartAndControlErrors) {
  LoopData data = multiclass_data(60, 3, 3);
  TrainParams dart_params = loop_params();
  // The DART settings are needed only for the weight-length case; every other case uses the plain
  // fit.
  BoostingMode::Dart dart;
  dart.drop_rate = 0.5f;
  dart.max_drop = 1;
  dart_params.boosting_mode = dart;
  MultiFit fit(loop_params(), 3);
  MultiFit dart_fit(dart_params, 3);

  MultiClassWarmStartState too_many_baselines;
  too_many_baselines.baselines = {0, 0, 0, 0};
  too_many_baselines.class_stumps.resize(1);  // also wrong, but checked after the baselines
  MultiClassWarmStartState two_lists;
  two_lists.baselines = {0, 0, 0};
  two_lists.class_stumps.resize(2);
  MultiClassWarmStartState short_weights;
  short_weights.baselines = {0, 0, 0};
  short_weights.class_stumps.resize(3);
  short_weights.initial_rounds_completed = 2;
  // Five weights against 2 rounds × 3 classes = 6 expected, so the length check trips.
  short_weights.initial_dart_tree_weights = std::vector<float>(5, 1.0f);
  IterationControls early = loop_controls(2);
  // Early stopping is requested while no validation data is passed.
  early.early_stopping_rounds = 1;
  const testing::ScriptedMetric metric({1.0f}, false);
  // Builds requests directly, bypassing MultiFit::fit, so that fields the helper never sets (a
  // metric, or a validation dataset without its binned matrix) can be tried.
  auto request = [&](const IterationControls& controls) {
    return MultiClassFitRequest{.dataset = data.dataset,
                                .binned = data.binned,
                                .backend = fit.backend,
                                .objective = fit.objective,
                                .controls = controls};
  };

  struct Case {
    std::function<void()> run;
    std::string expected;
  };
  // Each case must throw, and the full what() text, including the kind prefix, must match.
  const std::vector<Case> cases = {
      {[&] { fit.fit(data, early); }, "invalid config: validation early stopping requires a validation dataset"},
      {[&] { fit.fit(data, loop_controls(1), nullptr, too_many_baselines); },
       "contract violation: warm-start baseline count 4 != num_classes 3"},
      {[&] { fit.fit(data, loop_controls(1), nullptr, two_lists); },
       "contract violation: warm-start class_stumps count 2 != num_classes 3"},
      {[&] { dart_fit.fit(data, loop_controls(1), nullptr, short_weights); },
       "contract violation: warm-start initial_dart_tree_weights length 5 != initial_rounds_completed * K = 2 * 3 "
       "= 6"},
      {[&] {
         MultiClassFitRequest with_metric = request(loop_controls(1));
         with_metric.metric = &metric;
         // Any metric is refused, whatever values it scripts.
         fit.trainer.fit(std::move(with_metric));
       },
       "contract violation: the multiclass fit takes no per-round metric"},
      {[&] {
         MultiClassFitRequest unbinned = request(loop_controls(1));
         // validation_binned stays null while validation is set.
         unbinned.validation = &data.dataset;
         fit.trainer.fit(std::move(unbinned));
       },
       "contract violation: validation dataset was provided without its binned matrix"},
  };
  for (const Case& c : cases) {
    const auto error = capture_engine_error(c.run);
    ASSERT_TRUE(error.has_value()) << c.expected;
    EXPECT_EQ(std::string(error->what()), c.expected);
  }
}

// Training scores stay those of the returned model: with every row, with a
// row subsample (the rows outside the sample take each class's tree) and
// with DART (up to the rounding of the rescaling).
TEST(MultiClassLoop, TrainingScoresMatchTheReturnedModel) {
  // 400 rows, 4 features and 3 classes; each case trains six rounds on the same data.
  LoopData data = multiclass_data(400, 4, 3);
  struct Case {
    const char* name;
    float row_subsample;
    bool dart;
  };
  for (const Case c : {Case{"all rows", 1.0f, false}, Case{"row_subsample 0.5", 0.5f, false},
                       Case{"dart", 1.0f, true}}) {
    TrainParams params = loop_params();
    // Row subsampling is set on the parameters and the controls alike, so the two agree.
    params.row_subsample = c.row_subsample;
    if (c.dart) {
      BoostingMode::Dart dart;
      dart.drop_rate = 0.5f;
      dart.max_drop = 2;
      params.boosting_mode = dart;
    }
    MultiFit fit(params, 3);
    IterationControls controls = loop_controls(6);
    controls.row_subsample = c.row_subsample;
    const MultiClassIterationRunSummary s = fit.fit(data, controls);
    ASSERT_FALSE(s.train_loss.empty()) << c.name;
    // The loss of the scores rebuilt from the returned trees, compared below with the loss the
    // loop reported for its last round.
    const float walked = fit.objective.loss(model_scores(s.model, data), data.dataset.targets, std::nullopt);
    if (c.dart) {
      EXPECT_NEAR(s.final_train_loss, walked, 1e-5f) << c.name;
      // rescaled turns true when any stored tree weight differs from 1. The test expects this
      // exactly when more than one round was recorded.
      bool rescaled = false;
      for (const auto& stumps : s.model.class_stumps) {
        for (const TrainedStump& stump : stumps) rescaled |= stump.weight != 1.0f;
      }
      EXPECT_EQ(rescaled, s.train_loss.size() > 1) << c.name;
    } else {
      // Without DART, the reported loss must equal the walked one exactly, not just closely.
      EXPECT_EQ(s.final_train_loss, walked) << c.name;
      EXPECT_EQ(s.stop_reason, IterationStopReason::CompletedRequestedRounds) << c.name;
    }
    EXPECT_LT(s.final_train_loss, s.initial_train_loss) << c.name;
    // One diagnostics record is expected per recorded round.
    EXPECT_EQ(s.diagnostics_per_round.size(), s.train_loss.size()) << c.name;
    EXPECT_EQ(s.model.num_classes, 3u);
    EXPECT_EQ(s.model.feature_count, 4u);
    EXPECT_EQ(s.model.objective, "multiclass_softmax");
  }
}

TEST(MultiClassLoop, RoundWithoutAnySplitStops) {
  LoopData data = multiclass_data(100, 3, 2);
  // Every target is class 0 across 2 classes, so no class tree of the first round finds a split,
  // and the loop stops before keeping any round.
  data.dataset.targets.assign(100, 0.0f);
  MultiFit fit(loop_params(), 2);
  const MultiClassIterationRunSummary s = fit.fit(data, loop_controls(4));
  EXPECT_EQ(s.stop_reason, IterationStopReason::NoSplitCandidate);
  EXPECT_EQ(s.rounds_completed, 0u);
  EXPECT_TRUE(s.train_loss.empty());
  // With no round kept, the final loss is the initial one.
  EXPECT_EQ(s.final_train_loss, s.initial_train_loss);
  for (const auto& stumps : s.model.class_stumps) EXPECT_TRUE(stumps.empty());
}

// A plateau cut back to round b gives the model of a b-round fit, and the
// summary reports the kept round's losses.
TEST(MultiClassLoop, PlateauCutsBackToTheBestRound) {
  LoopData data = multiclass_data(400, 4, 3);
  LoopData valid = multiclass_data(200, 4, 3, 11);
  MultiFit fit(loop_params(), 3);
  // An unstopped six-round run supplies the validation losses v[0]..v[5] used to pick a threshold.
  const MultiClassIterationRunSummary free_run = fit.fit(data, loop_controls(6), &valid);
  ASSERT_EQ(free_run.validation_loss.size(), 6u);
  const std::vector<float>& v = free_run.validation_loss;
  const float l0 = *free_run.initial_validation_loss;
  // The threshold is just under the smaller of the first two round gains, so rounds 1 and 2 both
  // count as improvements. For example, l0 = 1.00, v[0] = 0.90 and v[1] = 0.85 give min(0.10,
  // 0.05) × 0.999 = 0.04995. The asserts then require rounds 3 and 4 to improve on v[1] by at most
  // that, so with patience 2 neither counts and the fit falls back to round 2.
  const float threshold = std::min(l0 - v[0], v[0] - v[1]) * 0.999f;
  ASSERT_LE(v[1] - v[2], threshold);
  ASSERT_LE(v[1] - v[3], threshold);

  IterationControls controls = loop_controls(6);
  controls.early_stopping_rounds = 2;
  controls.min_validation_improvement = threshold;
  const MultiClassIterationRunSummary cut = fit.fit(data, controls, &valid);
  EXPECT_EQ(cut.stop_reason, IterationStopReason::ValidationLossPlateau);
  // Rounds are counted from 1 here: best round 2 is v[1], while 0 (below) means the starting
  // point.
  EXPECT_EQ(cut.best_validation_round, 2u);
  EXPECT_EQ(cut.rounds_completed, 2u);
  EXPECT_EQ(cut.train_loss.size(), 2u);
  EXPECT_EQ(cut.final_train_loss, cut.train_loss[1]);
  EXPECT_EQ(cut.final_validation_loss, v[1]);
  EXPECT_EQ(cut.best_validation_loss, v[1]);
  // The cut-back model must be byte-identical to a plain two-round fit.
  EXPECT_EQ(cut.model.to_artifact_bytes(), fit.fit(data, loop_controls(2)).model.to_artifact_bytes());

  // Validation targets unrelated to the training ones: no round beats the
  // start, and nothing of the fit is kept.
  LoopData noise = valid;
  for (std::size_t r = 0; r < noise.dataset.targets.size(); ++r) {
    // Each validation row gets the class of the same-index training row shifted by one, modulo 3;
    // the test expects no round to lower the validation loss from its start.
    noise.dataset.targets[r] = static_cast<float>((static_cast<std::size_t>(data.dataset.targets[r]) + 1) % 3);
  }
  IterationControls strict = loop_controls(6);
  // No improvement margin is set, so any decrease would count; even so, no round beats the start.
  strict.early_stopping_rounds = 2;
  const MultiClassIterationRunSummary none = fit.fit(data, strict, &noise);
  ASSERT_EQ(none.best_validation_round, 0u);
  EXPECT_EQ(none.stop_reason, IterationStopReason::ValidationLossPlateau);
  EXPECT_EQ(none.rounds_completed, 0u);
  EXPECT_TRUE(none.train_loss.empty());
  // Nothing is kept, so every reported loss falls back to its initial value.
  EXPECT_EQ(none.final_train_loss, none.initial_train_loss);
  EXPECT_EQ(none.final_validation_loss, none.initial_validation_loss);
  EXPECT_EQ(none.best_validation_loss, none.initial_validation_loss);
  for (const auto& stumps : none.model.class_stumps) EXPECT_TRUE(stumps.empty());
}

TEST(MultiClassLoop, WarmStartContinuesAndAlwaysReplaysStoredTrees) {
  LoopData data = multiclass_data(300, 4, 3);
  LoopData valid = multiclass_data(100, 4, 3, 5);
  MultiFit fit(loop_params(), 3);
  // Two rounds, followed by two more warm-started from them, must give the same bytes as four
  // rounds run in one go.
  const MultiClassIterationRunSummary first = fit.fit(data, loop_controls(2));
  const MultiClassIterationRunSummary full = fit.fit(data, loop_controls(4));
  const MultiClassIterationRunSummary continued =
      fit.fit(data, loop_controls(2), nullptr, warm_from(first.model, first.model.rounds_completed()));
  EXPECT_EQ(continued.model.to_artifact_bytes(), full.model.to_artifact_bytes());
  // The warm fit starts from the stored model's scores, so its starting loss equals the first
  // fit's final loss.
  EXPECT_EQ(continued.initial_train_loss, first.final_train_loss);

  // Stored trees are replayed even when the warm start names no rounds, so
  // the starting loss is that of the stored model.
  const MultiClassIterationRunSummary zero_rounds =
      fit.fit(data, loop_controls(1), &valid, warm_from(first.model, 0));
  EXPECT_EQ(zero_rounds.initial_train_loss, first.final_train_loss);
  // So is the starting validation loss, the first best one to beat.
  EXPECT_EQ(zero_rounds.initial_validation_loss,
            fit.objective.loss(model_scores(first.model, valid), valid.dataset.targets, std::nullopt));
}

// Where the two fit kinds part: every tree of the round is refused for its
// gain, the one-tree fit stops with the builder's reason and the K-tree fit
// with NoSplitCandidate.
TEST(MultiClassLoop, EmptyRoundStopsWithNoSplitCandidateWhateverTheBuildersSay) {
  LoopData data = multiclass_data(100, 3, 2);
  IterationControls controls = loop_controls(4);
  // A gain threshold of 1e30 refuses every split on every tree.
  controls.min_split_gain = 1e30f;
  MultiFit multiclass(loop_params(), 2);
  const MultiClassIterationRunSummary classes = multiclass.fit(data, controls);
  EXPECT_EQ(classes.stop_reason, IterationStopReason::NoSplitCandidate);
  EXPECT_EQ(classes.rounds_completed, 0u);

  SquaredErrorObjective squared;
  // The same data and controls, run through the one-tree fit with a single-output squared-error
  // objective.
  const IterationRunSummary single = multiclass.trainer.fit(fit_request(data, multiclass.backend, squared, controls));
  EXPECT_EQ(single.stop_reason, IterationStopReason::GainBelowThreshold);
  EXPECT_EQ(single.rounds_completed, 0u);
}

// Bit patterns make the comparisons exact: identical NaNs compare equal and +0 and -0 compare
// unequal, unlike comparing the floats directly.
std::vector<std::uint32_t> float_bits(std::span<const float> values) {
  std::vector<std::uint32_t> bits;
  for (const float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

// The class trees of a round may grow side by side on the pool; the model,
// the losses and the per-round records must be those of a one-thread fit,
// for more classes than threads and fewer, and for every kind of round.
TEST(MultiClassLoop, ResultsDoNotDependOnTheThreadCount) {
  struct Case {
    const char* name;
    std::size_t classes;
    std::function<void(TrainParams&, IterationControls&)> configure;
  };
  // Each case edits the default parameters and controls for one kind of round. Class counts of 3
  // to 5 lie above the two-thread pool and below the eight-thread one.
  const Case cases[] = {
      {"level-wise, 5 classes", 5, [](TrainParams&, IterationControls&) {}},
      {"leaf-wise, 3 classes", 3,
       [](TrainParams& p, IterationControls& c) {
         // Leaf-wise growth with a leaf cap, set on the parameters and the controls alike.
         p.tree_growth = TreeGrowth::Leaf;
         p.max_depth = 6;
         p.max_leaves = 7;
         c.max_leaves = 7;
       }},
      {"row and column sampling", 4,
       [](TrainParams& p, IterationControls& c) {
         p.row_subsample = 0.6f;
         c.row_subsample = 0.6f;
         p.col_subsample = 0.5f;
         c.col_subsample = 0.5f;
       }},
      {"dart", 3,
       [](TrainParams& p, IterationControls&) {
         BoostingMode::Dart dart;
         dart.drop_rate = 0.5f;
         dart.max_drop = 2;
         p.boosting_mode = dart;
       }},
      {"adaptive learning rate", 3,
       [](TrainParams& p, IterationControls&) {
         // Adaptive learning-rate settings; the test checks only that their results are the same
         // across pool sizes.
         MorphConfig morph;
         morph.lr_schedule = LrSchedule::WarmupCosine{0.3f};
         morph.morph_rate = 0.1f;
         morph.evolution_pressure = 0.2f;
         morph.morph_warmup_iters = 2;
         morph.info_score_weight = 0.3f;
         morph.depth_penalty_base = 0.9f;
         p.morph_config = morph;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopData data = multiclass_data(3000, 6, c.classes);
    // Validation data drawn from a different seed, 13.
    LoopData valid = multiclass_data(500, 6, c.classes, 13);
    TrainParams params = loop_params();
    IterationControls controls = loop_controls(5);
    c.configure(params, controls);
    MultiFit fit(params, c.classes);
    std::optional<MultiClassIterationRunSummary> reference;
    // The one-thread run becomes the reference, and the two- and eight-thread runs are compared
    // against it.
    for (const std::size_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE("threads = " + std::to_string(threads));
      ScopedPoolSizeOverride pool(threads);
      MultiClassIterationRunSummary s = fit.fit(data, controls, &valid);
      ASSERT_FALSE(s.train_loss.empty());
      if (!reference) {
        reference = std::move(s);
        continue;
      }
      EXPECT_EQ(s.model.to_artifact_bytes(), reference->model.to_artifact_bytes());
      EXPECT_EQ(float_bits(s.train_loss), float_bits(reference->train_loss));
      EXPECT_EQ(float_bits(s.validation_loss), float_bits(reference->validation_loss));
      EXPECT_EQ(s.rounds_completed, reference->rounds_completed);
      EXPECT_EQ(s.stop_reason, reference->stop_reason);
      // Row sampling must draw the same counts whatever the pool size.
      EXPECT_EQ(s.sampled_row_counts, reference->sampled_row_counts);
      ASSERT_EQ(s.diagnostics_per_round.size(), reference->diagnostics_per_round.size());
      for (std::size_t r = 0; r < s.diagnostics_per_round.size(); ++r) {
        const IterationDiagnostics& a = s.diagnostics_per_round[r];
        const IterationDiagnostics& b = reference->diagnostics_per_round[r];
        // The norms are compared by bit pattern, like the losses above.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a.gradient_l2_norm), std::bit_cast<std::uint32_t>(b.gradient_l2_norm));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a.hessian_l2_norm), std::bit_cast<std::uint32_t>(b.hessian_l2_norm));
        EXPECT_EQ(a.n_active_rows, b.n_active_rows);
      }
    }
  }
}

}  // namespace
}  // namespace quorlane
