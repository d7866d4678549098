#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shap/binning_context.h"
#include "shap/error.h"
#include "shap_fixtures.h"

namespace quorlane {
namespace {

using shap_testing::expect_shap_error;
using shap_testing::stump;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string kNonFinite =
    " contains NaN/Inf. SHAP values require finite feature values. If your data contains missing values, impute them "
    "before calling shap_explain_rows, shap_explain_interactions or shap_global_importance (or their _dense, _multi "
    "and _with_binning forms).";

TEST(ValidateRows, ReportsTheFirstProblemInOrder) {
  using Rows = std::vector<std::vector<float>>;
  struct Case {
    Rows rows;
    std::size_t features;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 0, "model feature_count must be greater than 0"},
      {{}, 2, "rows cannot be empty"},
      {{{1, 2}, {1, 2, 3}, {kNaN, 1}}, 2, "row 1 feature count 3 does not match expected 2"},
      // Row 0's values come before row 1's length.
      {{{1, kNaN}, {1}}, 2, "row 0 feature 1" + kNonFinite},
      {{{1, 2}, {kInf, 2}}, 2, "row 1 feature 0" + kNonFinite},
      {{{1, -kInf, kNaN}}, 3, "row 0 feature 1" + kNonFinite},
  };
  for (const Case& c : cases) {
    expect_shap_error([&] { validate_rows(c.rows, c.features); }, ShapError::Kind::InvalidInput, c.message);
  }
  EXPECT_NO_THROW(validate_rows(Rows{{1, 2}, {3, 4}}, 2));
}

TEST(BinningContextLengths, EachVariantNamesItsVectors) {
  const BinningContext linear{BinningContext::Linear{{0, 0, 0, 0, 0}, {1, 1, 1, 1}, 10}};
  expect_shap_error([&] { check_binning_context_lengths(linear, 5); }, ShapError::Kind::InvalidInput,
                    "BinningContext::Linear: feature_mins/feature_maxs length (5/4) must match feature_count 5");
  const BinningContext quantile{BinningContext::Quantile{{}}};
  expect_shap_error([&] { check_binning_context_lengths(quantile, 3); }, ShapError::Kind::InvalidInput,
                    "BinningContext::Quantile: feature_cuts length 0 must match feature_count 3");
  const BinningContext rank{BinningContext::LinearRank{{std::nullopt, std::nullopt}, {0, 0}, {1}, 10}};
  expect_shap_error([&] { check_binning_context_lengths(rank, 2); }, ShapError::Kind::InvalidInput,
                    "BinningContext::LinearRank: per_feature/feature_mins/feature_maxs lengths (2/2/1) must all "
                    "match feature_count 2");
  EXPECT_NO_THROW(check_binning_context_lengths(BinningContext{BinningContext::Prebinned{}}, 7));
  EXPECT_NO_THROW(check_binning_context_lengths(BinningContext{BinningContext::Linear{{0, 0}, {1, 1}, 3}}, 2));
}

TEST(StumpGoesLeft, FollowsTheSplitTestTable) {
  TrainedStump numeric = stump(0, 0, 0, 3, 0, 0);
  TrainedStump categorical = stump(0, 0, 0, 0, 0, 0);
  categorical.is_categorical = true;
  categorical.categorical_bitset = std::vector<std::uint8_t>{0x01, 0x02};  // categories 0 and 9
  TrainedStump default_left = categorical;
  default_left.default_left = true;
  TrainedStump no_bitset = stump(0, 0, 0, 0, 0, 0);
  no_bitset.is_categorical = true;
  no_bitset.default_left = true;

  const BinningContext prebinned{BinningContext::Prebinned{}};
  const BinningContext flat_one{BinningContext::Linear{{1}, {1}, 254}};
  const BinningContext flat_two{BinningContext::Linear{{2}, {2}, 254}};
  const BinningContext zero_bins{BinningContext::Linear{{0}, {10}, 0}};
  const BinningContext cuts{BinningContext::Quantile{{{0.5f, 1.5f, 2.5f, 4.0f}}}};
  const BinningContext rank{BinningContext::LinearRank{{std::vector<float>{1, 2, 4, 8}}, {0}, {10}, 254}};
  const BinningContext rank_short{BinningContext::LinearRank{{std::vector<float>{5}}, {0}, {10}, 254}};
  TrainedStump bin0 = stump(0, 0, 0, 0, 0, 0);
  TrainedStump bin4 = stump(0, 0, 0, 4, 0, 0);
  TrainedStump bin100 = stump(0, 0, 0, 100, 0, 0);
  TrainedStump nan_right = numeric;
  TrainedStump nan_left = numeric;
  nan_left.default_left = true;

  struct Case {
    const TrainedStump* stump;
    float x;
    const BinningContext* context;
    bool left;
  };
  const std::vector<Case> cases = {
      {&numeric, 3.0f, nullptr, true},
      {&numeric, 3.2f, nullptr, false},
      {&numeric, 3.2f, &prebinned, true},
      {&numeric, 3.5f, &prebinned, false},
      {&nan_left, kNaN, nullptr, true},
      {&nan_right, kNaN, &prebinned, false},
      {&categorical, 9.7f, nullptr, true},       // category 9: bit 1 of byte 1
      {&categorical, 8.0f, nullptr, false},
      {&categorical, -4.0f, nullptr, true},      // category 0
      {&categorical, 70000.0f, nullptr, false},  // category 65535, past the bitset
      {&default_left, 70000.0f, nullptr, false}, // past the bitset goes right even with default_left
      {&default_left, kNaN, nullptr, true},      // NaN before the categorical test
      {&categorical, 9.0f, &prebinned, true},    // the context does not touch categories
      {&no_bitset, 5.0f, nullptr, true},
      {&numeric, 1.0f, &flat_one, true},         // t = 1 + FLT_EPSILON
      {&numeric, 1.0001f, &flat_one, false},
      {&numeric, 2.0f, &flat_two, true},         // t = 2.0000002, the next f32 above 2
      {&numeric, 1e30f, &zero_bins, true},       // max_data_bin 0: t = +inf
      {&bin0, 0.5f, &cuts, false},               // equal to the cut goes right
      {&bin0, 0.49999997f, &cuts, true},
      {&bin4, 1e38f, &cuts, true},               // beyond the cuts: t = FLT_MAX
      {&bin4, kInf, &cuts, false},
      // Rank table [1, 2, 4, 8], bin 100: i = ceil(100.5 * 3 / 254) = 2, t = 4.
      {&bin100, 3.9f, &rank, true},
      {&bin100, 4.0f, &rank, false},
      {&bin100, 1e38f, &rank_short, true},       // a table of one value: t = FLT_MAX
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(stump_goes_left(*c.stump, c.x, c.context), c.left) << "case " << i;
  }
  EXPECT_EQ(binning_context_threshold(flat_one, 0, 7), 1.0f + FLT_EPSILON);
  EXPECT_EQ(binning_context_threshold(flat_two, 0, 7), 2.0000002f);
  EXPECT_EQ(binning_context_threshold(prebinned, 0, 7), 7.5f);
  // (b + 0.5) / max_data_bin first, then times the range: 0 + 10 * (3.5 / 254).
  const BinningContext linear{BinningContext::Linear{{0}, {10}, 254}};
  EXPECT_EQ(binning_context_threshold(linear, 0, 3), 10.0f * (3.5f / 254.0f));
  // A feature without a table takes the linear rule.
  const BinningContext mixed{BinningContext::LinearRank{{std::nullopt}, {0}, {10}, 254}};
  EXPECT_EQ(binning_context_threshold(mixed, 0, 3), 10.0f * (3.5f / 254.0f));
}

// A feature of zero range has its present values in bin 0, so its minimum
// goes left of every bin: the threshold is min + FLT_EPSILON, or the next f32
// above min where that sum rounds back to min. The linear rule of LinearRank
// (a feature without a table) is the same. A range above FLT_EPSILON keeps
// min + range * ((b + 0.5) / max_data_bin).
TEST(BinningContextThreshold, AZeroRangeFeatureSendsItsValueLeft) {
  struct Case {
    float min;
    float max;
    std::uint16_t bin;
    float threshold;
  };
  const std::vector<Case> cases = {
      {1.0f, 1.0f, 0, 1.0000001f},           // 1 + 2^-23
      {2.0f, 2.0f, 0, 2.0000002f},           // 2 + 2^-23 rounds back to 2: 2 + 2^-22
      {3.0f, 3.0f, 9, 3.0000002f},           // 3 + 2^-22, whatever the bin
      {-1000.0f, -1000.0f, 0, -999.99994f},  // -1000 + 2^-14
      {-2.0f, -2.0f, 0, -1.9999999f},        // -2 + 2^-23 is an f32
      {0.25f, 0.25f, 0, 0.25f + FLT_EPSILON},
      {0.0f, 0.0f, 0, FLT_EPSILON},
      {-0.0f, -0.0f, 0, FLT_EPSILON},
      {1e30f, 1e30f, 0, 1e30f + 0x1p76f},    // the f32 spacing at 1e30 is 2^76
      {2.0f, 6.0f, 1, 2.0f + 4.0f * (1.5f / 254.0f)},
  };
  const TrainedStump at_bin_zero = stump(0, 0, 0, 0, 0, 0);
  for (const Case& c : cases) {
    const BinningContext linear{BinningContext::Linear{{c.min}, {c.max}, 254}};
    const BinningContext rank{BinningContext::LinearRank{{std::nullopt}, {c.min}, {c.max}, 254}};
    EXPECT_EQ(binning_context_threshold(linear, 0, c.bin), c.threshold) << "min " << c.min << " bin " << c.bin;
    EXPECT_EQ(binning_context_threshold(rank, 0, c.bin), c.threshold) << "min " << c.min << " bin " << c.bin;
    EXPECT_TRUE(stump_goes_left(at_bin_zero, c.min, &linear)) << "min " << c.min;
  }
}

TEST(QuantizeRowForLinearRank, RanksTablesAndScalesTheRest) {
  const BinningContext rank{BinningContext::LinearRank{
      {std::vector<float>{1, 2, 4, 8}, std::nullopt, std::vector<float>{3}, std::nullopt}, {0, 0, 0, 5}, {10, 10, 10, 5},
      254}};
  struct Case {
    std::vector<float> row;
    std::vector<float> bins;
  };
  const std::vector<Case> cases = {
      {{0.5f, 5.0f, 100.0f, 5.0f}, {0, 127, 0, 0}},   // below the table: 0; linear 5 of [0, 10]: 127; flat: 0
      {{2.0f, -3.0f, -1.0f, 9.0f}, {85, 0, 0, 0}},    // r = 1: 84.666 rounds to 85; below min clamps to 0
      {{3.0f, 12.0f, 3.0f, 1.0f}, {85, 254, 0, 0}},   // above max clamps to 254
      {{100.0f, 0.0f, 0.0f, 0.0f}, {254, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<float>> bins = rank.quantize_row_for_linear_rank(c.row);
    ASSERT_TRUE(bins.has_value());
    EXPECT_EQ(*bins, c.bins);
  }
  EXPECT_FALSE(BinningContext{BinningContext::Prebinned{}}.quantize_row_for_linear_rank(std::vector<float>{1}));
  // Half away from zero: 0.5 / 254 of the range is bin 0.5, which rounds up.
  const BinningContext half{BinningContext::LinearRank{{std::nullopt}, {0}, {254}, 254}};
  EXPECT_EQ(*half.quantize_row_for_linear_rank(std::vector<float>{0.5f}), std::vector<float>{1.0f});
}

}  // namespace
}  // namespace quorlane
