/*
 * Tests the training validators and numeric helpers that run before fitting. Alignment checks
 * validate the binned matrix before comparing row and feature counts. Gradient checks report a
 * wrong length before any bad value. Neutralization checks decide which kinds get a per-round
 * config, which need factor exposures, and when pre-target residualisation runs. The helpers
 * compute per-feature means over finite values, weighted population target variance, and the share
 * of used (feature, bin) slots, which is compared with a set-based reference on pseudo-random
 * matrices. Failures are EngineError values caught by capture_engine_error and compared by kind
 * and exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/trainer/capture_error.h"
#include "engine/trainer/fixtures.h"
#include "engine/trainer/validate.h"

namespace quorlane {
namespace {

using testing::capture_engine_error;
using testing::make_binned;
using testing::make_dataset;
using testing::valid_params;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sets only the kind and the ridge lambda; every other field keeps its default.
NeutralizationConfig neutralization(NeutralizationKind kind, float lambda = 0.0f) {
  NeutralizationConfig c;
  c.kind = kind;
  c.ridge_lambda = lambda;
  return c;
}

// A single constant factor column; each test picks the row count to match or to miss the dataset's
// rows.
FactorExposureMatrix ones_exposures(std::size_t rows) {
  return FactorExposureMatrix::create(rows, 1, std::vector<float>(rows, 1.0f));
}

TEST(TrainingAlignmentTest, ChecksTheMatrixThenRowsThenFeatures) {
  const auto zeros = [](std::size_t, std::size_t) -> std::uint8_t { return 0; };
  // 99 rows, 3 features, max_bin 10, every bin 0.
  const BinnedMatrix good = make_binned(99, 3, 10, zeros);
  BinnedMatrix bad_bins = good;
  bad_bins.row_major.u8[5] = 11;  // above max_bin, not the missing bin

  struct Case {
    const char* name;
    TrainingDataset dataset;
    const BinnedMatrix* binned;
    EngineError::Kind kind;
    std::string message;
  };
  // The cases show the order of the checks. The first dataset has 100 rows and 2 features, both
  // wrong, yet the matrix error wins. The second has the same two mismatches and reports rows. The
  // third has 99 rows, so only the feature count is left to fail.
  const Case cases[] = {
      {"invalid matrix first", make_dataset(2, std::vector<float>(100)), &bad_bins, EngineError::Kind::Core,
       "validation error: bin value 11 exceeds max_bin 10"},
      {"rows", make_dataset(2, std::vector<float>(100)), &good, EngineError::Kind::ContractViolation,
       "dataset row_count 100 does not match binned row_count 99"},
      {"features", make_dataset(4, std::vector<float>(99)), &good, EngineError::Kind::ContractViolation,
       "dataset feature_count 4 does not match binned feature_count 3"},
  };
  for (const Case& c : cases) {
    const auto error = capture_engine_error([&] { validate_training_alignment(c.dataset, *c.binned); });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), c.kind) << c.name;
    EXPECT_EQ(error->message(), c.message) << c.name;
  }
  // A dataset with 3 features and 99 rows against the valid matrix passes.
  EXPECT_FALSE(capture_engine_error([&] { validate_training_alignment(make_dataset(3, std::vector<float>(99)), good); }));

  // The wrapped error is the matrix validator's own value.
  const auto wrapped = capture_engine_error([&] { validate_training_alignment(make_dataset(3, std::vector<float>(99)), bad_bins); });
  ASSERT_TRUE(wrapped && wrapped->core());
  EXPECT_EQ(*wrapped->core(), CoreError::validation("bin value 11 exceeds max_bin 10"));
}

TEST(GradientPairCheckTest, LengthThenValues) {
  const float subnormal = 1e-40f;
  ASSERT_GT(subnormal, 0.0f);
  struct Case {
    GradientPair pair;
    bool valid;
  };
  // A pair is valid when both values are finite and the hessian is above zero. Any finite gradient
  // passes, including -0.0 and 1e30, and so does a subnormal hessian. A hessian of 0, -0 or below
  // fails, as does NaN or infinity in either value.
  const Case cases[] = {
      {{0.5f, 1.0f}, true},     {{-0.0f, 1.0f}, true},   {{1e30f, subnormal}, true}, {{0.0f, 0.0f}, false},
      {{0.0f, -0.0f}, false},   {{0.0f, -1.0f}, false},  {{kNaN, 1.0f}, false},      {{kInf, 1.0f}, false},
      {{1.0f, kInf}, false},    {{1.0f, kNaN}, false},
  };
  for (const Case& c : cases) {
    // Each candidate sits at index 1 behind a valid pair, so the value check has to scan past the
    // first row.
    const std::vector<GradientPair> pairs = {{1.0f, 1.0f}, c.pair};
    const auto error = capture_engine_error([&] { validate_gradient_pairs(pairs, 2); });
    EXPECT_EQ(!error, c.valid) << c.pair.gradient << "/" << c.pair.hessian;
    if (error) {
      EXPECT_EQ(error->kind(), EngineError::Kind::ContractViolation);
      EXPECT_EQ(error->message(), "objective produced invalid gradient/hessian values");
    }
    // The length-only check never looks at the values.
    EXPECT_FALSE(capture_engine_error([&] { validate_gradient_pair_length(pairs, 2); }));
  }

  // The length is reported before any value.
  const std::vector<GradientPair> short_pairs = {{kNaN, 0.0f}, {1.0f, 1.0f}};
  // Both checks get two pairs for a row count of 3. The NaN at index 0 would fail the value check,
  // yet both report the count message.
  for (const auto& check : {validate_gradient_pairs, validate_gradient_pair_length}) {
    const auto error = capture_engine_error([&] { check(short_pairs, 3); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "objective returned 2 gradients for row_count 3");
  }
}

TEST(NeutralizationContractTest, GradientConfigOnlyForPerRoundKinds) {
  TrainParams params = valid_params();
  // The default parameters carry no neutralization, so no gradient config is returned.
  EXPECT_FALSE(gradient_neutralization_config(params));
  const struct {
    NeutralizationKind kind;
    bool present;
  } cases[] = {{NeutralizationKind::None, false},
               {NeutralizationKind::PreTarget, false},
               {NeutralizationKind::PerRoundGradient, true},
               {NeutralizationKind::SplitPenalty, true}};
  // Only PerRoundGradient and SplitPenalty return a config, and it comes back with the same kind,
  // ridge_lambda and split_penalty that were set.
  for (const auto& c : cases) {
    NeutralizationConfig config = neutralization(c.kind, 0.5f);
    config.split_penalty = 0.25f;
    params.neutralization_config = config;
    const auto got = gradient_neutralization_config(params);
    ASSERT_EQ(got.has_value(), c.present);
    if (got) {
      EXPECT_EQ(got->kind, c.kind);
      EXPECT_EQ(got->ridge_lambda, 0.5f);
      EXPECT_EQ(got->split_penalty, 0.25f);
    }
  }
}

TEST(NeutralizationContractTest, FitContractForSupport) {
  struct Case {
    const char* name;
    std::optional<NeutralizationKind> kind;
    std::optional<std::size_t> exposure_rows;  // absent: no exposures
    bool supports_pre_target;
    const char* message;  // nullptr: passes
  };
  // supports_pre_target is the caller's flag saying whether its training path can take pre_target.
  // The messages show the order of the checks: exposures present or required, then row count, then
  // pre-target support. Exposures with no neutralization fail even when support is true. The
  // per-round and split-penalty kinds never consult the flag, so split penalty with 12 rows passes
  // with the flag false.
  const Case cases[] = {
      {"none without exposures", std::nullopt, std::nullopt, false, nullptr},
      {"none with exposures", std::nullopt, 12, true, "factor_exposures were provided but neutralization='none'"},
      {"per-round without exposures", NeutralizationKind::PerRoundGradient, std::nullopt, false,
       "factor_exposures are required when neutralization is active"},
      {"split penalty without exposures", NeutralizationKind::SplitPenalty, std::nullopt, true,
       "factor_exposures are required when neutralization is active"},
      {"exposure rows", NeutralizationKind::PerRoundGradient, 10, false,
       "factor_exposures row_count 10 does not match training row_count 12"},
      {"pre-target rows checked first", NeutralizationKind::PreTarget, 10, false,
       "factor_exposures row_count 10 does not match training row_count 12"},
      {"pre-target exposures checked first", NeutralizationKind::PreTarget, std::nullopt, false,
       "factor_exposures are required when neutralization is active"},
      {"pre-target unsupported", NeutralizationKind::PreTarget, 12, false,
       "neutralization='pre_target' is only supported for GBMRegressor squared-error training; in this module that "
       "is objective='squared_error' without a `custom_objective_fn`, in the `train_regression_artifact` "
       "functions"},
      {"pre-target supported", NeutralizationKind::PreTarget, 12, true, nullptr},
      {"split penalty", NeutralizationKind::SplitPenalty, 12, false, nullptr},
  };
  for (const Case& c : cases) {
    TrainParams params = valid_params();
    if (c.kind) params.neutralization_config = neutralization(*c.kind);
    // Every case trains on 12 rows with 2 features, so 10 exposure rows miss and 12 match.
    TrainingDataset dataset = make_dataset(2, std::vector<float>(12));
    if (c.exposure_rows) dataset.factor_exposures = ones_exposures(*c.exposure_rows);
    const auto error = capture_engine_error(
        [&] { validate_neutralization_fit_contract_for_support(params, dataset, c.supports_pre_target); });
    if (!c.message) {
      // On the passing path error is empty, and the streamed error->what() is evaluated only if
      // the expectation fails, when error holds a value.
      EXPECT_FALSE(error) << c.name << ": " << error->what();
      continue;
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), EngineError::Kind::ContractViolation) << c.name;
    EXPECT_EQ(error->message(), c.message) << c.name;
  }
}

TEST(NeutralizationContractTest, WarmStartNeedsExposures) {
  const std::string message =
      "neutralized warm-start training requires factor_exposures to be supplied; pass the same matrix used for the "
      "initial fit";
  // For each active kind, warm-starting without exposures fails. Passing false for the warm-start
  // flag or supplying exposures lets it pass.
  for (const auto kind :
       {NeutralizationKind::PreTarget, NeutralizationKind::PerRoundGradient, NeutralizationKind::SplitPenalty}) {
    TrainParams params = valid_params();
    params.neutralization_config = neutralization(kind);
    TrainingDataset dataset = make_dataset(1, std::vector<float>(4));
    const auto error = capture_engine_error([&] { validate_warm_start_neutralization_contract(params, true, dataset); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), EngineError::Kind::ContractViolation);
    EXPECT_EQ(error->message(), message);
    EXPECT_FALSE(capture_engine_error([&] { validate_warm_start_neutralization_contract(params, false, dataset); }));
    dataset.factor_exposures = ones_exposures(4);
    EXPECT_FALSE(capture_engine_error([&] { validate_warm_start_neutralization_contract(params, true, dataset); }));
  }
  const TrainingDataset dataset = make_dataset(1, std::vector<float>(4));
  // Without neutralization, warm-starting needs no exposures.
  EXPECT_FALSE(capture_engine_error([&] { validate_warm_start_neutralization_contract(valid_params(), true, dataset); }));
}

TEST(PreTargetDatasetTest, ResidualisedCopyLeavesTheInputUnchanged) {
  TrainParams params = valid_params();
  params.neutralization_config = neutralization(NeutralizationKind::PreTarget, 0.0f);
  TrainingDataset dataset;
  dataset.matrix = DatasetMatrix::create(4, 1, {1, 2, 3, 4});
  dataset.targets = {1, 2, 3, 6};
  dataset.time_index = std::vector<std::int64_t>{4, 3, 2, 1};
  dataset.factor_exposures = ones_exposures(4);
  // Kept to show afterwards that the input dataset was not modified.
  const TrainingDataset original = dataset;

  const auto copy = prepare_pre_target_training_dataset(params, dataset);
  ASSERT_TRUE(copy);
  // One factor of ones without ridge: the residual is the target minus its mean (3).
  EXPECT_EQ(copy->targets, (std::vector<float>{-2, -1, 0, 3}));
  // Only the targets differ in the copy; the matrix, time index and exposures equal the input's.
  EXPECT_EQ(copy->matrix.values, original.matrix.values);
  EXPECT_EQ(copy->time_index, original.time_index);
  EXPECT_EQ(copy->factor_exposures->values, original.factor_exposures->values);
  EXPECT_EQ(dataset.targets, original.targets);

  // For the other kinds, and with no config at all, no dataset is returned and no residualisation
  // runs.
  for (const auto kind : {NeutralizationKind::PerRoundGradient, NeutralizationKind::SplitPenalty}) {
    params.neutralization_config = neutralization(kind);
    EXPECT_FALSE(prepare_pre_target_training_dataset(params, dataset));
  }
  EXPECT_FALSE(prepare_pre_target_training_dataset(valid_params(), dataset));

  params.neutralization_config = neutralization(NeutralizationKind::PreTarget);
  dataset.factor_exposures.reset();
  // Missing exposures raise the same message as the fit-contract check.
  const auto error = capture_engine_error([&] { prepare_pre_target_training_dataset(params, dataset); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "factor_exposures are required when neutralization is active");

  // Two identical factors without ridge: the projector's own error passes through.
  dataset.factor_exposures = FactorExposureMatrix::create(4, 2, std::vector<float>(8, 1.0f));
  const auto singular = capture_engine_error([&] { prepare_pre_target_training_dataset(params, dataset); });
  ASSERT_TRUE(singular);
  EXPECT_EQ(singular->message(), "factor exposure Gram matrix is singular; increase factor_neutralization_lambda");
  // A failed projection also leaves the input targets unchanged.
  EXPECT_EQ(dataset.targets, original.targets);
}

TEST(FeatureMeansTest, MeansOfFiniteValues) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::size_t features;
    std::size_t rows;
    std::optional<std::vector<float>> expected;
  };
  // Values are read row-major: with 2 features, column 0 is values 0 and 2 and column 1 is values
  // 1 and 3. For {1, NaN, 3, 5} that gives means 2 and 5. A column with no finite value gets 0.
  // Values past rows × features are ignored. No result is returned for zero features, zero rows,
  // fewer values than rows × features, or a product that overflows size_t, as 2^33 × 2^33 = 2^66
  // does.
  const Case cases[] = {
      {"NaN skipped", {1, kNaN, 3, 5}, 2, 2, std::vector<float>{2, 5}},
      {"column without finite values", {1, kNaN, 3, kInf}, 2, 2, std::vector<float>{2, 0}},
      {"values past rows x features ignored", {1, 2, 3, 4, 100, 100}, 2, 2, std::vector<float>{2, 3}},
      // f64 sums: an f32 sum would lose both ones against 2^24.
      {"f64 sums", {16777216, 1, 1}, 1, 3, std::vector<float>{static_cast<float>(16777218.0 / 3.0)}},
      {"no features", {1, 2}, 0, 2, std::nullopt},
      {"no rows", {1, 2}, 2, 0, std::nullopt},
      {"shape-only matrix", {}, 2, 2, std::nullopt},
      {"too few values", {1, 2, 3}, 2, 2, std::nullopt},
      {"rows x features overflows", {1, 2, 3}, std::size_t{1} << 33, std::size_t{1} << 33, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_feature_means_from_matrix(c.values, c.features, c.rows), c.expected) << c.name;
  }
}

TEST(TargetVarianceTest, WeightedPopulationVariance) {
  struct Case {
    const char* name;
    std::vector<float> targets;
    std::optional<std::vector<float>> weights;
    float expected;
  };
  // Population variance divides by the weight sum, not n - 1. Unweighted {1,2,3,4} has mean 2.5,
  // squared deviations 2.25, 0.25, 0.25 and 2.25 summing to 5, and 5 / 4 = 1.25. A zero-weight row
  // adds nothing to the sum or the mean, even with target 100.
  const Case cases[] = {
      {"constant", {3, 3, 3}, std::nullopt, 0.0f},
      {"unweighted", {1, 2, 3, 4}, std::nullopt, 1.25f},
      // W = 4, mean 2.5, V = 2.25 * 1 + 0.25 * 3 = 3.
      {"weighted", {1, 3}, std::vector<float>{1, 3}, 0.75f},
      {"zero-weight row ignored", {1, 3, 100}, std::vector<float>{1, 3, 0}, 0.75f},
  };
  for (const Case& c : cases) {
    // The span views the vector inside the case, which outlives the call.
    std::optional<std::span<const float>> weights;
    if (c.weights) weights = *c.weights;
    EXPECT_EQ(target_variance(c.targets, weights), c.expected) << c.name;
  }

  // A NaN weight sum is not refused; the variance is NaN.
  const std::vector<float> nan_weights = {1, kNaN};
  EXPECT_TRUE(std::isnan(target_variance(std::vector<float>{1, 2}, nan_weights)));

  struct Failure {
    std::vector<float> targets;
    std::optional<std::vector<float>> weights;
    const char* message;
  };
  // Empty targets are refused before the weights are looked at, so empty weights give the same
  // message. A weight sum of 0 or below is refused, including 1 + (-2) = -1.
  const Failure failures[] = {
      {{}, std::nullopt, "targets cannot be empty"},
      {{}, std::vector<float>{}, "targets cannot be empty"},
      {{1, 2, 3}, std::vector<float>{1, 1}, "weights length 2 does not match targets length 3"},
      {{1, 2}, std::vector<float>{0, 0}, "sample weight sum must be greater than 0"},
      {{1, 2}, std::vector<float>{1, -2}, "sample weight sum must be greater than 0"},
  };
  for (const Failure& f : failures) {
    std::optional<std::span<const float>> weights;
    if (f.weights) weights = *f.weights;
    const auto error = capture_engine_error([&] { target_variance(f.targets, weights); });
    ASSERT_TRUE(error) << f.message;
    EXPECT_EQ(error->kind(), EngineError::Kind::ContractViolation);
    EXPECT_EQ(error->message(), f.message);
  }
}

// Reference: the set of distinct (feature, bin <= max_bin) pairs.
float reference_density(const BinnedMatrix& m) {
  std::set<std::pair<std::size_t, std::uint16_t>> used;
  for (std::size_t r = 0; r < m.row_count; ++r) {
    for (std::size_t f = 0; f < m.feature_count; ++f) {
      const std::uint16_t b = m.bin(r, f);
      if (b <= m.max_bin) used.insert({f, b});
    }
  }
  // Each feature has max_bin + 1 slots. Bins above max_bin, such as the missing bin, were left out
  // of the set above.
  return static_cast<float>(used.size()) / static_cast<float>(m.feature_count * (std::size_t{m.max_bin} + 1));
}

TEST(BinnedDensityTest, ShareOfUsedSlots) {
  // A dense matrix uses every slot, so its density is 1.
  EXPECT_EQ(binned_feature_density(testing::dense_binned(8, 5)), 1.0f);

  // f0 uses bins 0 and 1, f1 only bin 3: 3 of 2 x 4 slots.
  const BinnedMatrix partial = make_binned(4, 2, 3, [](std::size_t r, std::size_t f) -> std::uint8_t {
    return f == 0 ? static_cast<std::uint8_t>(r % 2) : 3;
  });
  EXPECT_EQ(binned_feature_density(partial), 3.0f / 8.0f);

  // The missing bin above max_bin is skipped instead of indexing past the slots.
  const BinnedMatrix with_missing = make_binned(4, 2, 3, [](std::size_t r, std::size_t) -> std::uint8_t {
    return r == 0 ? 255 : 0;
  });
  EXPECT_EQ(binned_feature_density(with_missing), 2.0f / 8.0f);

  // Row-major over 3 rows and 2 features: feature 0 holds 0, 1023 and 299, and feature 1 holds
  // 300, 7 and 1023. With max_bin 300, each 1023 is skipped, leaving 4 used slots out of 2 × 301.
  std::vector<std::uint16_t> bins16 = {0, 300, 1023, 7, 299, 1023};
  const BinnedMatrix wide = BinnedMatrix::new_u16(3, 2, 300, 1023, bins16);
  EXPECT_EQ(binned_feature_density(wide), 4.0f / (2.0f * 301.0f));

  // Pseudo-random matrices against the reference.
  std::uint32_t state = 12345;
  for (int trial = 0; trial < 20; ++trial) {
    // Shapes cycle through 1 to 7 rows, 1 to 5 features and max_bin 1 to 9 across the 20 trials.
    const std::size_t rows = 1 + trial % 7;
    const std::size_t features = 1 + trial % 5;
    const auto max_bin = static_cast<std::uint16_t>(1 + trial % 9);
    const BinnedMatrix m = make_binned(rows, features, max_bin, [&](std::size_t, std::size_t) -> std::uint8_t {
      state = state * 1664525u + 1013904223u;
      const std::uint32_t pick = (state >> 16) % (max_bin + 2u);
      return pick == max_bin + 1u ? 255 : static_cast<std::uint8_t>(pick);
    });
    EXPECT_EQ(binned_feature_density(m), reference_density(m)) << "trial " << trial;
  }
}

TEST(BinnedDensityTest, WideSixteenBitMatrixSpansSeveralFeatureBlocks) {
  // 65536 bins per feature: the flags cover 8192 features per block, so 8195
  // features need two blocks.
  const std::size_t features = 8195;
  // Row 0 gives feature f bin f. Row 1 repeats that bin for even f and uses 65535 - f for odd f,
  // which differs from f because f stays below 8195.
  std::vector<std::uint16_t> bins(2 * features);
  for (std::size_t f = 0; f < features; ++f) {
    bins[f] = static_cast<std::uint16_t>(f);
    bins[features + f] = static_cast<std::uint16_t>(f % 2 == 0 ? f : 65535 - f);
  }
  // max_bin 65535 gives each feature 65536 slots.
  const BinnedMatrix m = BinnedMatrix::new_u16(2, features, 65535, 65535, bins);
  const std::size_t used = features + features / 2;  // odd features use two bins
  EXPECT_EQ(binned_feature_density(m), static_cast<float>(used) / static_cast<float>(features * 65536));
}

}  // namespace
}  // namespace quorlane
