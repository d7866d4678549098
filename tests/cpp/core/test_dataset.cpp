/*
 * Tests the order of validation checks in the dataset types. Each case runs a constructor,
 * accessor or validator through capture_core_error. A case that should fail must raise a
 * Validation-kind error with the exact message. Many cases carry several faults at once, so only
 * the check that runs first can be reported, which fixes an order of rows, then features, then
 * length, then finiteness. Shapes whose element count overflows must report their full product,
 * not a wrapped one, and the single accepted device label is tested both ways.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/capture_core_error.h"
#include "core/dataset.h"

namespace quorlane {
namespace {

using testing::capture_core_error;

// One table row for run_cases: a label shown through SCOPED_TRACE, the call to run, and the
// expected validation message, where nullptr means the call must raise nothing.
struct ErrorCase {
  const char* name;
  std::function<void()> call;
  const char* message;  // nullptr: must succeed
};

// ASSERT_TRUE returns from run_cases, so a case that unexpectedly succeeds ends the table at that
// case and skips the rest.
void run_cases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = capture_core_error(c.call);
    if (c.message == nullptr) {
      EXPECT_FALSE(error.has_value()) << error->what();
      continue;
    }
    ASSERT_TRUE(error.has_value());
    // Both the error kind and the exact text are compared, so any change of wording or category
    // breaks these tests.
    EXPECT_EQ(error->kind(), CoreError::Kind::Validation);
    EXPECT_EQ(error->message(), c.message);
  }
}

// Shared non-finite inputs for the finiteness checks of factor exposures.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(DatasetMatrixTest, ConstructorChecksInOrder) {
  // An empty values vector is accepted as metadata only, while a non-empty one must hold exactly
  // row_count * feature_count elements. Zero rows is reported before zero features, and both
  // before the length check.
  run_cases({
      {"metadata only shape", [] { DatasetMatrix::create(3, 2, {}); }, nullptr},
      {"exact length", [] { DatasetMatrix::create(3, 2, std::vector<float>(6)); }, nullptr},
      {"short values", [] { DatasetMatrix::create(3, 2, std::vector<float>(5)); },
       "matrix values length 5 does not match row_count * feature_count 6"},
      {"rows before features and length", [] { DatasetMatrix::create(0, 0, std::vector<float>(5)); },
       "row_count must be greater than 0"},
      {"features before length", [] { DatasetMatrix::create(2, 0, std::vector<float>(5)); },
       "feature_count must be greater than 0"},
      {"metadata only zero rows", [] { DatasetMatrix::new_metadata_only(0, 2); }, "row_count must be greater than 0"},
      {"metadata only zero features", [] { DatasetMatrix::new_metadata_only(2, 0); },
       "feature_count must be greater than 0"},
      {"overflowing shape never matches and prints the exact product", [] {
         // max / 2 + 1 is 2^63, and times 2 that is 2^64, which wraps to 0 in size_t. The message
         // must print the unwrapped product 18446744073709551616.
         DatasetMatrix::create(std::numeric_limits<std::size_t>::max() / 2 + 1, 2, std::vector<float>(1));
       },
       "matrix values length 1 does not match row_count * feature_count 18446744073709551616"},
  });
  // new_metadata_only keeps the shape but stores no values, the same state the empty-vector create
  // case accepts.
  const auto matrix = DatasetMatrix::new_metadata_only(3, 2);
  EXPECT_TRUE(matrix.values.empty());
  EXPECT_EQ(matrix.row_count, 3u);
  EXPECT_EQ(matrix.feature_count, 2u);
}

TEST(DenseMatrixViewTest, ConstructorAndRowAccess) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  // Unlike DatasetMatrix, DenseMatrixView needs the exact length even when it is empty, so an
  // empty span for a 3x2 shape is refused.
  run_cases({
      {"empty values refused", [] { DenseMatrixView::create(3, 2, {}); },
       "matrix values length 0 does not match row_count * feature_count 6"},
      {"long values refused", [&] { DenseMatrixView::create(2, 2, values); },
       "matrix values length 6 does not match row_count * feature_count 4"},
      // (2^62 + 400) * 4 wraps to 1600 in 64 bits: the length must not seem to match.
      {"overflowing shape", [] { DenseMatrixView::create((std::size_t{1} << 62) + 400, 4, std::vector<float>(1600)); },
       "matrix values length 1600 does not match row_count * feature_count 18446744073709553216"},
      {"zero rows first", [] { DenseMatrixView::create(0, 2, {}); }, "row_count must be greater than 0"},
      {"zero features", [&] { DenseMatrixView::create(3, 0, values); }, "feature_count must be greater than 0"},
      {"row past end", [&] { DenseMatrixView::create(3, 2, values).row(3); },
       "row index 3 is out of bounds for row_count 3"},
  });
  // Rows are row-major: row 2 of a 3x2 view over 1..6 starts at offset 2 * 2 = 4, giving 5 and 6.
  const auto view = DenseMatrixView::create(3, 2, values);
  const auto row = view.row(2);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], 5.0f);
  EXPECT_EQ(row[1], 6.0f);
  // A hand-built view whose values do not cover the shape never yields a row
  // beyond them.
  DenseMatrixView broken{std::span<const float>(values).first(3), 3, 2};
  // broken holds 3 values for a 3x2 shape, so row 1 would span offsets 2..3, past the third value.
  // Only the fact that some error is raised is checked.
  EXPECT_TRUE(capture_core_error([&] { broken.row(1); }).has_value());
}

TEST(FactorExposureMatrixTest, ConstructorChecksInOrder) {
  // Checks run in this order: rows, factors, overflow of row_count * factor_count, length, then
  // finiteness. Unlike the dataset matrix, an overflowing product gets its own message before any
  // length comparison.
  run_cases({
      {"valid", [] { FactorExposureMatrix::create(2, 2, {1, 2, 3, 4}); }, nullptr},
      {"zero rows first", [] { FactorExposureMatrix::create(0, 0, {}); },
       "factor_exposures row_count must be greater than 0"},
      {"zero factors", [] { FactorExposureMatrix::create(2, 0, {}); },
       "factor_exposures factor_count must be greater than 0"},
      {"overflow before length", [] { FactorExposureMatrix::create(std::numeric_limits<std::size_t>::max(), 2, {}); },
       "factor_exposures row_count * factor_count overflow"},
      {"length before finiteness", [] { FactorExposureMatrix::create(2, 2, {kNaN, 2, 3}); },
       "factor_exposures values length 3 does not match row_count * factor_count 4"},
      {"NaN", [] { FactorExposureMatrix::create(2, 2, {1, 2, kNaN, 4}); },
       "factor_exposures must contain only finite values"},
      {"infinity", [] { FactorExposureMatrix::create(1, 2, {-kInf, 0}); },
       "factor_exposures must contain only finite values"},
      {"row past end", [] { FactorExposureMatrix::create(2, 2, {1, 2, 3, 4}).row(2); },
       "factor_exposures row_index 2 is out of bounds for row_count 2"},
  });
  // Row 1 of a 2x2 matrix over 1..4 starts at offset 1 * 2 = 2, giving 3 and 4.
  const auto exposures = FactorExposureMatrix::create(2, 2, {1, 2, 3, 4});
  const auto row = exposures.row(1);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], 3.0f);
  EXPECT_EQ(row[1], 4.0f);

  // row() re-checks the shape of a matrix whose public fields were changed.
  FactorExposureMatrix shrunk = exposures;
  // After dropping one value, 3 values remain for a 2x2 shape. row(0) reports the length mismatch
  // even though row 0 alone would still fit in those 3 values.
  shrunk.values.pop_back();
  const auto error = capture_core_error([&] { shrunk.row(0); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "factor_exposures values length 3 does not match row_count * factor_count 4");
  FactorExposureMatrix no_factors = exposures;
  // A factor_count of 0 gets its own message rather than a length mismatch against the 4 stored
  // values.
  no_factors.factor_count = 0;
  EXPECT_EQ(capture_core_error([&] { no_factors.row(0); })->message(),
            "factor_exposures factor_count must be greater than 0");
}

// Baseline for the validator: 3 rows and 2 features with no stored values, plus 3 targets; the
// other members keep their defaults.
TrainingDataset valid_dataset() {
  TrainingDataset dataset;
  dataset.matrix = DatasetMatrix::new_metadata_only(3, 2);
  dataset.targets = {1, 2, 3};
  return dataset;
}

TEST(TrainingDatasetTest, ValidatorChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(TrainingDataset&)> edit;
    const char* message;
  };
  // Each edit adds the fault under test and sometimes later faults too, so the message proves
  // which check runs first. The order is matrix, targets, sample_weights, time_index, group_id,
  // then exposure rows, factor count, length and finiteness.
  const std::vector<Case> cases = {
      {"valid with every vector",
       [](TrainingDataset& d) {
         d.sample_weights = std::vector<float>(3, 1.0f);
         d.time_index = std::vector<std::int64_t>(3);
         d.group_id = std::vector<std::uint32_t>(3);
         d.factor_exposures = FactorExposureMatrix::create(3, 1, {0, 1, 2});
       },
       nullptr},
      {"matrix first", [](TrainingDataset& d) { d.matrix.row_count = 0; d.targets.clear(); },
       "row_count must be greater than 0"},
      {"targets before weights and exposures",
       [](TrainingDataset& d) {
         d.targets.pop_back();
         d.sample_weights = std::vector<float>(1);
         // Brace-initialised FactorExposureMatrix values skip create(), so they can hold NaN or
         // zero factors; validate_training_dataset has to check those itself.
         d.factor_exposures = FactorExposureMatrix{{kNaN}, 1, 1};
       },
       "targets length 2 does not match row_count 3"},
      {"weights", [](TrainingDataset& d) { d.sample_weights = std::vector<float>(4); d.time_index = std::vector<std::int64_t>(); },
       "sample_weights length 4 does not match row_count 3"},
      {"time index", [](TrainingDataset& d) { d.time_index = std::vector<std::int64_t>(); d.group_id = std::vector<std::uint32_t>(); },
       "time_index length 0 does not match row_count 3"},
      {"group id", [](TrainingDataset& d) { d.group_id = std::vector<std::uint32_t>(5); },
       "group_id length 5 does not match row_count 3"},
      {"exposure rows", [](TrainingDataset& d) { d.factor_exposures = FactorExposureMatrix{{kNaN}, 2, 0}; },
       "factor_exposures row_count 2 does not match row_count 3"},
      {"exposure factors", [](TrainingDataset& d) { d.factor_exposures = FactorExposureMatrix{{kNaN}, 3, 0}; },
       "factor_exposures factor_count must be greater than 0"},
      {"exposure length", [](TrainingDataset& d) { d.factor_exposures = FactorExposureMatrix{{kNaN}, 3, 2}; },
       "factor_exposures values length 1 does not match row_count * factor_count 6"},
      {"exposure finiteness", [](TrainingDataset& d) { d.factor_exposures = FactorExposureMatrix{{0, kInf, 0}, 3, 1}; },
       "factor_exposures must contain only finite values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh baseline, so no edit carries over into the next case.
    TrainingDataset dataset = valid_dataset();
    c.edit(dataset);
    const auto error = capture_core_error([&] { validate_training_dataset(dataset); });
    if (c.message == nullptr) {
      EXPECT_FALSE(error.has_value()) << error->what();
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), CoreError::Kind::Validation);
      EXPECT_EQ(error->message(), c.message);
    }
  }
}

TEST(DeviceTest, MetadataLabel) {
  EXPECT_EQ(parse_device_metadata_label("cpu"), Device::Cpu);
  EXPECT_EQ(device_metadata_label(Device::Cpu), "cpu");
  // Parsing is exact: other letter case, leading whitespace, other device names and the empty
  // string are all refused, and the message quotes the label as given.
  for (const char* label : {"CPU", " cpu", "gpu", ""}) {
    const auto error = capture_core_error([&] { parse_device_metadata_label(label); });
    ASSERT_TRUE(error.has_value()) << label;
    EXPECT_EQ(error->message(), std::string("unsupported trained_device '") + label + "'");
  }
}

}  // namespace
}  // namespace quorlane
