/*
 * Runs short end-to-end fits on synthetic regression data. It checks which optional model records
 * each parameter adds and that reported losses match a walk of the returned model. It also checks
 * that neutralised rounds carry both gradient norms, that a ranking fit scores validation with its
 * own groups, that the fit entry points leave the caller's inputs unchanged, and that the
 * row-listed tree walk touches only the rows listed. fit_with bundles Trainer::create, a CPU
 * backend and loop_controls.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "capture_error.h"
#include "engine/objectives/pair_ranking.h"
#include "engine/objectives/quantile.h"
#include "engine/trainer/trainer.h"
#include "engine/tree_apply.h"
#include "loop_fixtures.h"
#include "model/error.h"

namespace quorlane {
namespace {

using testing::LoopData;
using testing::loop_controls;
using testing::loop_params;
using testing::regression_data;

IterationRunSummary fit_with(const TrainParams& params, const LoopData& data, const ObjectiveOps& objective,
                             std::size_t rounds) {
  const Trainer trainer = Trainer::create(params);
  CpuBackend backend;
  return trainer.fit(fit_request(data, backend, objective, loop_controls(rounds)));
}

TEST(FitModelParts, OptionalRecordsFollowTheParameters) {
  LoopData data = regression_data(200, 4);
  SquaredErrorObjective objective;

  // Default parameters: none of the optional records, and a base score equal to the objective's
  // initial prediction over the training targets.
  const IterationRunSummary plain = fit_with(loop_params(), data, objective, 3);
  EXPECT_EQ(plain.model.objective, "squared_error");
  EXPECT_EQ(plain.model.feature_count, 4u);
  EXPECT_FALSE(plain.model.morph_metadata.has_value());
  EXPECT_FALSE(plain.model.feature_baseline.has_value());
  EXPECT_FALSE(plain.model.dro_metadata.has_value());
  EXPECT_FALSE(plain.model.neutralization.has_value());
  EXPECT_TRUE(plain.model.native_categorical_feature_indices.empty());
  EXPECT_EQ(plain.model.base_score,
            objective.initial_prediction(data.dataset.targets, std::nullopt));

  TrainParams linear = loop_params();
  linear.leaf_model = LeafModel::Linear;
  const IterationRunSummary with_linear = fit_with(linear, data, objective, 2);
  ASSERT_TRUE(with_linear.model.feature_baseline.has_value());
  ASSERT_EQ(with_linear.model.feature_baseline->size(), 4u);
  double mean0 = 0.0;
  // The matrix is row-major with 4 columns, so values[r * 4] is feature 0 of row r. The mean is
  // summed in double, then cast.
  for (std::size_t r = 0; r < 200; ++r) mean0 += data.dataset.matrix.values[r * 4];
  EXPECT_FLOAT_EQ((*with_linear.model.feature_baseline)[0], static_cast<float>(mean0 / 200.0));

  TrainParams robust = loop_params();
  robust.leaf_solver = LeafSolver::Dro;
  robust.dro_config = DroConfig{0.25f};
  // A DRO leaf solver records its radius in the model.
  const IterationRunSummary with_dro = fit_with(robust, data, objective, 2);
  ASSERT_TRUE(with_dro.model.dro_metadata.has_value());
  EXPECT_EQ(with_dro.model.dro_metadata->radius, 0.25f);

  TrainParams morph = loop_params();
  MorphConfig config;
  config.morph_rate = 0.1f;
  config.evolution_pressure = 0.2f;
  config.morph_warmup_iters = 5;
  config.info_score_weight = 0.3f;
  config.depth_penalty_base = 0.9f;
  morph.morph_config = config;
  const IterationRunSummary with_morph = fit_with(morph, data, objective, 3);
  ASSERT_TRUE(with_morph.model.morph_metadata.has_value());
  // The morph metadata counts the completed and requested rounds (3) and carries one non-default
  // EMA stats entry.
  EXPECT_EQ(with_morph.model.morph_metadata->rounds_completed, with_morph.rounds_completed);
  EXPECT_EQ(with_morph.model.morph_metadata->total_rounds, 3u);
  ASSERT_EQ(with_morph.model.morph_metadata->ema_stats.size(), 1u);
  EXPECT_NE(with_morph.model.morph_metadata->ema_stats[0], GradientEmaStats{});
}

// The quantile fit refines every new tree over all rows: its last loss is
// that of the returned model.
TEST(FitModelParts, QuantileFitReportsTheLossOfItsModel) {
  LoopData data = regression_data(300, 4);
  // The subsample is set in both the params and the controls. Even at 0.5, the final loss must
  // equal the loss of walking the model over all rows.
  for (const float row_subsample : {1.0f, 0.5f}) {
    TrainParams params = loop_params();
    params.row_subsample = row_subsample;
    const Trainer trainer = Trainer::create(params);
    CpuBackend backend;
    QuantileObjective objective(0.8f);
    IterationControls controls = loop_controls(5);
    controls.row_subsample = row_subsample;
    const IterationRunSummary s = trainer.fit(fit_request(data, backend, objective, controls));
    ASSERT_FALSE(s.train_loss.empty());
    EXPECT_EQ(s.model.objective, "quantile");
    const std::vector<float> walked = testing::model_predictions(s.model, data.binned, data.dataset);
    EXPECT_EQ(s.final_train_loss, objective.loss(walked, data.dataset.targets, std::nullopt)) << row_subsample;
  }
}

// Gradient neutralisation (per round, and under the split penalty) projects
// every round's gradients; the diagnostics carry both norms.
TEST(FitModelParts, NeutralisedRoundsReportBothGradientNorms) {
  LoopData data = regression_data(200, 4);
  std::vector<float> exposures(200);
  // Feature 0 of every row serves as the single factor exposure column.
  for (std::size_t r = 0; r < 200; ++r) exposures[r] = data.dataset.matrix.values[r * 4];
  data.dataset.factor_exposures = FactorExposureMatrix::create(200, 1, exposures);
  SquaredErrorObjective objective;
  for (const NeutralizationKind kind : {NeutralizationKind::PerRoundGradient, NeutralizationKind::SplitPenalty}) {
    TrainParams params = loop_params();
    // The second value is 0.5 only for SplitPenalty and 0 for PerRoundGradient; the kind comes
    // last.
    params.neutralization_config = NeutralizationConfig{0.1f, kind == NeutralizationKind::SplitPenalty ? 0.5f : 0.0f,
                                                        kind};
    const IterationRunSummary s = fit_with(params, data, objective, 3);
    ASSERT_FALSE(s.diagnostics_per_round.empty());
    for (const IterationDiagnostics& d : s.diagnostics_per_round) {
      ASSERT_TRUE(d.original_gradient_l2_norm.has_value());
      // The round's gradient norm is the projected one, and the test expects it to be strictly
      // below the norm before projection.
      EXPECT_EQ(d.projected_gradient_l2_norm, d.gradient_l2_norm);
      EXPECT_LT(*d.projected_gradient_l2_norm, *d.original_gradient_l2_norm);
    }
  }
  // Fresh data without exposures, so no round records an original norm.
  const IterationRunSummary none = fit_with(loop_params(), regression_data(200, 4), objective, 2);
  for (const IterationDiagnostics& d : none.diagnostics_per_round) {
    EXPECT_FALSE(d.original_gradient_l2_norm.has_value());
    EXPECT_EQ(d.n_active_rows, 200u);
    EXPECT_EQ(d.n_active_features, 1u);  // one tile of four features
  }
}

// A ranking fit scores its validation rows with the validation groups, even
// when both sets have the same number of rows.
TEST(FitModelParts, RankingFitUsesTheValidationGroups) {
  LoopData data = regression_data(120, 4);
  // A different seed (5) makes the validation data differ from the training data.
  LoopData valid = regression_data(120, 4, 5);
  std::vector<std::uint32_t> train_groups(120);
  std::vector<std::uint32_t> valid_groups(120);
  for (std::size_t r = 0; r < 120; ++r) {
    train_groups[r] = static_cast<std::uint32_t>(r / 10);
    // Training groups are 10 rows wide (12 groups) and validation groups 40 rows wide (3 groups);
    // with equal row counts, the count cannot tell the two apart.
    valid_groups[r] = static_cast<std::uint32_t>(r / 40);
  }
  data.dataset.group_id = train_groups;
  valid.dataset.group_id = valid_groups;
  // Targets are made binary relevance labels: 1 when positive, else 0.
  for (float& t : data.dataset.targets) t = t > 0 ? 1.0f : 0.0f;
  for (float& t : valid.dataset.targets) t = t > 0 ? 1.0f : 0.0f;
  const LambdaMARTObjective objective = LambdaMARTObjective(train_groups).with_validation_group(valid_groups);
  const Trainer trainer = Trainer::create(loop_params());
  CpuBackend backend;
  const IterationRunSummary s = trainer.fit(fit_request(data, backend, objective, loop_controls(3), &valid));
  EXPECT_EQ(s.model.objective, "rank_ndcg");
  // The ranking fit starts from a base of 0, so the initial validation loss is taken at all-zero
  // predictions.
  EXPECT_EQ(s.model.base_score, 0.0f);
  std::vector<float> zeros(120, 0.0f);
  EXPECT_EQ(s.initial_validation_loss, objective.validation_loss(zeros, valid.dataset.targets, std::nullopt));
  std::vector<float> walked = testing::model_predictions(s.model, valid.binned, valid.dataset);
  EXPECT_EQ(s.final_validation_loss, objective.validation_loss(walked, valid.dataset.targets, std::nullopt));
}

TEST(FitModelParts, EntryPointsCopyTheCategoricalListAndTheControls) {
  LoopData data = regression_data(200, 4);
  // Feature 2 is declared categorical through the trainer's categorical list.
  Trainer trainer = Trainer::create(loop_params()).with_categorical_features({{2, 16}});
  CpuBackend backend;
  SquaredErrorObjective objective;
  IterationControls controls = loop_controls(2);
  // The controls are passed by value into the request; the fit must leave the caller's copy equal
  // to this snapshot.
  const IterationControls before = controls;
  const IterationRunSummary s = trainer.fit(fit_request(data, backend, objective, controls));
  EXPECT_EQ(controls, before);
  EXPECT_EQ(trainer.categorical_features(), (std::vector<CategoricalFeature>{{2, 16}}));
  bool categorical_split = false;
  // At least one stump must split on the categorical feature.
  for (const TrainedStump& stump : s.model.stumps) categorical_split |= stump.is_categorical;
  EXPECT_TRUE(categorical_split);

  // A fit with a validation dataset but no binned matrix is refused; without
  // the dataset the matrix is never looked at.
  const auto error = testing::capture_engine_error([&] {
    // This request names a validation dataset but no binned validation matrix, so the fit must be
    // refused.
    trainer.fit(SingleOutputFitRequest{.dataset = data.dataset,
                                       .binned = data.binned,
                                       .backend = backend,
                                       .objective = objective,
                                       .controls = controls,
                                       .validation = &data.dataset});
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "validation dataset was provided without its binned matrix");
  // Without a validation dataset, the same controls fit without error.
  EXPECT_NO_THROW(trainer.fit(fit_request(data, backend, objective, controls)));
}

// The walk over listed rows adds the tree to those rows only.
TEST(FitModelParts, TreeWalkOverListedRowsTouchesOnlyThoseRows) {
  LoopData data = regression_data(50, 3);
  SquaredErrorObjective objective;
  const IterationRunSummary s = fit_with(loop_params(), data, objective, 1);
  ASSERT_FALSE(s.model.stumps.empty());
  std::vector<float> full(50, 1.0f);
  // The full walk over all rows gives the reference values for the listed-row walk.
  apply_round_stumps_tree_walk(full, data.binned, s.model.stumps);
  std::vector<float> listed(50, 1.0f);
  const std::vector<std::uint32_t> rows = {0, 3, 4, 17, 49};
  apply_round_stumps_tree_walk_to_rows(listed, data.binned, s.model.stumps, rows);
  for (std::size_t r = 0; r < 50; ++r) {
    const bool in_list = std::find(rows.begin(), rows.end(), r) != rows.end();
    EXPECT_EQ(listed[r], in_list ? full[r] : 1.0f) << r;
  }
  // Row 50 is out of range for 50 rows. The walk must throw and leave every row unchanged, row 1
  // included, so the range check comes before any write.
  const std::vector<std::uint32_t> out_of_range = {1, 50};
  std::vector<float> untouched(50, 1.0f);
  EXPECT_THROW(apply_round_stumps_tree_walk_to_rows(untouched, data.binned, s.model.stumps, out_of_range),
               EngineError);
  EXPECT_EQ(untouched, std::vector<float>(50, 1.0f));
}

}  // namespace
}  // namespace quorlane
