/*
 * Tests how split_selection_options_for_training builds SplitSearchOptions from TrainParams, the
 * binned matrix and the experiment environment variables. The fixture clears those variables
 * before each test, so every case starts from the defaults and sets only what it checks. The cases
 * show four rules. The three regularisation overrides replace the parameters only when all three
 * parameters are zero. The leaf-magnitude floor comes from the environment whatever the
 * parameters. A malformed variable fails even when its value would be ignored. The missing bin
 * follows the training matrix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "engine/trainer/capture_error.h"
#include "engine/trainer/fixtures.h"
#include "engine/trainer/scoped_env.h"
#include "engine/trainer/split_options_for_training.h"
#include "engine/trainer/switches.h"

namespace quorlane {
namespace {

using testing::capture_engine_error;
using testing::ScopedEnv;
using testing::valid_params;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class SplitOptionsForTrainingTest : public ::testing::Test {
 protected:
  // Runs before every test so that no experiment variable already set in the process leaks into
  // the expected defaults.
  void SetUp() override { testing::clear_experiment_env(env_); }
  ScopedEnv env_;
  // Shared 8-bit matrix whose missing bin is the 255 that the defaults test expects.
  BinnedMatrix binned_ = testing::dense_binned(4, 2);
};

TEST_F(SplitOptionsForTrainingTest, DefaultsWithoutVariables) {
  const SplitSearchOptions o = split_selection_options_for_training(valid_params(), binned_);
  EXPECT_EQ(o.lambda_l2, 0.0f);
  EXPECT_EQ(o.lambda_l1, 0.0f);
  EXPECT_EQ(o.min_child_hessian, 0.0f);
  EXPECT_EQ(o.min_abs_leaf_value, 0.0f);
  EXPECT_FALSE(o.uncertainty_coefficient);
  EXPECT_EQ(o.missing_bin, 255u);

  // The environment-only builder takes neither params nor a matrix, yet it gives the same missing
  // bin 255 and no uncertainty coefficient.
  const SplitSearchOptions from_env = split_selection_options_from_env();
  EXPECT_EQ(from_env.missing_bin, 255u);
  EXPECT_FALSE(from_env.uncertainty_coefficient);
}

TEST_F(SplitOptionsForTrainingTest, RegularisationOverrideIsAllOrNothing) {
  env_.set(kEnvSplitL2, "0.5");
  env_.set(kEnvSplitL1, "0.25");
  env_.set(kEnvMinChildHess, "2");
  struct Case {
    const char* name;
    float l2, l1, hess;
    bool from_env;
  };
  // The variables are set once and each case varies only the parameters. Cases with from_env true
  // have all three parameters at zero, and negative zero compares equal to zero, so they take 0.5,
  // 0.25 and 2 from the variables. Any non-zero parameter, even a NaN l2, keeps all three
  // parameters as given.
  const Case cases[] = {
      {"all zero", 0.0f, 0.0f, 0.0f, true},       {"negative zeros count as zero", -0.0f, -0.0f, -0.0f, true},
      {"l1 set", 0.0f, 0.1f, 0.0f, false},        {"l2 set", 1.0f, 0.0f, 0.0f, false},
      {"hessian set", 0.0f, 0.0f, 0.001f, false}, {"NaN is not zero", kNaN, 0.0f, 0.0f, false},
  };
  for (const Case& c : cases) {
    TrainParams params = valid_params();
    params.lambda_l2 = c.l2;
    params.lambda_l1 = c.l1;
    params.min_child_hessian = c.hess;
    const SplitSearchOptions o = split_selection_options_for_training(params, binned_);
    if (c.from_env) {
      EXPECT_EQ(o.lambda_l2, 0.5f) << c.name;
      EXPECT_EQ(o.lambda_l1, 0.25f) << c.name;
      EXPECT_EQ(o.min_child_hessian, 2.0f) << c.name;
    } else {
      // NaN never equals itself, so the l2 check accepts either exact equality or NaN on both
      // sides.
      EXPECT_TRUE(o.lambda_l2 == c.l2 || (std::isnan(c.l2) && std::isnan(o.lambda_l2))) << c.name;
      EXPECT_EQ(o.lambda_l1, c.l1) << c.name;
      EXPECT_EQ(o.min_child_hessian, c.hess) << c.name;
    }
  }
}

TEST_F(SplitOptionsForTrainingTest, LeafMagnitudeAlwaysFromTheEnvironment) {
  env_.set(kEnvSplitMinLeafMagnitude, "0.01");
  TrainParams params = valid_params();
  params.lambda_l2 = 3.0f;
  // lambda_l2 = 3 blocks the regularisation override, but min_abs_leaf_value is still 0.01 from
  // its variable, as it is with the default parameters.
  EXPECT_EQ(split_selection_options_for_training(params, binned_).min_abs_leaf_value, 0.01f);
  EXPECT_EQ(split_selection_options_for_training(valid_params(), binned_).min_abs_leaf_value, 0.01f);
}

TEST_F(SplitOptionsForTrainingTest, MalformedVariablesFailEvenWhenUnused) {
  TrainParams params = valid_params();
  params.lambda_l2 = 1.0f;
  params.lambda_l1 = 1.0f;
  params.min_child_hessian = 1.0f;
  env_.set(kEnvSplitL1, "abc");
  // All three parameters are non-zero, so the overrides would not be applied, yet the unparseable
  // L1 text still raises InvalidConfig.
  auto error = capture_engine_error([&] { split_selection_options_for_training(params, binned_); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), EngineError::Kind::InvalidConfig);
  EXPECT_EQ(error->message(), "QUORLANE_EXPERIMENT_SPLIT_L1 must be a finite, non-negative f32 value");

  env_.set(kEnvSplitL2, "abc");
  env_.set(kEnvSplitL1, "-1");
  // With L2 unparseable and L1 negative, only the L2 message is reported, so L2 is read before L1
  // and reading stops at the first fault.
  error = capture_engine_error([&] { split_selection_options_for_training(params, binned_); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "QUORLANE_EXPERIMENT_SPLIT_L2 must be a finite, non-negative f32 value");
}

TEST_F(SplitOptionsForTrainingTest, UncertaintyPenaltyOnlyForThePositiveRobustRadius) {
  struct Case {
    LeafSolver solver;
    std::optional<float> radius;
    std::optional<float> expected;
  };
  // Only the Dro solver with a radius above zero yields a coefficient, equal to that radius. A
  // zero or negative-zero radius, an absent dro_config, or the Standard solver with any radius
  // yields none.
  const Case cases[] = {
      {LeafSolver::Dro, 0.05f, 0.05f},
      {LeafSolver::Dro, 0.0f, std::nullopt},
      {LeafSolver::Dro, -0.0f, std::nullopt},
      {LeafSolver::Dro, std::nullopt, std::nullopt},
      {LeafSolver::Standard, 0.05f, std::nullopt},
      {LeafSolver::Standard, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TrainParams params = valid_params();
    params.leaf_solver = c.solver;
    if (c.radius) params.dro_config = DroConfig{*c.radius};
    EXPECT_EQ(split_selection_options_for_training(params, binned_).uncertainty_coefficient, c.expected);
  }
}

TEST_F(SplitOptionsForTrainingTest, MissingBinOfTheTrainingMatrix) {
  // A 16-bit matrix with max_bin 1022 and missing bin 1023: the options take 1023 from the matrix
  // instead of the 8-bit 255.
  const BinnedMatrix wide = BinnedMatrix::new_u16(2, 1, 1022, 1023, {0, 1023});
  EXPECT_EQ(split_selection_options_for_training(valid_params(), wide).missing_bin, 1023u);
}

}  // namespace
}  // namespace quorlane
