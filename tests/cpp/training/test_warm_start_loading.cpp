/*
 * Tests loading a serialized model as a warm start, for single-output models and for multiclass
 * models. Each loader takes artifact bytes plus the training data's feature count, and the
 * multiclass one also takes the class count. The tests check the loaded stumps, the rounds
 * completed (derived from the largest tree index), the baselines, and the DART tree weights. Those
 * weights are produced only when some weight differs from 1 by more than float epsilon. The tests
 * also check the refusal messages for a feature or class count mismatch and for a NaN base score.
 */
#include "training/warm_start_loading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/error.h"
#include "model/multiclass_model.h"
#include "model/trained_model.h"
#include "error_text.h"

namespace quorlane {
namespace {

using testing::engine_error_message;

// The tree index is placed above bit 20 of node_id, where the loader reads it back. The leaves are
// constants -1 and +1, and the test varies only the feature and weight.
TrainedStump stump(std::uint32_t tree, std::uint32_t feature, float weight) {
  TrainedStump s;
  s.node_id = tree << 20;
  s.feature_index = feature;
  s.left_value = LeafValue::constant(-1.0f);
  s.right_value = LeafValue::constant(1.0f);
  s.weight = weight;
  return s;
}

// Trees 0 and 3 of a model on 3 features.
TrainedModel single_output_model(float second_weight) {
  TrainedModel model;
  model.feature_count = 3;
  model.base_score = 0.25f;
  // Tree indices 0 and 3 leave a gap, so rounds completed is 3 + 1 = 4 rather than the stump count
  // 2.
  model.stumps = {stump(0, 2, 1.0f), stump(3, 0, second_weight)};
  return model;
}

TEST(WarmStartLoading, FillsTheStateFromTheModelAndItsTreeWeightsOnlyWhenOneDiffersFromOne) {
  const WarmStartState state = load_warm_start(single_output_model(0.5f).to_artifact_bytes(), 3);
  EXPECT_EQ(state.stumps.size(), 2u);
  EXPECT_EQ(state.initial_rounds_completed, 4u) << "the largest tree index plus 1";
  EXPECT_EQ(state.baseline, 0.25f);
  EXPECT_EQ(state.initial_dart_tree_weights, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_FALSE(state.initial_ema_stats.has_value());

  // 1 + epsilon is the next float above 1. The loader treats it as 1, so no tree weights are
  // produced.
  const float within_epsilon = 1.0f + std::numeric_limits<float>::epsilon();
  const WarmStartState plain = load_warm_start(single_output_model(within_epsilon).to_artifact_bytes(), 3);
  EXPECT_FALSE(plain.initial_dart_tree_weights.has_value());
}

TEST(WarmStartLoading, RefusesAModelOfAnotherWidthOrWithANonFiniteBaseScore) {
  const std::vector<std::uint8_t> bytes = single_output_model(1.0f).to_artifact_bytes();
  // A model built on 3 features is refused for 4-feature training data, with the counts in this
  // order in the message.
  EXPECT_EQ(engine_error_message([&] { load_warm_start(bytes, 4); }),
            "init_model feature_count 3 does not match training data feature_count 4; init_model is the model "
            "passed as `init_artifact_bytes`");
  TrainedModel nan_base = single_output_model(1.0f);
  nan_base.base_score = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(engine_error_message([&] { load_warm_start(nan_base.to_artifact_bytes(), 3); }),
            "warm-start: init_model base_score NaN is not finite; init_model is the model passed as "
            "`init_artifact_bytes`");
}

// Class 0 has trees 0 and 1, class 1 only tree 1: the weights are laid out
// by tree index, round-major, with 1.0 for the tree class 1 lacks.
TEST(WarmStartLoading, MulticlassTreeWeightsAreAlignedByTreeIndex) {
  MultiClassTrainedModel model;
  model.num_classes = 2;
  model.feature_count = 3;
  model.class_baselines = {0.0f, 0.5f};
  // Class 0 holds trees 0 and 1 (weights 0.5, 0.25) and class 1 holds only tree 1 (0.75). Round 0
  // gives 0.5 and 1.0 (filled in for the missing tree), and round 1 gives 0.25 and 0.75. Rounds
  // completed is 1 + 1 = 2.
  model.class_stumps = {{stump(0, 0, 0.5f), stump(1, 1, 0.25f)}, {stump(1, 2, 0.75f)}};
  const std::vector<std::uint8_t> bytes = model.to_artifact_bytes();
  const MultiClassWarmStartState state = load_multiclass_warm_start(bytes, 3, 2);
  EXPECT_EQ(state.initial_rounds_completed, 2u);
  EXPECT_EQ(state.initial_dart_tree_weights, (std::vector<float>{0.5f, 1.0f, 0.25f, 0.75f}));
  EXPECT_EQ(state.baselines, (std::vector<float>{0.0f, 0.5f}));

  // The class count and the feature count are each checked against training, and each mismatch has
  // its own message.
  EXPECT_EQ(engine_error_message([&] { load_multiclass_warm_start(bytes, 3, 3); }),
            "init_model num_classes 2 does not match training num_classes 3; init_model is the model passed as "
            "`init_artifact_bytes`");
  EXPECT_EQ(engine_error_message([&] { load_multiclass_warm_start(bytes, 2, 2); }),
            "init_model feature_count 3 does not match training data feature_count 2; init_model is the model "
            "passed as `init_artifact_bytes`");
}

}  // namespace
}  // namespace quorlane
