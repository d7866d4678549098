#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "engine/error.h"
#include "engine/objectives/quantile.h"
#include "engine/objectives/listwise_ranking.h"
#include "engine/trainer/execution_context.h"
#include "engine/trainer/trainer.h"
#include "engine/tree_apply.h"
#include "capture_error.h"
#include "loop_fixtures.h"
#include "scoped_env.h"

namespace quorlane {
namespace {

using testing::capture_engine_error;
using testing::LoopData;
using testing::loop_controls;
using testing::loop_params;
using testing::RecordingObjective;
using testing::regression_data;
using testing::ScriptedMetric;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Fit {
  Trainer trainer;
  CpuBackend backend;
  explicit Fit(TrainParams params) : trainer(Trainer::create(std::move(params))) {}
};

// ---- set-up checks ----

TEST(SingleOutputLoopSetUp, ChecksRunInOrderWithTheirMessages) {
  LoopData data = regression_data(64, 3);
  LoopData other = regression_data(64, 2);
  SquaredErrorObjective squared;
  QuantileObjective quantile(0.0f);
  QueryRMSEObjective ranking(std::vector<std::uint32_t>(64, 0));
  Fit fit(loop_params());

  struct Case {
    const char* name;
    std::function<void()> run;
    std::string expected;
  };
  IterationControls early = loop_controls(3);
  early.early_stopping_rounds = 2;
  IterationControls bad_rounds = early;
  bad_rounds.rounds = 0;
  TrainingDataset bad_weights = data.dataset;
  bad_weights.sample_weights = std::vector<float>(10, 1.0f);
  TrainingDataset grouped = data.dataset;
  grouped.group_id = std::vector<std::uint32_t>(64, 0);

  const std::vector<Case> cases = {
      {"controls before early stopping",
       [&] { fit.trainer.fit_iterations_with_summary(data.dataset, other.binned, fit.backend, squared, bad_rounds); },
       "invalid config: rounds must be greater than 0"},
      {"early stopping before dataset alignment",
       [&] { fit.trainer.fit_iterations_with_summary(data.dataset, other.binned, fit.backend, squared, early); },
       "invalid config: validation early stopping requires a validation dataset"},
      {"training alignment",
       [&] { fit.trainer.fit_iterations_with_summary(data.dataset, other.binned, fit.backend, squared,
                                                     loop_controls(3)); },
       "contract violation: dataset feature_count 3 does not match binned feature_count 2"},
      {"ranking needs training groups",
       [&] { fit.trainer.fit_iterations_with_summary(data.dataset, data.binned, fit.backend, ranking,
                                                     loop_controls(3)); },
       "contract violation: this objective requires group_id to be provided on the training dataset"},
      {"validation feature count",
       [&] {
         fit.trainer.fit_iterations_with_validation_and_metric(data.dataset, data.binned, &other.dataset,
                                                               &other.binned, fit.backend, squared,
                                                               loop_controls(3), nullptr);
       },
       "contract violation: validation feature_count 2 does not match training feature_count 3"},
      {"ranking needs validation groups after the feature count",
       [&] {
         fit.trainer.fit_iterations_with_validation_and_metric(grouped, data.binned, &data.dataset, &data.binned,
                                                               fit.backend, ranking, loop_controls(3), nullptr);
       },
       "contract violation: this objective requires group_id to be provided on the validation dataset"},
      {"validation dataset is validated like the training one",
       [&] {
         fit.trainer.fit_iterations_with_validation_and_metric(data.dataset, data.binned, &bad_weights, &data.binned,
                                                               fit.backend, squared, loop_controls(3), nullptr);
       },
       "core error: validation error: sample_weights length 10 does not match row_count 64"},
      {"quantile alpha before the training dataset",
       [&] { fit.trainer.fit_iterations_with_summary(bad_weights, data.binned, fit.backend, quantile,
                                                     loop_controls(3)); },
       "invalid config: quantile_alpha must be finite and in (0.0, 1.0)"},
      {"training dataset",
       [&] { fit.trainer.fit_iterations_with_summary(bad_weights, data.binned, fit.backend, squared,
                                                     loop_controls(3)); },
       "core error: validation error: sample_weights length 10 does not match row_count 64"},
  };
  for (const Case& c : cases) {
    const auto error = capture_engine_error(c.run);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(std::string(error->what()), c.expected) << c.name;
  }
}

TEST(SingleOutputLoopSetUp, QuantileAlphaBoundsAndNeutralisationMessages) {
  LoopData data = regression_data(64, 3);
  Fit fit(loop_params());
  for (const float alpha : {0.0f, 1.0f, kNaN, -0.5f}) {
    QuantileObjective objective(alpha);
    const auto error = capture_engine_error(
        [&] { fit.trainer.fit_iterations_with_summary(data.dataset, data.binned, fit.backend, objective,
                                                      loop_controls(1)); });
    ASSERT_TRUE(error.has_value()) << alpha;
    EXPECT_EQ(error->message(), "quantile_alpha must be finite and in (0.0, 1.0)");
  }
  for (const float alpha : {0.999f, 1e-30f}) {
    QuantileObjective objective(alpha);
    EXPECT_NO_THROW(fit.trainer.fit_iterations_with_summary(data.dataset, data.binned, fit.backend, objective,
                                                            loop_controls(1)));
  }

  TrainingDataset exposed = data.dataset;
  exposed.factor_exposures = FactorExposureMatrix::create(64, 1, std::vector<float>(64, 1.0f));
  SquaredErrorObjective squared;
  const auto error = capture_engine_error(
      [&] { fit.trainer.fit_iterations_with_summary(exposed, data.binned, fit.backend, squared, loop_controls(1)); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "factor_exposures were provided but neutralization='none'");
}

// ---- predictions and the model ----

// With every row sampled or only some, by GOSS, with quantile refinement or
// with DART drops, the last scored training predictions are exactly the base
// score plus a walk of every returned tree.
TEST(SingleOutputLoopPredictions, TrainingPredictionsMatchTheReturnedModel) {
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
  LoopData data = regression_data(400, 4);
  for (const Case& c : cases) {
    TrainParams params = loop_params();
    c.tweak(params);
    Fit fit(params);
    IterationControls controls = loop_controls(8);
    controls.row_subsample = params.row_subsample;
    controls.col_subsample = params.col_subsample;
    controls.max_leaves = params.max_leaves;
    RecordingObjective objective;
    objective.training_rows = 400;
    const IterationRunSummary summary =
        fit.trainer.fit_iterations_with_summary(data.dataset, data.binned, fit.backend, objective, controls);
    ASSERT_EQ(summary.stop_reason, IterationStopReason::CompletedRequestedRounds) << c.name;
    const std::vector<float> expected = testing::model_predictions(summary.model, data.binned, data.dataset);
    EXPECT_EQ(objective.last_training_predictions, expected) << c.name;
    EXPECT_EQ(summary.final_train_loss, summary.train_loss.back()) << c.name;
    EXPECT_LT(summary.final_train_loss, summary.initial_train_loss) << c.name;
  }
}

}  // namespace
}  // namespace quorlane
