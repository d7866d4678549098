/*
 * Exercises the joint multi-output trainer, both through fit_joint_multi_output_with_warm_start
 * and through the start_joint_training, run_joint_round and finish_joint_training sequence.
 * Fixtures build random binned data, targets, ten-row groups and two exposure columns. The helpers
 * compare stumps bit for bit and replay a stored model by walking its trees. Cases pin the order
 * and text of input checks, empty fits, global tree indices, warm starts that equal one continuous
 * fit, and stored models that reproduce the trainer's predictions. Others cover quantile leaf
 * refinement, thread-count independence, shrinkage, metadata, DART weights, limits on tree indices
 * and depth, non-finite values, and interrupts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "engine/dart.h"
#include "engine/joint/fit.h"
#include "engine/joint/round.h"
#include "engine/joint/tree_walk.h"
#include "model/node_id.h"
#include "engine/objectives/quantile.h"
#include "joint_fixtures.h"

namespace quorlane {
namespace {

using testing::joint_error_of;
using testing::joint_params;

// The squared-error objective shared by most cases.
const JointObjective kSquared = JointObjective::of(JointObjectiveKind::SquaredError);

// One dataset: bins, one target vector per output, group ids and factor exposures.
struct FitData {
  BinnedMatrix binned;
  std::vector<std::vector<float>> targets;
  std::vector<std::int32_t> group_ids;
  FactorExposureMatrix exposures;
};

// Bins are drawn up to 254, so 255 appears only as the missing cells that missing_every places.
// Targets use seed + 1. Group ids are r / 10, so rows 0 to 9 form group 0. The two exposure
// columns hold sin(i * 0.37) over the flat index.
FitData fit_data(std::size_t rows, std::size_t features, std::size_t outputs, std::uint64_t seed,
                 std::size_t missing_every = 0) {
  FitData data{testing::random_bins(rows, features, 254, seed, missing_every), {}, {}, {}};
  data.targets = testing::random_targets(data.binned, outputs, seed + 1);
  for (std::size_t r = 0; r < rows; ++r) data.group_ids.push_back(static_cast<std::int32_t>(r / 10));
  std::vector<float> exposure(rows * 2);
  for (std::size_t i = 0; i < exposure.size(); ++i) exposure[i] = std::sin(static_cast<float>(i) * 0.37f);
  data.exposures = FactorExposureMatrix::create(rows, 2, exposure);
  return data;
}

// Always passes the group ids, and passes the exposures only when with_exposures is set.
// feature_count comes from the matrix, so this wrapper never trips the feature-count check.
JointTrainingSummary fit(const TrainParams& params, const FitData& data, const std::vector<JointObjective>& objectives,
                         std::size_t rounds, std::optional<JointWarmStartState> warm_start = std::nullopt,
                         bool with_exposures = false, std::span<const JointCategoricalFeature> categorical = {}) {
  return fit_joint_multi_output_with_warm_start(
      params, data.binned.feature_count, data.binned, data.targets, std::span<const std::int32_t>(data.group_ids),
      objectives, rounds, categorical, std::move(warm_start), with_exposures ? &data.exposures : nullptr);
}

// Every field of every stump, floats by their bits.
void expect_same_stumps(const std::vector<TrainedStump>& a, const std::vector<TrainedStump>& b) {
  ASSERT_EQ(a.size(), b.size());
  // Floats are compared by bit pattern, so -0 differs from 0 and a NaN matches an identical NaN.
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].node_id, b[i].node_id);
    EXPECT_EQ(a[i].feature_index, b[i].feature_index);
    EXPECT_EQ(a[i].threshold_bin, b[i].threshold_bin);
    EXPECT_EQ(a[i].default_left, b[i].default_left);
    EXPECT_EQ(a[i].is_categorical, b[i].is_categorical);
    EXPECT_EQ(a[i].categorical_bitset, b[i].categorical_bitset);
    EXPECT_EQ(bits(a[i].gain), bits(b[i].gain));
    EXPECT_EQ(bits(a[i].weight), bits(b[i].weight));
    EXPECT_EQ(bits(a[i].left_stats.sum_gradient), bits(b[i].left_stats.sum_gradient));
    EXPECT_EQ(a[i].right_stats.count, b[i].right_stats.count);
    // Both stumps must carry per-output values; first holds the left values and second the right,
    // one per output.
    ASSERT_TRUE(a[i].multi_output_values && b[i].multi_output_values);
    for (std::size_t k = 0; k < a[i].multi_output_values->first.size(); ++k) {
      EXPECT_EQ(bits(a[i].multi_output_values->first[k]), bits(b[i].multi_output_values->first[k]));
      EXPECT_EQ(bits(a[i].multi_output_values->second[k]), bits(b[i].multi_output_values->second[k]));
    }
  }
}

// Baselines plus every tree of the stored model walked with its weight, in
// tree order.
std::vector<std::vector<float>> walk_model(const std::vector<TrainedStump>& stumps, const std::vector<float>& baselines,
                                           const BinnedMatrix& binned) {
  // Each output starts at its baseline. Stumps are grouped by tree index in an ordered map, so
  // trees are walked in ascending order even when their stumps are interleaved, and each tree is
  // walked with the weight of its first stump.
  std::vector<std::vector<float>> predictions;
  for (const float b : baselines) predictions.emplace_back(binned.row_count, b);
  std::map<std::uint32_t, std::vector<TrainedStump>> trees;
  for (const TrainedStump& stump : stumps) trees[tree_index_of(stump.node_id)].push_back(stump);
  for (const auto& [tree, tree_stumps] : trees) {
    walk_tree_into_predictions(tree_stumps, binned, 1.0f, tree_stumps.front().weight, predictions);
  }
  return predictions;
}

// Also sets max_leaves to 12, which leaf-wise growth requires.
TrainParams params_with(std::uint16_t depth, TreeGrowth growth = TreeGrowth::Level) {
  TrainParams params = joint_params();
  params.max_depth = depth;
  params.tree_growth = growth;
  params.max_leaves = 12;
  return params;
}

// Each call breaks one input that is checked later than everything the call leaves valid. The
// expected texts therefore fix the order: feature count, objective count, target lengths, group
// ids, pre-target exposures, pre-target objectives, the Gram matrix, warm-start checks, per-round
// exposures, and finally errors from round 0.
TEST(JointFitTest, ChecksRunInOrderWithTheirTexts) {
  const FitData data = fit_data(30, 3, 2, 1);
  const TrainParams params = joint_params();
  const std::vector<JointObjective> two = {kSquared, kSquared};
  const std::vector<JointObjective> ranking = {kSquared, JointObjective::of(JointObjectiveKind::QueryRmse)};
  // Returns the JointTrainingError text, or none. By default feature_count is 3, which matches the
  // data.
  const auto run = [&](const std::vector<JointObjective>& objectives, const std::vector<std::vector<float>>& targets,
                       JointGroupIds ids, const TrainParams& p, std::optional<JointWarmStartState> warm = std::nullopt,
                       const FactorExposureMatrix* exposures = nullptr, std::size_t feature_count = 3) {
    return joint_error_of([&] {
      fit_joint_multi_output_with_warm_start(p, feature_count, data.binned, targets, ids, objectives, 2, {},
                                             std::move(warm), exposures);
    });
  };
  // Output 1 has 29 targets against 30 rows.
  const std::vector<std::vector<float>> short_targets = {data.targets[0], std::vector<float>(29, 0.0f)};
  EXPECT_EQ(run(two, data.targets, std::nullopt, params, std::nullopt, nullptr, 4),
            "feature_count 4 does not match the binned matrix feature_count 3");
  EXPECT_EQ(run({kSquared}, data.targets, std::nullopt, params), "per_output_objective length 1 != n_outputs 2");
  EXPECT_EQ(run(two, short_targets, std::nullopt, params), "targets[1] length 29 != n_rows 30");
  // QueryRmse needs group ids and none are passed.
  EXPECT_EQ(run(ranking, data.targets, std::nullopt, params), "at least one objective requires group_id");

  TrainParams pre_target = params;
  pre_target.neutralization_config = NeutralizationConfig{1e-6f, 0.0f, NeutralizationKind::PreTarget};
  EXPECT_EQ(run(two, data.targets, std::nullopt, pre_target),
            "factor_exposures are required when neutralization='pre_target'");
  // Exposures and ids are now present, so the next check, that pre-target needs squared error on
  // every output, is reached.
  EXPECT_EQ(run(ranking, data.targets, std::span<const std::int32_t>(data.group_ids), pre_target, std::nullopt,
                &data.exposures),
            "neutralization='pre_target' requires every per-output objective to be 'squared_error' (output 1 is "
            "QueryRmse). Use neutralization='per_round_gradient' for ranking objectives.");
  // Two identical all-ones columns over 30 rows give the Gram matrix [[30, 30], [30, 30]], whose
  // determinant is 0. With the ridge set to 0 nothing lifts it, so the projector refuses it.
  const FactorExposureMatrix ones = FactorExposureMatrix::create(30, 2, std::vector<float>(60, 1.0f));
  pre_target.neutralization_config->ridge_lambda = 0.0f;
  EXPECT_EQ(run(two, data.targets, std::nullopt, pre_target, std::nullopt, &ones),
            "pre_target projector: ContractViolation(\"factor exposure Gram matrix is singular; increase "
            "factor_neutralization_lambda\")");

  // A per-round projection without exposures fails only after the warm-start
  // checks.
  TrainParams per_round = params;
  per_round.neutralization_config = NeutralizationConfig{1e-6f, 0.0f, NeutralizationKind::PerRoundGradient};
  JointWarmStartState bad_baselines;
  // One baseline for two outputs.
  bad_baselines.baselines = {0.0f};
  EXPECT_EQ(run(two, data.targets, std::nullopt, per_round, bad_baselines),
            "warm-start baselines length 1 != n_outputs 2");
  JointWarmStartState bad_ema;
  bad_ema.baselines = {0.0f, 0.0f};
  // Baselines are now valid, but three EMA stats are given for two outputs.
  bad_ema.initial_ema_stats = std::vector<GradientEmaStats>(3);
  EXPECT_EQ(run(two, data.targets, std::nullopt, per_round, bad_ema),
            "warm-start initial_ema_stats length 3 != n_outputs 2");
  JointWarmStartState wide;
  wide.baselines = {0.0f, 0.0f};
  wide.prior_stumps.resize(2);
  // Valid indices are 0 to 2, so index 3 is out of range for feature_count 3.
  wide.prior_stumps[1].feature_index = 3;
  EXPECT_EQ(run(two, data.targets, std::nullopt, per_round, wide),
            "warm-start: prior stump 1 references feature_index 3 which is >= the current feature_count 3. The "
            "init_model appears to have been trained on a wider feature set than the current X; either pad X to "
            "match the prior schema or fit fresh without `init_artifact_bytes`. The init_model is the model passed as "
            "`init_artifact_bytes`.");
  TrainParams dart = per_round;
  dart.boosting_mode = BoostingMode(BoostingMode::Dart{0.5f, 2, DartNormalizeType::Tree, DartSampleType::Uniform});
  JointWarmStartState weights;
  weights.baselines = {0.0f, 0.0f};
  weights.initial_rounds_completed = 3;
  // One DART weight against three completed rounds.
  weights.initial_dart_tree_weights = std::vector<float>{1.0f};
  EXPECT_EQ(run(two, data.targets, std::nullopt, dart, weights),
            "warm_start.initial_dart_tree_weights length 1 != initial_rounds_completed 3");
  // With no warm start, the missing exposures are the first fault met.
  EXPECT_EQ(run(two, data.targets, std::nullopt, per_round),
            "factor_exposures are required when neutralization='per_round_gradient'");

  // Leaf-wise growth without max_leaves fails after the gradients: an
  // objective error of round 0 comes first.
  TrainParams leaf = params;
  // joint_params leaves max_leaves unset.
  leaf.tree_growth = TreeGrowth::Leaf;
  EXPECT_EQ(run(two, data.targets, std::nullopt, leaf),
            "tree_growth='leaf' requires max_leaves to be set on the joint trainer");
  // Tweedie power 3 fails inside round 0's objective, ahead of the leaf-growth check.
  EXPECT_EQ(run({kSquared, JointObjective::tweedie(3.0f)}, data.targets, std::nullopt, leaf),
            "invalid config: Tweedie variance_power must satisfy 1 < p < 2 (got 3); use the poisson objective for p=1 "
            "and the gamma objective for p=2");
}

// Zero rounds: no stumps, and each baseline is its objective's own start value, the mean-based
// initial prediction for squared error and the unweighted 0.5 quantile for the quantile output.
// The model is labelled with the output count, and its base_score is 0.
TEST(JointFitTest, NoRoundsOrNoSplitKeepTheStartingModel) {
  const FitData data = fit_data(40, 3, 2, 2);
  const std::vector<JointObjective> objectives = {kSquared, JointObjective::quantile(0.5f)};
  const JointTrainingSummary none = fit(joint_params(), data, objectives, 0);
  EXPECT_TRUE(none.model.stumps.empty());
  EXPECT_EQ(none.rounds_completed, 0u);
  EXPECT_EQ(none.baselines[0], kSquared.initial_prediction(data.targets[0]));
  EXPECT_EQ(none.baselines[1], weighted_quantile(data.targets[1], std::nullopt, 0.5f));
  EXPECT_EQ(none.objective_names, (std::vector<std::string>{"squared_error", "quantile"}));
  EXPECT_EQ(none.model.objective, "joint_multi_output[2]");
  EXPECT_EQ(none.model.base_score, 0.0f);
  EXPECT_EQ(none.model.feature_count, 3u);
  EXPECT_FALSE(none.model.neutralization);
  EXPECT_FALSE(none.model.morph_metadata);

  JointWarmStartState warm;
  warm.baselines = {1.0f, 2.0f};
  warm.initial_rounds_completed = 4;
  TrainParams stuck = joint_params();
  // With 40 rows a leaf minimum of 100 blocks every split. None of the 5 rounds adds a tree,
  // rounds_completed stays at the warm start's 4, and the given baselines are kept rather than
  // recomputed.
  stuck.min_data_in_leaf = 100;  // the root cannot split
  const JointTrainingSummary continued = fit(stuck, data, objectives, 5, warm);
  EXPECT_EQ(continued.rounds_completed, 4u);
  EXPECT_TRUE(continued.model.stumps.empty());
  EXPECT_EQ(continued.baselines, (std::vector<float>{1.0f, 2.0f}));
}

// A continuation from 5 completed rounds numbers its trees 5 and 6 and reports 7 rounds. The
// root's local id is 0.
TEST(JointFitTest, TreeIndicesAreTheGlobalIteration) {
  const FitData data = fit_data(200, 4, 2, 3);
  const std::vector<JointObjective> objectives = {kSquared, kSquared};
  JointWarmStartState warm;
  warm.baselines = {0.0f, 0.0f};
  warm.initial_rounds_completed = 5;
  const JointTrainingSummary summary = fit(params_with(2), data, objectives, 2, warm);
  ASSERT_FALSE(summary.model.stumps.empty());
  EXPECT_EQ(summary.rounds_completed, 7u);
  EXPECT_EQ(tree_index_of(summary.model.stumps.front().node_id), 5u);
  EXPECT_EQ(tree_index_of(summary.model.stumps.back().node_id), 6u);
  EXPECT_EQ(local_node_id(summary.model.stumps.front().node_id), 0u);
}

// Fits n1 rounds, continues the model for n2 more, and compares with one
// fit of n1 + n2 rounds.
void expect_warm_start_equals_one_fit(const TrainParams& params, const FitData& data,
                                      const std::vector<JointObjective>& objectives, bool exposures = false) {
  const JointTrainingSummary whole = fit(params, data, objectives, 6, std::nullopt, exposures);
  const JointTrainingSummary first = fit(params, data, objectives, 2, std::nullopt, exposures);
  JointWarmStartState warm;
  warm.baselines = first.baselines;
  warm.prior_stumps = first.model.stumps;
  warm.initial_rounds_completed = first.rounds_completed;
  const JointTrainingSummary rest = fit(params, data, objectives, 4, warm, exposures);
  EXPECT_EQ(rest.rounds_completed, whole.rounds_completed);
  EXPECT_GT(whole.model.stumps.size(), first.model.stumps.size());
  expect_same_stumps(rest.model.stumps, whole.model.stumps);
  EXPECT_EQ(rest.model.to_artifact_bytes(), whole.model.to_artifact_bytes());
}

// Every 17th cell is missing. The three objectives include RankNdcg, which uses the ten-row
// groups.
TEST(JointFitTest, AWarmStartContinuesExactlyAsOneFit) {
  const FitData data = fit_data(400, 5, 3, 4, 17);
  const std::vector<JointObjective> objectives = {kSquared, JointObjective::quantile(0.3f),
                                                  JointObjective::of(JointObjectiveKind::RankNdcg)};
  {
    SCOPED_TRACE("level-wise");
    expect_warm_start_equals_one_fit(params_with(3), data, objectives);
  }
  {
    SCOPED_TRACE("leaf-wise with row and column subsamples");
    TrainParams params = params_with(4, TreeGrowth::Leaf);
    // The continued fit can only match if the row and column draws of rounds 2 to 5 do not depend
    // on the round the fit started from.
    params.row_subsample = 0.7f;
    params.col_subsample = 0.6f;
    expect_warm_start_equals_one_fit(params, data, objectives);
  }
  {
    SCOPED_TRACE("GOSS with per-round neutralisation");
    TrainParams params = params_with(3);
    params.boosting_mode = BoostingMode(BoostingMode::Goss{0.3f, 0.2f});
    params.neutralization_config = NeutralizationConfig{1e-3f, 0.0f, NeutralizationKind::PerRoundGradient};
    // Per-round neutralisation needs the exposures.
    expect_warm_start_equals_one_fit(params, data, objectives, true);
  }
  {
    SCOPED_TRACE("split penalty, L1 and the robust solver");
    TrainParams params = params_with(3);
    params.neutralization_config = NeutralizationConfig{1e-3f, 0.5f, NeutralizationKind::SplitPenalty};
    params.lambda_l1 = 0.1f;
    params.leaf_solver = LeafSolver::Dro;
    params.dro_config = DroConfig{0.2f};
    // DRO needs its config; lambda_l1 is nonzero here.
    expect_warm_start_equals_one_fit(params, data, objectives, true);
  }
}

// The trainer's own predictions after 5 rounds must equal, bit for bit, a replay of the stored
// stumps from the baselines. Output 2's targets are made non-negative for Poisson. The first pass
// runs without morph, the second with it.
TEST(JointFitTest, WalkingTheStoredModelGivesTheTrainersPredictions) {
  const FitData data = fit_data(500, 5, 3, 5, 13);
  const std::vector<JointObjective> objectives = {kSquared, JointObjective::quantile(0.7f),
                                                  JointObjective::of(JointObjectiveKind::Poisson)};
  std::vector<std::vector<float>> targets = data.targets;
  for (float& y : targets[2]) y = std::fabs(y);
  TrainParams params = params_with(4, TreeGrowth::Leaf);
  params.row_subsample = 0.8f;
  for (const bool morph : {false, true}) {
    SCOPED_TRACE(morph ? "morph" : "plain");
    if (morph) {
      MorphConfig config;
      config.morph_rate = 0.3f;
      config.info_score_weight = 0.2f;
      config.depth_penalty_base = 0.9f;
      config.morph_warmup_iters = 2;
      params.morph_config = config;
    }
    JointTrainingState state;
    start_joint_training(state, params, 5, data.binned, targets, std::nullopt, objectives, 5, {}, std::nullopt,
                         nullptr);
    // Every round must add a tree; otherwise the comparison would cover fewer trees.
    for (std::size_t r = 0; r < 5; ++r) ASSERT_EQ(run_joint_round(state, r), JointRoundOutcome::TreeAdded);
    const std::vector<std::vector<float>> walked = walk_model(state.stumps, state.baselines, data.binned);
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t r = 0; r < data.binned.row_count; ++r) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(walked[k][r]), std::bit_cast<std::uint32_t>(state.predictions[k][r]))
            << "output " << k << " row " << r;
      }
    }
  }
}

// For output 1, each stored leaf value must equal the 0.3 quantile of the residuals of the rows
// reaching that leaf, times the 0.25 learning rate. A residual is the target minus the prediction
// before the round. Rows are routed through the whole tree, so every row counts even though the
// tree was grown on a 0.6 row sample.
TEST(JointFitTest, QuantileLeavesAreTheResidualQuantileTimesTheLearningRate) {
  const FitData data = fit_data(300, 4, 2, 6);
  const std::vector<JointObjective> objectives = {kSquared, JointObjective::quantile(0.3f)};
  TrainParams params = params_with(3);
  params.learning_rate = 0.25f;
  params.row_subsample = 0.6f;  // the tree sees a sample, the refinement every row
  JointTrainingState state;
  start_joint_training(state, params, 4, data.binned, data.targets, std::nullopt, objectives, 2, {}, std::nullopt,
                       nullptr);
  for (std::size_t round = 0; round < 2; ++round) {
    const std::vector<std::vector<float>> before = state.predictions;
    const std::size_t first = state.stumps.size();
    ASSERT_EQ(run_joint_round(state, round), JointRoundOutcome::TreeAdded);
    // Maps local id to stump for this round's tree only, starting at the index where the round
    // began.
    std::map<std::uint32_t, const TrainedStump*> nodes;
    std::uint32_t deepest = 0;
    for (std::size_t i = first; i < state.stumps.size(); ++i) {
      nodes[local_node_id(state.stumps[i].node_id)] = &state.stumps[i];
      deepest = std::max(deepest, local_node_id(state.stumps[i].node_id));
    }
    // Local ids follow 2m + 1 and 2m + 2, so ids 3 to 6 sit at depth 2; an id of 3 or more proves
    // the tree has a second level.
    ASSERT_GE(deepest, 3u);  // depth 2 or more
    // Residuals of the rows ending at each (stump, side).
    std::map<std::pair<std::uint32_t, int>, std::vector<float>> residuals;
    for (std::size_t r = 0; r < data.binned.row_count; ++r) {
      // Walks from the root. A bin of 255 follows default_left, and otherwise bin <= threshold
      // goes left. The walk stops when the child id has no stump, and the last (stump, side) pair
      // is the leaf.
      std::uint32_t m = 0;
      std::pair<std::uint32_t, int> leaf;
      while (nodes.count(m)) {
        const TrainedStump& s = *nodes[m];
        // Row-major index r * 4 + feature for this four-feature matrix.
        const std::uint8_t bin = data.binned.row_major_u8()[r * 4 + s.feature_index];
        const bool left = bin == 255 ? s.default_left : bin <= s.threshold_bin;
        leaf = {m, left ? 0 : 1};
        m = 2 * m + (left ? 1 : 2);
      }
      residuals[leaf].push_back(data.targets[1][r] - before[1][r]);
    }
    for (const auto& [leaf, values] : residuals) {
      const TrainedStump& s = *nodes[leaf.first];
      // The left value for side 0 and the right value for side 1, read at output 1.
      const float stored = leaf.second == 0 ? s.multi_output_values->first[1] : s.multi_output_values->second[1];
      EXPECT_EQ(stored, weighted_quantile(values, std::nullopt, 0.3f) * 0.25f)
          << "round " << round << " node " << leaf.first << " side " << leaf.second;
    }
  }
}

// Fits with pools of 1, 2 and 8 threads, for both growth modes, must produce bit-identical stumps
// and artifact bytes. Feature 5 is replaced by the category r % 12 and declared categorical with
// 12 categories. Morph is on, with balance_penalty.
TEST(JointFitTest, ModelsAreTheSameOnOneTwoAndEightThreads) {
  const FitData data = fit_data(6000, 24, 3, 7, 31);
  const std::vector<JointCategoricalFeature> categorical = {{5, 12}};
  std::vector<std::uint8_t> bins = data.binned.row_major.u8;
  for (std::size_t r = 0; r < 6000; ++r) bins[r * 24 + 5] = static_cast<std::uint8_t>(r % 12);
  FitData with_categories = data;
  with_categories.binned = BinnedMatrix::create(6000, 24, 254, bins);
  const std::vector<JointObjective> objectives = {kSquared, JointObjective::quantile(0.4f), kSquared};
  for (const TreeGrowth growth : {TreeGrowth::Level, TreeGrowth::Leaf}) {
    TrainParams params = params_with(5, growth);
    params.max_leaves = 20;
    params.col_subsample = 0.8f;
    MorphConfig config;
    config.info_score_weight = 0.3f;
    config.depth_penalty_base = 0.9f;
    config.morph_warmup_iters = 1;
    config.balance_penalty = true;
    params.morph_config = config;
    std::vector<JointTrainingSummary> fits;
    for (const std::size_t threads : {1u, 2u, 8u}) {
      // The override lasts only for this fit.
      ScopedPoolSizeOverride pool(threads);
      fits.push_back(fit(params, with_categories, objectives, 4, std::nullopt, false, categorical));
    }
    ASSERT_FALSE(fits[0].model.stumps.empty());
    expect_same_stumps(fits[1].model.stumps, fits[0].model.stumps);
    expect_same_stumps(fits[2].model.stumps, fits[0].model.stumps);
    EXPECT_EQ(fits[2].model.to_artifact_bytes(), fits[0].model.to_artifact_bytes());
  }
}

TEST(JointFitTest, ShrinkageScalesByDepthWithMorphOnly) {
  TrainParams params = joint_params();
  params.learning_rate = 1.0f;
  EXPECT_FALSE(joint_round_shrinkage(params, nullptr, 3, 10.0f));
  params.learning_rate = 1.0f + 1.0f / 16777216.0f;
  EXPECT_FALSE(joint_round_shrinkage(params, nullptr, 3, 10.0f));
  params.learning_rate = 0.5f;
  EXPECT_EQ(joint_round_shrinkage(params, nullptr, 3, 10.0f)->scale_for(5), 0.5f);

  MorphConfig config;
  config.morph_rate = 0.5f;
  config.depth_penalty_base = 0.8f;
  params.learning_rate = 1.0f;
  const MorphState state = MorphState::create(config, 1, 10, 1.0f);
  const auto shrinkage = joint_round_shrinkage(params, &state, 4, 10.0f);
  ASSERT_TRUE(shrinkage);
  // round_rate = 1 * max(1 - (4 / 10) * 0.5, 0) = 0.8 for round 4 of 10.
  const float round_rate = 1.0f * std::fmax(1.0f - (4.0f / 10.0f) * 0.5f, 0.0f);
  // The expected depth factor is 0.8 raised to depth / 3, where 3 is the max_depth set by
  // joint_params. Node 0 is depth 0, nodes 1 and 2 are depth 1, and node 3 is depth 2.
  EXPECT_EQ(shrinkage->scale_for(0), std::pow(0.8f, 0.0f) * round_rate);
  EXPECT_EQ(shrinkage->scale_for(1), std::pow(0.8f, 1.0f / 3.0f) * round_rate);
  EXPECT_EQ(shrinkage->scale_for(2), std::pow(0.8f, 1.0f / 3.0f) * round_rate);
  EXPECT_EQ(shrinkage->scale_for(3), std::pow(0.8f, 2.0f / 3.0f) * round_rate);
  // Past the schedule the last rate holds; decay never goes below 0.
  EXPECT_EQ(joint_round_shrinkage(params, &state, 50, 10.0f)->round_rate, 0.0f);
}

// The DRO radius is recorded. A split-penalty config with penalty 0 records no neutralisation.
// Morph metadata is expected to report one round fewer than the summary, the planned total of 3,
// and one EMA stat per output. With a penalty of 0.25 and exposures, the kind and penalty are
// recorded.
TEST(JointFitTest, FitMetadataFollowsTheParameters) {
  const FitData data = fit_data(100, 3, 2, 8);
  const std::vector<JointObjective> objectives = {kSquared, kSquared};
  TrainParams params = params_with(2);
  params.leaf_solver = LeafSolver::Dro;
  params.dro_config = DroConfig{0.3f};
  params.neutralization_config = NeutralizationConfig{1e-4f, 0.0f, NeutralizationKind::SplitPenalty};
  MorphConfig config;
  config.depth_penalty_base = 0.9f;
  params.morph_config = config;
  const JointTrainingSummary summary = fit(params, data, objectives, 3);
  ASSERT_TRUE(summary.model.dro_metadata);
  EXPECT_EQ(summary.model.dro_metadata->radius, 0.3f);
  EXPECT_FALSE(summary.model.neutralization);  // split penalty 0: nothing to record
  ASSERT_TRUE(summary.model.morph_metadata);
  EXPECT_EQ(summary.model.morph_metadata->rounds_completed, summary.rounds_completed - 1);
  EXPECT_EQ(summary.model.morph_metadata->total_rounds, 3u);
  EXPECT_EQ(summary.model.morph_metadata->ema_stats.size(), 2u);
  params.neutralization_config->split_penalty = 0.25f;
  const JointTrainingSummary penalised = fit(params, data, objectives, 1, std::nullopt, true);
  ASSERT_TRUE(penalised.model.neutralization);
  EXPECT_EQ(penalised.model.neutralization->kind, NeutralizationKind::SplitPenalty);
  EXPECT_EQ(penalised.model.neutralization->split_penalty, 0.25f);
}

// A drop rate of 0.999 drops nearly every eligible tree, at most 2 per round.
TrainParams dart_params(DartNormalizeType normalize, DartSampleType sample = DartSampleType::Uniform) {
  TrainParams params = params_with(2);
  params.boosting_mode = BoostingMode(BoostingMode::Dart{0.999f, 2, normalize, sample});
  return params;
}

// The weight of tree t: every stump of the tree carries it.
std::map<std::uint32_t, float> tree_weights_of(const std::vector<TrainedStump>& stumps) {
  std::map<std::uint32_t, float> weights;
  for (const TrainedStump& s : stumps) {
    const auto [it, inserted] = weights.emplace(tree_index_of(s.node_id), s.weight);
    EXPECT_EQ(it->second, s.weight) << "tree " << tree_index_of(s.node_id);
  }
  return weights;
}

// With k trees dropped, the expected values give the new tree 1/(k+1). Each dropped tree is scaled
// by 1/(k+1) under Forest and by k/(k+1) under Tree. So tree 0 reaches 0.5 * (1/3) or 0.5 * (2/3)
// after drops of k = 1 and then k = 2.
TEST(JointFitTest, DartWeightsForForestAndTreeNormalisation) {
  const FitData data = fit_data(300, 4, 2, 9);
  const std::vector<JointObjective> objectives = {kSquared, kSquared};
  // Round 1 drops tree 0 (the only one), round 2 drops both earlier trees.
  const auto forest = tree_weights_of(fit(dart_params(DartNormalizeType::Forest), data, objectives, 3).model.stumps);
  ASSERT_EQ(forest.size(), 3u);
  EXPECT_EQ(forest.at(0), 0.5f * (1.0f / 3.0f));
  EXPECT_EQ(forest.at(1), 0.5f * (1.0f / 3.0f));
  EXPECT_EQ(forest.at(2), 1.0f / 3.0f);
  const auto tree = tree_weights_of(fit(dart_params(DartNormalizeType::Tree), data, objectives, 3).model.stumps);
  EXPECT_EQ(tree.at(0), 0.5f * (2.0f / 3.0f));
  EXPECT_EQ(tree.at(2), 1.0f / 3.0f);
  // One round drops nothing: weight 1.
  EXPECT_EQ(tree_weights_of(fit(dart_params(DartNormalizeType::Tree), data, objectives, 1).model.stumps).at(0), 1.0f);

  // The trainer's own predictions match the stored, reweighted model up to
  // rounding.
  JointTrainingState state;
  const TrainParams params = dart_params(DartNormalizeType::Forest);
  start_joint_training(state, params, 4, data.binned, data.targets, std::nullopt, objectives, 4, {}, std::nullopt,
                       nullptr);
  for (std::size_t r = 0; r < 4; ++r) ASSERT_EQ(run_joint_round(state, r), JointRoundOutcome::TreeAdded);
  const JointTrainingSummary summary = finish_joint_training(state);
  const auto walked = walk_model(summary.model.stumps, summary.baselines, data.binned);
  for (std::size_t k = 0; k < 2; ++k) {
    // After the reweighting the stored model and the trainer's predictions agree only up to
    // rounding, hence the 1e-4 tolerance.
    for (std::size_t r = 0; r < data.binned.row_count; ++r) EXPECT_NEAR(walked[k][r], state.predictions[k][r], 1e-4f);
  }
}

// The warm start claims 4 rounds while only trees 0 to 2 have stumps. Tree 3 is read back with
// weight 1 and takes part in the draw, and the new tree is numbered 4. The expected drops are
// recomputed with select_dropouts over those four weights.
TEST(JointFitTest, DartWarmStartReadsTreeWeightsFromFirstStumps) {
  const FitData data = fit_data(300, 4, 2, 10);
  const std::vector<JointObjective> objectives = {kSquared, kSquared};
  const TrainParams params = dart_params(DartNormalizeType::Forest);
  const JointTrainingSummary first = fit(params, data, objectives, 3);
  // A model whose round 3 left no tree keeps weight 1 for it.
  JointWarmStartState warm;
  warm.baselines = first.baselines;
  warm.prior_stumps = first.model.stumps;
  warm.initial_rounds_completed = 4;
  const JointTrainingSummary rest = fit(params, data, objectives, 1, warm);
  const auto weights = tree_weights_of(rest.model.stumps);
  const auto before = tree_weights_of(first.model.stumps);
  // Tree 3 has no stumps, so it never shows up among the weights.
  ASSERT_EQ(weights.size(), 4u);  // trees 0, 1, 2 and the new tree 4
  EXPECT_TRUE(weights.count(4));
  // The round drops among four trees (the empty one included); the dropped
  // stored trees lose their share, the others keep the weight read back.
  const std::vector<float> read_back = {before.at(0), before.at(1), before.at(2), 1.0f};
  const std::vector<std::size_t> dropped = select_dropouts(4, 2, false, read_back, 0.999f, params.seed, 4);
  ASSERT_EQ(dropped.size(), 2u);
  for (std::uint32_t t = 0; t < 3; ++t) {
    const bool was_dropped = std::find(dropped.begin(), dropped.end(), t) != dropped.end();
    EXPECT_EQ(weights.at(t), was_dropped ? before.at(t) * (1.0f / 3.0f) : before.at(t)) << t;
  }
  EXPECT_EQ(weights.at(4), 1.0f / 3.0f);
}

// Mended: with weighted DART sampling and tree weights adding up to 0, one
// tree (the smallest draw) is still dropped, so the new tree gets 1/2.
TEST(JointFitTest, WeightedDartWithZeroWeightsDropsExactlyOneTree) {
  const FitData data = fit_data(200, 3, 1, 11);
  const std::vector<JointObjective> objectives = {kSquared};
  TrainParams params = dart_params(DartNormalizeType::Tree, DartSampleType::Weighted);
  const JointTrainingSummary first = fit(params, data, objectives, 3);
  JointWarmStartState warm;
  warm.baselines = first.baselines;
  warm.prior_stumps = first.model.stumps;
  warm.initial_rounds_completed = 3;
  warm.initial_dart_tree_weights = std::vector<float>{0.0f, 0.0f, 0.0f};
  const JointTrainingSummary rest = fit(params, data, objectives, 1, warm);
  EXPECT_EQ(tree_weights_of(rest.model.stumps).at(3), 0.5f);
}

// Mended: the trees of a continued model may interleave in its stump list;
// each stump keeps its own tree's weight and drops walk the right stumps.
TEST(JointFitTest, DartKeepsInterleavedTreesApart) {
  const FitData data = fit_data(300, 4, 2, 12);
  const std::vector<JointObjective> objectives = {kSquared, kSquared};
  const TrainParams params = dart_params(DartNormalizeType::Forest);
  const JointTrainingSummary first = fit(params_with(2), data, objectives, 2);
  std::vector<TrainedStump> tree0, tree1;
  for (const TrainedStump& s : first.model.stumps) (tree_index_of(s.node_id) == 0 ? tree0 : tree1).push_back(s);
  ASSERT_GE(tree0.size(), 2u);
  ASSERT_GE(tree1.size(), 2u);
  std::vector<TrainedStump> interleaved;
  for (std::size_t i = 0; i < std::max(tree0.size(), tree1.size()); ++i) {
    if (i < tree0.size()) interleaved.push_back(tree0[i]);
    if (i < tree1.size()) interleaved.push_back(tree1[i]);
  }
  JointWarmStartState contiguous_state, interleaved_state;
  contiguous_state.baselines = interleaved_state.baselines = first.baselines;
  contiguous_state.initial_rounds_completed = interleaved_state.initial_rounds_completed = 2;
  contiguous_state.initial_dart_tree_weights = interleaved_state.initial_dart_tree_weights =
      std::vector<float>{0.5f, 0.25f};
  contiguous_state.prior_stumps = first.model.stumps;
  interleaved_state.prior_stumps = interleaved;
  const JointTrainingSummary contiguous = fit(params, data, objectives, 2, contiguous_state);
  const JointTrainingSummary mixed = fit(params, data, objectives, 2, interleaved_state);
  const auto weights = tree_weights_of(mixed.model.stumps);  // checks every stump of a tree agrees
  EXPECT_EQ(weights, tree_weights_of(contiguous.model.stumps));
  // The two prior trees keep distinct weights, so swapping or mixing them would show up.
  EXPECT_NE(weights.at(0), weights.at(1));
  // The new trees are the same: drops took out exactly the same trees.
  std::vector<TrainedStump> new_mixed(mixed.model.stumps.begin() + interleaved.size(), mixed.model.stumps.end());
  std::vector<TrainedStump> new_contiguous(contiguous.model.stumps.begin() + interleaved.size(),
                                           contiguous.model.stumps.end());
  expect_same_stumps(new_mixed, new_contiguous);
}

// Tree indices address 4096 trees: a planned total R0 + n_estimators beyond
// them is refused before the morph schedule or the DART weights are sized
// by it (a count past 2^32 would otherwise wrap).
TEST(JointFitTest, PlannedRoundsBeyondTheTreeIndicesAreRefused) {
  const FitData data = fit_data(20, 2, 1, 13);
  TrainParams params = joint_params();
  params.morph_config = MorphConfig{};
  params.morph_config->depth_penalty_base = 0.9f;
  params.boosting_mode = BoostingMode(BoostingMode::Dart{0.5f, 1, DartNormalizeType::Tree, DartSampleType::Uniform});
  const auto warm_start = [](std::size_t rounds) {
    JointWarmStartState warm;
    warm.baselines = {0.0f};
    warm.initial_rounds_completed = rounds;
    return warm;
  };
  // 4294967295 is 2^32 - 1 rounds already done.
  EXPECT_EQ(joint_error_of([&] { fit(params, data, {kSquared}, 1, warm_start(4294967295u)); }),
            "init_rounds_completed 4294967295 exceeds the 4096 trees that tree indices address (0 to 4095)");
  EXPECT_EQ(joint_error_of([&] { fit(params, data, {kSquared}, 0, warm_start(4097)); }),
            "init_rounds_completed 4097 exceeds the 4096 trees that tree indices address (0 to 4095)");
  // std::size_t{1} << 32 = 4294967296 rounds requested.
  EXPECT_EQ(joint_error_of([&] { fit(params, data, {kSquared}, std::size_t{1} << 32); }),
            "n_estimators 4294967296 exceeds the 4096 trees that tree indices address (0 to 4095); at most 4096 "
            "rounds remain");
  // 4096 - 4000 leaves 96 rounds, one fewer than the 97 asked for.
  EXPECT_EQ(joint_error_of([&] { fit(params, data, {kSquared}, 97, warm_start(4000)); }),
            "n_estimators 97 plus the 4000 rounds already completed exceeds the 4096 trees that tree indices "
            "address (0 to 4095); at most 96 rounds remain");
  // Up to the last tree index the fit runs.
  const JointTrainingSummary last = fit(params, data, {kSquared}, 1, warm_start(4095));
  EXPECT_EQ(last.rounds_completed, 4096u);
  ASSERT_FALSE(last.model.stumps.empty());
  EXPECT_EQ(tree_index_of(last.model.stumps.back().node_id), 4095u);
  // Zero new rounds at the limit is accepted.
  EXPECT_EQ(fit(params, data, {kSquared}, 0, warm_start(4096)).rounds_completed, 4096u);
}

// max_depth is capped at 20, as in single-output growth: nodes down to depth
// 19 split, the deepest level whose local ids all fit below the node-id stride.
TEST(JointFitTest, DepthIsCappedWhereNodeIdsEnd) {
  // Gradients -3^r: every split peels off the row with the largest one, a
  // chain of up to 38 splits.
  const std::size_t rows = 40;
  // One feature whose bin is the row number, so any threshold separates a prefix of rows.
  std::vector<std::uint8_t> bins(rows);
  std::vector<std::vector<float>> targets(2);
  for (std::size_t r = 0; r < rows; ++r) {
    bins[r] = static_cast<std::uint8_t>(r);
    targets[0].push_back(std::pow(3.0f, static_cast<float>(r)));
    targets[1].push_back(static_cast<float>(r % 7));
  }
  // All rows share group 0, which the QueryRmse output needs.
  const FitData data{BinnedMatrix::create(rows, 1, 254, bins), targets, std::vector<std::int32_t>(rows, 0), {}};
  TrainParams params = joint_params();
  params.lambda_l2 = 0.0f;
  const std::vector<JointObjective> objectives = {JointObjective::of(JointObjectiveKind::QueryRmse),
                                                  JointObjective::quantile(0.5f)};
  params.max_depth = 20;
  const JointTrainingSummary twenty = fit(params, data, objectives, 1);
  // A max_depth of 20 gives 20 stumps, the deepest at depth 19.
  ASSERT_EQ(twenty.model.stumps.size(), 20u);
  EXPECT_EQ(joint_node_depth(local_node_id(twenty.model.stumps.back().node_id)), 19u);
  // Deeper settings must give the same 20 stumps, and leaf-wise growth with room for 1000 leaves
  // also stops at 20.
  for (const std::uint16_t depth : {21, 40, 65535}) {
    SCOPED_TRACE(depth);
    params.max_depth = depth;
    expect_same_stumps(fit(params, data, objectives, 1).model.stumps, twenty.model.stumps);
    params.tree_growth = TreeGrowth::Leaf;
    params.max_leaves = 1000;
    EXPECT_EQ(fit(params, data, objectives, 1).model.stumps.size(), 20u);
    params.tree_growth = TreeGrowth::Level;
  }
}

// Mended: a continued model's per-output vectors must hold one value per
// output (the walks read K values from each).
TEST(JointFitTest, PriorStumpsWithAnotherOutputCountAreRefused) {
  const FitData data = fit_data(100, 3, 1, 14);
  const JointTrainingSummary three = fit(params_with(2), fit_data(100, 3, 3, 14), {kSquared, kSquared, kSquared}, 1);
  JointWarmStartState warm;
  warm.baselines = {0.0f};
  warm.prior_stumps = three.model.stumps;
  warm.initial_rounds_completed = 1;
  EXPECT_EQ(joint_error_of([&] { fit(params_with(2), data, {kSquared}, 1, warm); }),
            "warm-start: prior stump 0 carries 3 per-output values, expected n_outputs 1");
}

// The settings the joint trainer reads are refused with the single-output
// trainer's messages: each case's text is validate_train_params' own for
// the same record.
TEST(JointFitTest, SettingsTakeTheSingleOutputChecks) {
  const FitData data = fit_data(60, 3, 2, 15);
  const std::vector<JointObjective> two = {kSquared, kSquared};
  const std::vector<std::pair<const char*, std::function<void(TrainParams&)>>> cases = {
      {"learning rate 0", [](TrainParams& p) { p.learning_rate = 0.0f; }},
      {"learning rate 2", [](TrainParams& p) { p.learning_rate = 2.0f; }},
      {"learning rate NaN", [](TrainParams& p) { p.learning_rate = NAN; }},
      {"row subsample 0", [](TrainParams& p) { p.row_subsample = 0.0f; }},
      {"row subsample 1.5", [](TrainParams& p) { p.row_subsample = 1.5f; }},
      {"col subsample NaN", [](TrainParams& p) { p.col_subsample = NAN; }},
      {"lambda_l2 -1", [](TrainParams& p) { p.lambda_l2 = -1.0f; }},
      {"empty interaction group", [](TrainParams& p) { p.interaction_constraints = {{0}, {}}; }},
      {"max_leaves 1", [](TrainParams& p) { p.max_leaves = 1; }},
      {"penalty without split_penalty",
       [](TrainParams& p) {
         p.neutralization_config = NeutralizationConfig{1e-6f, 0.5f, NeutralizationKind::PerRoundGradient};
       }},
      {"dro radius NaN",
       [](TrainParams& p) {
         p.leaf_solver = LeafSolver::Dro;
         p.dro_config = DroConfig{NAN};
       }},
      {"depth_penalty_base -1",
       [](TrainParams& p) {
         p.morph_config = MorphConfig{};
         p.morph_config->depth_penalty_base = -1.0f;
       }},
      {"morph_rate 2",
       [](TrainParams& p) {
         p.morph_config = MorphConfig{};
         p.morph_config->morph_rate = 2.0f;
         p.morph_config->depth_penalty_base = 0.9f;
       }},
      {"warmup_frac 2",
       [](TrainParams& p) {
         p.morph_config = MorphConfig{};
         p.morph_config->depth_penalty_base = 0.9f;
         p.morph_config->lr_schedule = LrSchedule::WarmupCosine{2.0f};
       }},
      {"goss rates above 1", [](TrainParams& p) { p.boosting_mode = BoostingMode(BoostingMode::Goss{0.5f, 0.6f}); }},
      {"dart drop rate 1",
       [](TrainParams& p) {
         p.boosting_mode =
             BoostingMode(BoostingMode::Dart{1.0f, 1, DartNormalizeType::Tree, DartSampleType::Uniform});
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    TrainParams params = joint_params();
    change(params);
    std::string single_output;
    try {
      validate_train_params(params);
    } catch (const CoreError& error) {
      single_output = error.message();
    }
    // Makes sure each change really is rejected, so an empty message can never pass as a match.
    ASSERT_FALSE(single_output.empty());
    // n_estimators 0: the checks run before any round.
    EXPECT_EQ(joint_error_of([&] { fit(params, data, two, 0); }), single_output);
  }
  TrainParams gain = joint_params();
  gain.min_split_gain = -1.0f;
  // min_split_gain is checked with its own message.
  EXPECT_EQ(joint_error_of([&] { fit(gain, data, two, 0); }), "min_split_gain must be finite and >= 0");

  // Where the joint builders give a value a meaning of their own, it trains:
  // max_depth 0 grows one level, min_data_in_leaf 0 keeps one row a side.
  TrainParams zero = joint_params();
  zero.max_depth = 0;
  zero.min_data_in_leaf = 0;
  // max_depth 0 and min_data_in_leaf 0 fail validate_train_params, yet the joint fit accepts them
  // and grows trees.
  EXPECT_FALSE(fit(zero, data, two, 2).model.stumps.empty());
}

struct TargetCase {
  const char* name;
  JointObjective objective;
  // The message is empty when the value must pass.
  float bad_value;  // placed at row 7 of output 1
  std::optional<std::string> message;
};

// Output 1's targets are made positive, so only row 7 carries the bad value. Each case must give
// the same result with 0 rounds and with 2, which puts the checks before round 0. A non-finite
// value gets the general message; an out-of-domain finite value gets the objective's own message.
TEST(JointFitTest, ObjectiveSettingsAndTargetsAreCheckedBeforeTheFirstRound) {
  const FitData data = fit_data(30, 3, 2, 16);
  std::vector<std::vector<float>> positive = data.targets;
  for (float& y : positive[1]) y = std::fabs(y) + 0.5f;
  const JointObjective poisson = JointObjective::of(JointObjectiveKind::Poisson);
  const JointObjective gamma = JointObjective::of(JointObjectiveKind::Gamma);
  const JointObjective ndcg = JointObjective::of(JointObjectiveKind::RankNdcg);
  const std::vector<TargetCase> cases = {
      {"NaN squared error target", kSquared, NAN, "output 1 targets must be finite; row 7 has NaN"},
      {"infinite ranking label", ndcg, INFINITY, "output 1 targets must be finite; row 7 has inf"},
      {"NaN Poisson target", poisson, NAN, "output 1 targets must be finite; row 7 has NaN"},
      {"negative Poisson target", poisson, -1.0f,
       "output 1 (poisson): Poisson targets must be finite and non-negative; row 7 has -1"},
      {"zero Gamma target", gamma, 0.0f,
       "output 1 (gamma): Gamma targets must be finite and strictly positive (> 0); row 7 has 0"},
      {"negative Tweedie target", JointObjective::tweedie(1.5f), -0.25f,
       "output 1 (tweedie): Tweedie targets must be finite and non-negative; row 7 has -0.25"},
      {"zero Poisson and Tweedie targets pass", poisson, 0.0f, std::nullopt},
      {"negative squared error and ranking targets pass", ndcg, -2.0f, std::nullopt},
      {"Tweedie power 2", JointObjective::tweedie(2.0f), 1.0f,
       "invalid config: Tweedie variance_power must satisfy 1 < p < 2 (got 2); use the poisson objective for p=1 and "
       "the gamma objective for p=2"},
      {"quantile alpha 1.5", JointObjective::quantile(1.5f), 1.0f, "quantile_alpha must be finite and in (0.0, 1.0)"},
      {"quantile alpha 0", JointObjective::quantile(0.0f), 1.0f, "quantile_alpha must be finite and in (0.0, 1.0)"},
      {"quantile alpha NaN", JointObjective::quantile(NAN), 1.0f, "quantile_alpha must be finite and in (0.0, 1.0)"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> targets = positive;
    targets[1][7] = c.bad_value;
    const auto run = [&](std::size_t rounds) {
      fit_joint_multi_output_with_warm_start(joint_params(), 3, data.binned, targets,
                                             std::span<const std::int32_t>(data.group_ids), {{kSquared, c.objective}},
                                             rounds, {}, std::nullopt, nullptr);
    };
    EXPECT_EQ(joint_error_of([&] { run(0); }), c.message);
    EXPECT_EQ(joint_error_of([&] { run(2); }), c.message);
  }
  // The first of several bad rows is named, in output order.
  std::vector<std::vector<float>> targets = positive;
  targets[0][3] = INFINITY;
  targets[1][2] = NAN;
  // Output 0's row 3 is named ahead of output 1's row 2: output order comes before row order.
  const FitData bad{data.binned, targets, data.group_ids, {}};
  EXPECT_EQ(joint_error_of([&] { fit(joint_params(), bad, {kSquared, poisson}, 1); }),
            "output 0 targets must be finite; row 3 has inf");
  // Finite targets whose sum leaves the float range give no start value.
  const FitData huge{data.binned, {std::vector<float>(30, 3e38f), positive[1]}, data.group_ids, {}};
  EXPECT_EQ(joint_error_of([&] { fit(joint_params(), huge, {kSquared, poisson}, 0); }),
            "output 0 (squared_error) start value inf is not finite");
}

// An id count of 37 or 43 against 40 rows is refused, whether or not an objective needs groups.
TEST(JointFitTest, GroupIdsMustHaveOneIdPerRow) {
  const FitData data = fit_data(40, 3, 2, 17);
  for (const std::size_t length : {37u, 43u}) {
    SCOPED_TRACE(length);
    const std::vector<std::int32_t> ids(length, 0);
    for (const JointObjective second : {kSquared, JointObjective::of(JointObjectiveKind::RankNdcg)}) {
      EXPECT_EQ(joint_error_of([&] {
                  fit_joint_multi_output_with_warm_start(joint_params(), 3, data.binned, data.targets,
                                                         std::span<const std::int32_t>(ids), {{kSquared, second}}, 1,
                                                         {}, std::nullopt, nullptr);
                }),
                "group_id length " + std::to_string(length) + " does not match row_count 40");
    }
  }
}

// Values past the float range fail the round that made them, naming the
// output and the global round, instead of returning a model that scores NaN
// or inf.
TEST(JointFitTest, ARoundWhoseValuesTurnNonFiniteFails) {
  // Targets of +-3e38 in alternating rows, split by bin: their mean is
  // finite, each side's sum is not.
  std::vector<std::uint8_t> alternating(40);
  std::vector<std::vector<float>> targets(2);
  for (std::size_t r = 0; r < 40; ++r) {
    // Bins 0 and 1 alternate, and output 1's targets alternate ±3e38. Twenty rows of 3e38 on one
    // side sum to 6e39, which overflows.
    alternating[r] = static_cast<std::uint8_t>(r % 2);
    targets[0].push_back(static_cast<float>(r % 5));
    targets[1].push_back(r % 2 == 0 ? 3e38f : -3e38f);
  }
  const FitData data{BinnedMatrix::create(40, 1, 254, alternating), targets, std::vector<std::int32_t>(40, 0), {}};
  TrainParams params = joint_params();
  params.learning_rate = 1.0f;
  params.lambda_l2 = 0.0f;
  JointWarmStartState warm;
  warm.baselines = {0.0f, 0.0f};
  // Starting at 6 completed rounds, the message names global round 6.
  warm.initial_rounds_completed = 6;
  EXPECT_EQ(joint_error_of([&] { fit(params, data, {kSquared, kSquared}, 3, warm); }),
            "round 6 turned output 1 (squared_error) non-finite: a node value is inf; lower learning_rate or rescale "
            "that output's targets");

  // Finite node values that carry a prediction past the float range: row 0
  // starts at the largest float and shares its leaf with row 1, whose
  // gradient moves the leaf up by about 2^104, the float spacing there.
  std::vector<std::uint8_t> bins = {0, 0, 1, 1};
  const BinnedMatrix binned = BinnedMatrix::create(4, 1, 254, bins);
  const std::vector<std::vector<float>> edge_targets = {{FLT_MAX, 0x1p105f, 0.0f, 0.0f}};
  JointWarmStartState zero;  // the targets' own mean is past the float range
  zero.baselines = {0.0f};
  const std::vector<JointObjective> squared = {kSquared};  // the state borrows it
  JointTrainingState state;
  start_joint_training(state, params, 1, binned, edge_targets, std::nullopt, squared, 1, {}, zero, nullptr);
  // Overwritten after the start, so row 0 begins at the largest float.
  state.predictions[0] = {FLT_MAX, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(joint_error_of([&] { run_joint_round(state, 0); }),
            "round 0 turned output 0 (squared_error) non-finite: row 0 predicts inf; lower learning_rate or rescale "
            "that output's targets");
}

// An undamaged continuation passes. Each damaged field is named together with its index, its side
// and its value.
TEST(JointFitTest, WarmStartValuesMustBeFinite) {
  const FitData data = fit_data(60, 3, 2, 19);
  const JointTrainingSummary prior = fit(params_with(2), data, {kSquared, kSquared}, 2);
  ASSERT_GE(prior.model.stumps.size(), 2u);
  const auto continue_with = [&](const std::function<void(JointWarmStartState&)>& damage) {
    JointWarmStartState warm;
    warm.baselines = prior.baselines;
    warm.prior_stumps = prior.model.stumps;
    warm.initial_rounds_completed = prior.rounds_completed;
    damage(warm);
    return joint_error_of([&] { fit(params_with(2), data, {kSquared, kSquared}, 1, std::move(warm)); });
  };
  EXPECT_EQ(continue_with([](JointWarmStartState&) {}), std::nullopt);
  EXPECT_EQ(continue_with([](JointWarmStartState& w) { w.baselines[1] = NAN; }),
            "warm-start: init_baselines[1] NaN is not finite");
  EXPECT_EQ(continue_with([](JointWarmStartState& w) { w.prior_stumps[1].multi_output_values->second[1] = -INFINITY; }),
            "warm-start: prior stump 1 has a non-finite right value -inf for output 1");
  EXPECT_EQ(continue_with([](JointWarmStartState& w) { w.prior_stumps[0].multi_output_values->first[0] = NAN; }),
            "warm-start: prior stump 0 has a non-finite left value NaN for output 0");
  EXPECT_EQ(continue_with([](JointWarmStartState& w) { w.prior_stumps[1].weight = INFINITY; }),
            "warm-start: prior stump 1 has a non-finite tree weight inf");
}

// The interrupt check runs before every round, on the calling thread; when
// it reports, the fit unwinds with Interrupted.
std::size_t joint_interrupt_checks = 0;
std::size_t joint_interrupt_at = 0;

// Counts every call and reports on the joint_interrupt_at-th one. At 0 the incremented count never
// matches, so it never reports.
bool joint_interrupt_on_call() noexcept { return ++joint_interrupt_checks == joint_interrupt_at; }

// Reporting on the 3rd check stops the fit after exactly 3 checks, one before each of rounds 0 to
// 2, so round 2 never runs. Four rounds with a silent check take exactly 4 checks.
TEST(JointFitTest, AnInterruptStopsTheFitBeforeTheNextRound) {
  const FitData data = fit_data(200, 3, 2, 20);
  const ScopedInterruptCheck check(&joint_interrupt_on_call);
  joint_interrupt_checks = 0;
  joint_interrupt_at = 3;
  EXPECT_THROW(fit(params_with(3), data, {kSquared, kSquared}, 10), Interrupted);
  EXPECT_EQ(joint_interrupt_checks, 3u);
  // A check that never reports leaves the fit as it is: one look per round.
  joint_interrupt_checks = 0;
  joint_interrupt_at = 0;
  EXPECT_EQ(fit(params_with(3), data, {kSquared, kSquared}, 4).rounds_completed, 4u);
  EXPECT_EQ(joint_interrupt_checks, 4u);
}

// A tree of more than a few milliseconds of work looks for an interrupt
// before each level's job (or leaf's) and in its tasks: one round whose
// second check reports stops inside the tree.
TEST(JointFitTest, AnInterruptStopsALongTree) {
  // 100000 rows, depth 12 and up to 2000 leaves make a tree long enough for checks inside it. The
  // second check reports, and the count stays at 2 on 1 thread and on 4, so no check runs after
  // the report.
  const FitData data = fit_data(100000, 8, 2, 21);
  for (const TreeGrowth growth : {TreeGrowth::Level, TreeGrowth::Leaf}) {
    TrainParams params = params_with(12, growth);
    params.max_leaves = 2000;
    params.min_data_in_leaf = 1;
    for (const std::size_t threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(growth)) + " threads " + std::to_string(threads));
      const ScopedPoolSizeOverride pool(threads);
      const ScopedInterruptCheck check(&joint_interrupt_on_call);
      joint_interrupt_checks = 0;
      joint_interrupt_at = 2;
      EXPECT_THROW(fit(params, data, {kSquared, kSquared}, 1), Interrupted);
      EXPECT_EQ(joint_interrupt_checks, 2u);
    }
  }
}

}  // namespace
}  // namespace quorlane
