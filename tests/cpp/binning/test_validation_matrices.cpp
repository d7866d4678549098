/*
 * Tests prepare_validation_matrices_from_dense_values, which turns a row-major float matrix into a
 * binned matrix using binning metadata from training. The validate helper supplies all-1 targets,
 * a one-stamp time index and a chosen strategy, so each test varies only the values, shape,
 * metadata and max_bins. The cases cover the order of input checks, linear binning on the training
 * min/max with NaN in the top bin, rounding of already-binned values, and that the result owns its
 * own copy of the metadata.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "binning/training_matrices.h"
#include "model/error.h"

namespace quorlane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
using S = ContinuousBinningStrategy;

// A target_count of 0 gives one target per row; any other count lets a test build a rows/targets
// mismatch.
PreparedTrainingMatrices validate(const std::vector<float>& values, std::size_t rows, std::size_t features,
                                  const ContinuousBinningMetadataInternal& metadata, std::uint64_t max_bins = 255,
                                  S strategy = S::Linear, bool keep_raw = false, std::size_t target_count = 0) {
  const std::vector<float> targets(target_count == 0 ? rows : target_count, 1.0f);
  return prepare_validation_matrices_from_dense_values(values, rows, features, targets, std::vector<std::int64_t>{3},
                                                       std::nullopt, std::nullopt, strategy, metadata, keep_raw,
                                                       max_bins);
}

std::vector<std::uint16_t> bins_of(const BinnedMatrix& m) {
  std::vector<std::uint16_t> out(m.row_major.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = m.row_major[i];
  return out;
}

// One feature spanning 0 to 10 on the linear scale, with no quantile cuts set.
ContinuousBinningMetadataInternal linear_0_10() {
  ContinuousBinningMetadataInternal m;
  m.uses_continuous_binning = true;
  m.feature_mins = std::vector<float>{0.0f};
  m.feature_maxs = std::vector<float>{10.0f};
  return m;
}

// Only EngineError is caught; any other exception escapes and fails the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ValidationMatricesTest, RefusesBadInputInCheckOrder) {
  const auto metadata = linear_0_10();
  // The targets are checked before the shape.
  EXPECT_EQ(error_of([&] { validate({1, 2}, 3, 1, metadata, 255, S::Linear, false, 2); }),
            "contract violation: rows length 3 does not match targets length 2");
  EXPECT_EQ(error_of([&] { validate({1, 2}, 3, 1, metadata); }),
            "core error: validation error: matrix values length 2 does not match row_count * feature_count 3");
  // With 2 features, flat index 2 is row 1, feature 0, which is what the message names.
  EXPECT_EQ(error_of([&] { validate({1, 2, kInf, 4}, 2, 2, linear_0_10()); }),
            "contract violation: row 1 feature 0 must not be infinite");
  ContinuousBinningMetadataInternal no_cuts;
  no_cuts.uses_continuous_binning = true;
  EXPECT_EQ(error_of([&] { validate({1, 2}, 2, 1, no_cuts, 255, S::Quantile); }),
            "contract violation: continuous quantile cuts are missing");
  // Default metadata leaves continuous binning off, so the values are read as bin numbers and
  // checked against the largest supported bin.
  const ContinuousBinningMetadataInternal prebinned;
  EXPECT_EQ(error_of([&] { validate({1, 256}, 2, 1, prebinned); }),
            "contract violation: validation value at index 1 exceeds max supported bin 255");
  // With max_bins 1024 the bound is 65535, not 1024, so only 65536 trips it.
  EXPECT_EQ(error_of([&] { validate({65536, 2}, 2, 1, prebinned, 1024); }),
            "contract violation: validation value at index 0 exceeds max supported bin 65535");
}

TEST(ValidationMatricesTest, BinsOnTheTrainingScale) {
  const auto metadata = linear_0_10();
  // With 255 bins, bin 255 is the missing bin and finite values map linearly onto 0..254 after
  // clamping: -5 clamps to 0, 5 is halfway so 254 * 0.5 = 127, 50 clamps to 254, and NaN lands in
  // 255.
  const auto prepared = validate({-5, 5, 50, kNaN}, 4, 1, metadata, 255, S::Linear, true);
  EXPECT_EQ(bins_of(prepared.binned), (std::vector<std::uint16_t>{0, 127, 254, 255}));
  EXPECT_EQ(prepared.binned.max_bin, 255);  // the missing bin counts
  // keep_raw is on here, and the dataset matrix holds the same bin numbers as floats.
  EXPECT_EQ(prepared.dataset.matrix.values, (std::vector<float>{0, 127, 254, 255}));
  EXPECT_EQ(prepared.dataset.time_index, (std::vector<std::int64_t>{3}));
  EXPECT_FALSE(prepared.dataset.factor_exposures.has_value());

  // With 1000 bins the missing bin moves to 999 and the finite range to 0..998, so the midpoint 5
  // gives 998 * 0.5 = 499.
  const auto wide = validate({-5, 5, 50, kNaN}, 4, 1, metadata, 1000);
  EXPECT_EQ(bins_of(wide.binned), (std::vector<std::uint16_t>{0, 499, 998, 999}));
  EXPECT_EQ(wide.binned.missing_bin, 999);
  EXPECT_EQ(wide.binned.max_bin, 999);
}

TEST(ValidationMatricesTest, RowsOfAPrebinnedTrainingSet) {
  const ContinuousBinningMetadataInternal prebinned;  // uses_continuous_binning false
  // Without continuous binning, NaN goes to the missing bin 255, -3 clamps to 0 and fractions
  // round to nearest with 2.5 going up to 3; a literal 255 shares the missing bin's number.
  const auto narrow = validate({kNaN, -3, 2.4f, 2.5f, 255}, 5, 1, prebinned, 255, S::Linear, true);
  EXPECT_EQ(bins_of(narrow.binned), (std::vector<std::uint16_t>{255, 0, 2, 3, 255}));
  EXPECT_EQ(narrow.dataset.matrix.values, (std::vector<float>{255, 0, 2, 3, 255}));
  const auto wide = validate({kNaN, 7}, 2, 1, prebinned, 1024);
  EXPECT_EQ(bins_of(wide.binned), (std::vector<std::uint16_t>{1023, 7}));
  // Even with every value 0, the reported max_bin is 1.
  EXPECT_EQ(validate({0, 0}, 2, 1, prebinned).binned.max_bin, 1);
}

TEST(ValidationMatricesTest, CarriesAnIndependentCopyOfTheTrainingMetadata) {
  auto metadata = linear_0_10();
  auto prepared = validate({1, 2}, 2, 1, metadata);
  EXPECT_EQ(prepared.continuous_binning_metadata, metadata);
  (*prepared.continuous_binning_metadata.feature_mins)[0] = -1.0f;
  EXPECT_EQ((*metadata.feature_mins)[0], 0.0f);
}

}  // namespace
}  // namespace quorlane
