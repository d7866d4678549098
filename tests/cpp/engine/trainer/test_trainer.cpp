/*
 * Tests Trainer construction: create validates the parameters and reports only the first failing
 * check, as a Core error. with_categorical_features consumes the trainer and returns one that
 * holds exactly the given list, and an empty list clears it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "engine/trainer/capture_error.h"
#include "engine/trainer/fit_request.h"  // compiled here so the header stays self-contained
#include "engine/trainer/fixtures.h"
#include "engine/trainer/trainer.h"

namespace quorlane {
namespace {

using testing::capture_engine_error;
using testing::valid_params;

TEST(TrainerTest, CreateRefusesInvalidParametersWithTheFirstCoreError) {
  TrainParams params = valid_params();
  params.learning_rate = 0.0f;
  params.max_depth = 0;  // hidden behind the learning rate
  const auto error = capture_engine_error([&] { Trainer::create(params); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), EngineError::Kind::Core);
  ASSERT_TRUE(error->core());
  // learning_rate is checked before max_depth, and the open lower bound in the message means 0.0
  // itself is refused.
  EXPECT_EQ(*error->core(), CoreError::invalid_config("learning_rate must be in (0.0, 1.0]"));
}

TEST(TrainerTest, CategoricalFeatures) {
  TrainParams params = valid_params();
  params.min_split_gain = 0.25f;
  Trainer trainer = Trainer::create(params);
  EXPECT_TRUE(trainer.categorical_features().empty());
  EXPECT_EQ(trainer.params().min_split_gain, 0.25f);

  // The list comes back in the order given, not sorted by feature index.
  trainer = std::move(trainer).with_categorical_features({{3, 5}, {1, 2}});
  EXPECT_EQ(trainer.categorical_features(), (std::vector<CategoricalFeature>{{3, 5}, {1, 2}}));
  trainer = std::move(trainer).with_categorical_features({});
  EXPECT_TRUE(trainer.categorical_features().empty());
}

}  // namespace
}  // namespace quorlane
