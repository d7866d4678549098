/*
 * Checks target encoding of categorical columns inside prepared matrices. Encoded values are
 * ranked into bins, training columns are replaced by those values and ranks, and the cardinality
 * limit follows the bin layout. Validation columns are mapped onto the training scale, and each
 * refusal has an exact message. error_of turns an EngineError into its text so messages can be
 * compared whole. four_rows builds a fresh 4 x 3 training matrix for each call, because the apply
 * functions take their matrices by value.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "binning/categorical_encoding.h"
#include "categorical/target_encoder.h"
#include "model/error.h"

namespace quorlane {
namespace {

using Strings = std::vector<std::string>;
using S = ContinuousBinningStrategy;

std::string error_of(const std::function<void()>& call) {
  try {
    // Other exception types are not caught here and escape the test body.
    call();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "no error";
}

std::vector<float> distinct_values(std::size_t n) {
  std::vector<float> out(n);
  // Steps of 0.5 from -3 give n distinct values, enough to reach 255 or 256.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i) * 0.5f - 3.0f;
  return out;
}

TEST(CategoricalEncodingTest, BinsOfAnEncodedColumn) {
  struct Case {
    std::vector<float> encoded;
    std::vector<std::uint8_t> bins;
    std::uint16_t max_bin;
  };
  // Bins are the ascending ranks of distinct bit patterns, and max_bin is the distinct count minus
  // one. For {0.2, 0.7, 0.2, 0.5} the ranks are 0.2 to 0, 0.5 to 1 and 0.7 to 2.
  const Case cases[] = {
      {{0.2f, 0.7f, 0.2f, 0.5f}, {0, 2, 0, 1}, 2},
      {{4.0f, 4.0f, 4.0f}, {0, 0, 0}, 0},
      {{0.0f, -0.0f, 0.0f}, {1, 0, 1}, 1},  // distinct bit patterns, -0.0 lower
      {{-1.0f, -2.0f, 3.0f}, {1, 0, 2}, 2},
  };
  for (const auto& c : cases) {
    const EncodedColumnBins column = encode_bins_from_encoded_values(c.encoded, 255);
    EXPECT_EQ(column.bins, c.bins);
    EXPECT_EQ(column.max_bin, c.max_bin);
  }
  // 255 distinct values fit exactly in bins 0..254.
  const auto largest = encode_bins_from_encoded_values(distinct_values(255), 255);
  EXPECT_EQ(largest.max_bin, 254);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(error_of([] { encode_bins_from_encoded_values({}, 255); }),
            "contract violation: encoded values cannot be empty");
  // The index in the message is the position of the first non-finite value.
  EXPECT_EQ(error_of([&] { encode_bins_from_encoded_values(std::vector<float>{1.0f, nan, 2.0f}, 255); }),
            "contract violation: encoded value at index 1 must be finite");
  EXPECT_EQ(error_of([] { encode_bins_from_encoded_values(distinct_values(256), 255); }),
            "contract violation: encoded cardinality 256 exceeds supported max 255");
  EXPECT_EQ(max_encoded_cardinality(255), 255u);
  EXPECT_EQ(max_encoded_cardinality(999), 256u);
}

// 4 rows x 3 features of continuous values; bins 0..254 per feature.
PreparedTrainingMatrices four_rows(std::uint64_t max_bins = 255, std::optional<std::vector<std::int64_t>> time = {}) {
  const std::vector<float> values = {0.5f, 1, 10, 1.5f, 2, 20, 2.5f, 3, 30, 3.5f, 4, 40};
  const std::vector<float> targets = {1, 5, 2, 8};
  return prepare_training_matrices_from_dense_values(values, 4, 3, targets, std::move(time), std::nullopt,
                                                     std::nullopt, S::Linear, max_bins, true);
}

CategoricalTargetEncodingSpec spec(std::uint64_t feature, Strings values, bool time_aware = false) {
  return {feature, std::move(values), 1.0, 1, time_aware};
}

std::vector<std::uint16_t> column_bins(const BinnedMatrix& m, std::size_t feature) {
  std::vector<std::uint16_t> out;
  for (std::size_t r = 0; r < m.row_count; ++r) out.push_back(m.bin(r, feature));
  return out;
}

std::vector<float> column_raw(const DatasetMatrix& m, std::size_t feature) {
  std::vector<float> out;
  for (std::size_t r = 0; r < m.row_count; ++r) out.push_back(m.values[r * m.feature_count + feature]);
  return out;
}

TEST(CategoricalEncodingTest, TrainingColumnsAreReplacedByEncodedValuesAndRanks) {
  const PreparedTrainingMatrices before = four_rows();
  const Strings categories = {"a", "b", "a", "c"};
  const std::vector<CategoricalTargetEncodingSpec> specs = {spec(1, categories)};
  auto [after, payload] = apply_categorical_encoding_to_training_matrices_multi(four_rows(), specs);

  // The reference column comes from the encoder alone, with no time index.
  const auto expected = fit_transform_target_encoder(specs[0].encoder_config(), categories,
                                                     std::vector<float>{1, 5, 2, 8}, std::nullopt).second;
  EXPECT_EQ(column_raw(after.dataset.matrix, 1), expected);
  const auto ranks = encode_bins_from_encoded_values(expected, 255);
  EXPECT_EQ(column_bins(after.binned, 1), std::vector<std::uint16_t>(ranks.bins.begin(), ranks.bins.end()));
  for (const std::size_t f : {0u, 2u}) {
    EXPECT_EQ(column_bins(after.binned, f), column_bins(before.binned, f));
    EXPECT_EQ(column_raw(after.dataset.matrix, f), column_raw(before.dataset.matrix, f));
  }
  // Column 1 has only three ranks, yet max_bin stays at the larger value the other columns use.
  EXPECT_EQ(after.binned.max_bin, 254);  // the matrix keeps its larger max_bin
  EXPECT_EQ(after.dataset.targets, before.dataset.targets);
  EXPECT_EQ(after.continuous_binning_metadata, before.continuous_binning_metadata);
  EXPECT_EQ(payload.categorical_feature_indices, std::vector<std::uint32_t>{1});
  EXPECT_EQ(payload.format_version, 1u);
  EXPECT_FALSE(payload.time_aware);

  // With no specs the values are unchanged and the payload equals a default one.
  auto [unchanged, empty_payload] = apply_categorical_encoding_to_training_matrices_multi(four_rows(), {});
  EXPECT_EQ(unchanged.dataset.matrix.values, before.dataset.matrix.values);
  EXPECT_EQ(empty_payload, CategoricalStatePayloadV1{});

  const std::vector<CategoricalTargetEncodingSpec> timed = {spec(0, {"a", "a", "b", "b"}, true),
                                                            spec(2, {"x", "y", "x", "y"}, true)};
  auto [timed_after, timed_payload] =
      apply_categorical_encoding_to_training_matrices_multi(four_rows(255, std::vector<std::int64_t>{1, 2, 3, 4}), timed);
  EXPECT_EQ(timed_payload.categorical_feature_indices, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_TRUE(timed_payload.time_aware);
  // Row 0 has the smallest stamp, so no earlier row contributes to its encoding.
  EXPECT_EQ(column_raw(timed_after.dataset.matrix, 0)[0], 0.0f);  // the earliest row sees nothing
}

TEST(CategoricalEncodingTest, TrainingRefusals) {
  const Strings four = {"a", "b", "a", "c"};
  struct Case {
    std::vector<CategoricalTargetEncodingSpec> specs;
    const char* text;
  };
  const Case cases[] = {
      // The index is checked before the strings and before the encoder.
      {{spec(3, {"a"})}, "contract violation: categorical feature index 3 is out of bounds for feature_count 3"},
      {{spec(1, {"a", "b"})}, "contract violation: categorical values length 2 does not match row_count 4"},
      {{spec(1, four, true)}, "contract violation: invalid input: time_aware target encoding requires time_index"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { apply_categorical_encoding_to_training_matrices_multi(four_rows(), c.specs); }), c.text);
  }
}

TEST(CategoricalEncodingTest, CardinalityLimitFollowsTheMissingBin) {
  const std::size_t rows = 300;
  std::vector<float> values(rows * 2), targets(rows);
  Strings categories(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // Feature 0 rises with r, so its bins spread up to the top of the layout.
    values[r * 2] = static_cast<float>(r) + 0.5f;  // continuous, bins spread over the whole layout
    values[r * 2 + 1] = 0.25f;
    // Rows 256..299 reuse categories c0..c43, and their much larger targets change those
    // categories' encodings.
    targets[r] = static_cast<float>(r < 256 ? r : 1000 + r);
    // 256 categories, 256 distinct means. Built by appending: GCC 12 misreads
    // "c" + ... as an overlapping copy (-Wrestrict).
    std::string category(1, 'c');
    category += std::to_string(r % 256);
    categories[r] = std::move(category);
  }
  const auto run = [&](std::uint64_t max_bins) {
    auto prepared = prepare_training_matrices_from_dense_values(values, rows, 2, targets, std::nullopt, std::nullopt,
                                                                std::nullopt, S::Linear, max_bins, true);
    const std::vector<CategoricalTargetEncodingSpec> specs = {{1, categories, 0.0, 1, false}};
    return apply_categorical_encoding_to_training_matrices_multi(std::move(prepared), specs).first;
  };
  // 8-bit: the 256th rank would be the missing bin.
  EXPECT_EQ(error_of([&] { run(255); }), "contract violation: encoded cardinality 256 exceeds supported max 255");
  // 256 bins is wide, but the layout still puts missing at 255, so the limit stays 255.
  EXPECT_EQ(error_of([&] { run(256); }), "contract violation: encoded cardinality 256 exceeds supported max 255");

  // 16-bit with room: the width, the missing bin and the other feature's
  // bins above 255 survive the rebuild.
  const auto before = prepare_training_matrices_from_dense_values(values, rows, 2, targets, std::nullopt, std::nullopt,
                                                                  std::nullopt, S::Linear, 1000, true);
  // 1000 bins give missing 999 and top 998 by the layout rule.
  const PreparedTrainingMatrices after = run(1000);
  EXPECT_TRUE(after.binned.row_major.is_u16());
  EXPECT_EQ(after.binned.missing_bin, 999);
  EXPECT_EQ(column_bins(after.binned, 0), column_bins(before.binned, 0));
  // The last row holds the largest feature 0 value, so it lands on the top bin.
  EXPECT_EQ(column_bins(after.binned, 0).back(), 998);
  EXPECT_EQ(after.binned.max_bin, 998);
  // Column 1 starts at offset rows in the column-major buffer. Its highest rank, 255, for 256
  // categories, needs the 16-bit width.
  EXPECT_EQ(*std::max_element(after.binned.column_major.u16.begin() + rows, after.binned.column_major.u16.end()), 255);
}

TEST(CategoricalEncodingTest, ValidationColumnsUseTheTrainingScale) {
  const Strings training = {"a", "b", "c", "a", "b", "d"};
  const std::vector<float> training_targets = {1, 5, 9, 2, 6, 40};
  const std::vector<CategoricalTargetEncodingSpec> train_specs = {{1, training, 2.0, 2, false}};
  // "zz" never appears in training.
  const Strings validation = {"d", "a", "zz", "c", "b", "a"};
  const std::vector<CategoricalTargetEncodingSpec> valid_specs = {{1, validation, 2.0, 2, false}};

  // Every validation feature is 0.5. Continuous columns are binned with four_rows' metadata rather
  // than their own.
  const std::vector<float> values(18, 0.5f);
  PreparedTrainingMatrices rows = prepare_validation_matrices_from_dense_values(
      values, 6, 3, std::vector<float>(6, 0.0f), std::nullopt, std::nullopt, std::nullopt, S::Linear,
      four_rows().continuous_binning_metadata, true, 255);
  const auto validated = apply_categorical_encoding_to_validation_matrices_multi(std::move(rows), train_specs,
                                                                                 valid_specs, training_targets,
                                                                                 std::nullopt);
  const auto [state, training_column] =
      fit_transform_target_encoder(train_specs[0].encoder_config(), training, training_targets, std::nullopt);
  const auto encoded = transform_target_encoder(state, validation);
  EXPECT_EQ(column_raw(validated.dataset.matrix, 1), encoded);
  // Oracle: the index of the largest distinct training value <= v, 0 below all.
  std::vector<float> scale(training_column);
  std::sort(scale.begin(), scale.end());
  scale.erase(std::unique(scale.begin(), scale.end()), scale.end());
  std::vector<std::uint16_t> expected;
  for (const float v : encoded) {
    std::uint16_t bin = 0;
    for (std::size_t k = 0; k < scale.size(); ++k) {
      if (scale[k] <= v) bin = static_cast<std::uint16_t>(k);
    }
    expected.push_back(bin);
  }
  EXPECT_EQ(column_bins(validated.binned, 1), expected);
  // The same category gets the same bin in both matrices.
  const auto training_bins = encode_bins_from_encoded_values(training_column, 255).bins;
  // Training row 5 is "d" and row 2 is "c", and validation rows 0 and 3 carry the same categories.
  EXPECT_EQ(column_bins(validated.binned, 1)[0], training_bins[5]);  // "d"
  EXPECT_EQ(column_bins(validated.binned, 1)[3], training_bins[2]);  // "c"

  // Time-aware: the training column is {0, -5} while the full-data state
  // encodes "b" as -7, below the whole training scale, and "a" as -5.
  const std::vector<CategoricalTargetEncodingSpec> timed_train = {{0, {"a", "b"}, 0.0, 1, true}};
  const std::vector<CategoricalTargetEncodingSpec> timed_valid = {{0, {"b", "a", "a", "b", "zz", "a"}, 0.0, 1, true}};
  const std::vector<std::int64_t> stamps = {1, 2};
  PreparedTrainingMatrices more_rows = prepare_validation_matrices_from_dense_values(
      values, 6, 3, std::vector<float>(6, 0.0f), std::nullopt, std::nullopt, std::nullopt, S::Linear,
      four_rows().continuous_binning_metadata, true, 255);
  const auto timed = apply_categorical_encoding_to_validation_matrices_multi(
      std::move(more_rows), timed_train, timed_valid, std::vector<float>{-5, -7}, std::span<const std::int64_t>(stamps));
  EXPECT_EQ(column_raw(timed.dataset.matrix, 0), (std::vector<float>{-7, -5, -5, -7, -6, -5}));
  // The training scale is {-5, 0}. -7 and -6 fall below it and -5 sits on index 0, so every row
  // gets bin 0.
  EXPECT_EQ(column_bins(timed.binned, 0), (std::vector<std::uint16_t>{0, 0, 0, 0, 0, 0}));
}

TEST(CategoricalEncodingTest, ValidationRefusals) {
  // Each call builds new matrices, because each apply call consumes its input.
  const auto validation = [] { return four_rows(); };
  const std::vector<float> targets = {1, 2, 3, 4};
  const std::vector<CategoricalTargetEncodingSpec> train = {spec(1, {"a", "b", "a", "c"})};
  struct Case {
    std::vector<CategoricalTargetEncodingSpec> train, valid;
    const char* text;
  };
  // The last case fails inside the encoder: two training values against four targets.
  const Case cases[] = {
      {train, {}, "contract violation: training specs count 1 does not match validation specs count 0"},
      {train, {spec(3, {"a", "b", "c", "d"})},
       "contract violation: categorical feature index 3 is out of bounds for feature_count 3"},
      {train, {spec(1, {"a"})}, "contract violation: categorical values length 1 does not match row_count 4"},
      {{spec(1, {"a", "b"})}, {spec(1, {"a", "b", "c", "d"})},
       "contract violation: invalid input: values and targets must have matching lengths"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] {
                apply_categorical_encoding_to_validation_matrices_multi(validation(), c.train, c.valid, targets,
                                                                        std::nullopt);
              }),
              c.text);
  }
  // No training specs: the matrices come back as they were.
  const auto unchanged = apply_categorical_encoding_to_validation_matrices_multi(validation(), {}, {}, targets, std::nullopt);
  EXPECT_EQ(unchanged.dataset.matrix.values, validation().dataset.matrix.values);
}

}  // namespace
}  // namespace quorlane
