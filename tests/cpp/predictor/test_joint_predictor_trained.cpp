// The joint predictor on models of the joint trainer: scoring the training
// bins (the missing bin passed as NaN) gives the trainer's own final
// predictions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/joint/fit.h"
#include "engine/joint/joint_fixtures.h"
#include "engine/joint/objective.h"
#include "engine/joint/round.h"
#include "engine/joint/tree_builder.h"
#include "predictor/joint_predictor.h"

namespace quorlane {
namespace {

// One training configuration; a tolerance of 0 demands bit-identical scores, any other value an
// absolute bound.
struct TrainedCase {
  const char* name;
  TreeGrowth growth;
  BoostingMode mode;
  std::vector<JointObjective> objectives;
  bool categorical;
  // DART reweights trees after they entered the trainer's predictions, which
  // the stored weights reproduce up to rounding only.
  float tolerance;
};

TEST(JointPredictorTrainedTest, ScoringTheTrainingBinsGivesTheTrainersPredictions) {
  const std::size_t rows = 600;
  const std::size_t features = 5;
  // Random bins below 254 for all five features; feature 4 is overwritten next.
  std::vector<std::uint8_t> bins = testing::random_bins(rows, features, 254, 3, 17).row_major.u8;
  // Feature 4 takes bin 255, the missing bin, on every 23rd row (rows 0, 23, 46, ...) and r % 6
  // elsewhere, so it holds six categories 0 to 5; row 7, for example, gets bin 1.
  for (std::size_t r = 0; r < rows; ++r) bins[r * features + 4] = r % 23 == 0 ? 255 : static_cast<std::uint8_t>(r % 6);
  const BinnedMatrix binned = BinnedMatrix::create(rows, features, 254, bins);
  std::vector<std::vector<float>> targets = testing::random_targets(binned, 3, 4);
  // The third target becomes nonnegative, as the Poisson and Tweedie objectives placed third in
  // the cases need; a row with the missing bin adds 255 % 6 = 3.
  for (std::size_t r = 0; r < rows; ++r)
    targets[2][r] = std::fabs(targets[2][r]) + static_cast<float>(bins[r * 5 + 4] % 6);
  std::vector<std::int32_t> groups(rows);
  // Consecutive blocks of 12 rows form 50 query groups for the ranking objective.
  for (std::size_t r = 0; r < rows; ++r) groups[r] = static_cast<std::int32_t>(r / 12);

  const JointObjective squared = JointObjective::of(JointObjectiveKind::SquaredError);
  const JointObjective poisson = JointObjective::of(JointObjectiveKind::Poisson);
  const BoostingMode standard{BoostingMode::Standard{}};
  const TrainedCase cases[] = {
      {"level-wise", TreeGrowth::Level, standard, {squared, JointObjective::quantile(0.3f), poisson}, false, 0.0f},
      {"leaf-wise, categorical",
       TreeGrowth::Leaf,
       standard,
       {squared, JointObjective::of(JointObjectiveKind::RankNdcg), JointObjective::tweedie(1.4f)},
       true,
       0.0f},
      {"goss",
       TreeGrowth::Level,
       BoostingMode{BoostingMode::Goss{0.3f, 0.2f}},
       {squared, squared, poisson},
       false,
       0.0f},
      {"dart",
       TreeGrowth::Level,
       BoostingMode{BoostingMode::Dart{0.5f, 2, DartNormalizeType::Tree, DartSampleType::Uniform}},
       {squared, squared, poisson},
       false,
       1e-4f},
  };
  for (const TrainedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrainParams params = testing::joint_params();
    params.tree_growth = c.growth;
    params.max_leaves = 9;
    params.boosting_mode = c.mode;
    // Only the categorical case declares feature 4 categorical, with the six categories its bins
    // hold.
    const std::vector<JointCategoricalFeature> categorical =
        c.categorical ? std::vector<JointCategoricalFeature>{{4, 6}} : std::vector<JointCategoricalFeature>{};
    JointTrainingState state;
    start_joint_training(state, params, features, binned, targets, std::span<const std::int32_t>(groups), c.objectives,
                         6, categorical, std::nullopt, nullptr);
    std::uint64_t trees = 0;
    while (trees < 6 && run_joint_round(state, trees) == JointRoundOutcome::TreeAdded) ++trees;
    ASSERT_GE(trees, 3u);
    const JointTrainingSummary summary = finish_joint_training(state);

    // The model goes through its artifact bytes, with the trainer's baselines supplied apart from
    // them.
    const JointPredictor predictor =
        JointPredictor::from_artifact_bytes(summary.model.to_artifact_bytes(), summary.baselines);
    std::vector<float> values(bins.size());
    for (std::size_t i = 0; i < bins.size(); ++i) {
      // Bins become their own numeric values and the missing bin becomes NaN, so the predictor
      // sees what the trainer's bins encoded.
      values[i] = bins[i] == 255 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(bins[i]);
    }
    const std::vector<float> scores = predictor.predict_batch(values, features);
    // Scores are row-major with three outputs per row, read back at r * 3 + k.
    ASSERT_EQ(scores.size(), rows * 3);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < 3; ++k) {
        const float expected = state.predictions[k][r];
        if (c.tolerance == 0.0f) {
          // Comparing bit patterns also tells +0 from -0 and catches any rounding difference.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[r * 3 + k]), std::bit_cast<std::uint32_t>(expected))
              << "row " << r << " output " << k;
        } else {
          ASSERT_NEAR(scores[r * 3 + k], expected, c.tolerance) << "row " << r << " output " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorlane
