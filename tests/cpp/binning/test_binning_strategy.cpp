/*
 * Checks strategy-name parsing and its error text, the bin layout chosen by max_bins, the bin of
 * one value under each strategy, and the rounding of scaled bins. Three helpers build
 * single-feature metadata that fills only the list their strategy reads. Each BinCase names the
 * top data bin, and the missing bin is derived from it as in the layout rule.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "binning/binning_strategy.h"
#include "model/error.h"

namespace quorlane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(BinningStrategyTest, ParsesExactNamesOnly) {
  EXPECT_EQ(parse_continuous_binning_strategy("linear"), ContinuousBinningStrategy::Linear);
  EXPECT_EQ(parse_continuous_binning_strategy("rank"), ContinuousBinningStrategy::Rank);
  EXPECT_EQ(parse_continuous_binning_strategy("quantile"), ContinuousBinningStrategy::Quantile);
  // Changes of case, surrounding spaces, the empty string and near names are all refused. The
  // message lists the names alphabetically and quotes the input as given.
  for (const std::string text : {"Linear", "LINEAR", " linear", "linear ", "", "quantiles"}) {
    try {
      parse_continuous_binning_strategy(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::InvalidConfig);
      EXPECT_EQ(e.message(),
                "continuous_binning_strategy must be one of: linear, quantile, rank; received '" + text + "'");
    }
  }
}

TEST(BinningStrategyTest, LayoutFollowsMaxBins) {
  struct Case {
    std::uint64_t max_bins;
    bool wide;
    std::uint16_t top, missing;
  };
  // Up to 256 bins, the top bin is 254 and the missing bin 255, even for max_bins 2 or the wide
  // 256. Above that, top = max_bins - 2 and missing = max_bins - 1; for 300 they are 298 and 299.
  for (const Case& c : {Case{2, false, 254, 255}, Case{255, false, 254, 255}, Case{256, true, 254, 255},
                        Case{300, true, 298, 299}, Case{65535, true, 65533, 65534}}) {
    EXPECT_EQ(uses_wide_bins(c.max_bins), c.wide) << c.max_bins;
    EXPECT_EQ(max_data_bin_for(c.max_bins), c.top) << c.max_bins;
    EXPECT_EQ(missing_bin_for(c.max_bins), c.missing) << c.max_bins;
  }
}

ContinuousBinningMetadataInternal linear_metadata(float lo, float hi) {
  ContinuousBinningMetadataInternal m;
  m.uses_continuous_binning = true;
  m.feature_mins = std::vector<float>{lo};
  m.feature_maxs = std::vector<float>{hi};
  return m;
}

ContinuousBinningMetadataInternal rank_metadata(std::vector<float> sorted) {
  ContinuousBinningMetadataInternal m;
  m.uses_continuous_binning = true;
  m.feature_sorted_values = std::vector<std::vector<float>>{std::move(sorted)};
  return m;
}

ContinuousBinningMetadataInternal quantile_metadata(std::vector<float> cuts) {
  ContinuousBinningMetadataInternal m;
  m.uses_continuous_binning = true;
  m.feature_quantile_cuts = std::vector<std::vector<float>>{std::move(cuts)};
  return m;
}

struct BinCase {
  const char* name;
  ContinuousBinningStrategy strategy;
  ContinuousBinningMetadataInternal metadata;
  float value;
  std::uint16_t top;
  std::uint16_t expected;
};

TEST(BinningStrategyTest, BinOfOneValue) {
  using S = ContinuousBinningStrategy;
  // Linear cases fit round((v - lo) / (hi - lo) * top), clamped to [0, top]: 0.001 * 254 = 0.254
  // gives 0 and 0.003 * 254 = 0.762 gives 1. A constant span, a span within 1e-6, or an
  // overflowing span gives bin 0.
  const auto lin01 = linear_metadata(0.0f, 1.0f);
  // Rank cases fit round(i / (n - 1) * top), where i is the last index whose value is at or below
  // v. For 2.0 and 2.5, i = 2, and 2 / 3 * 254 = 169.3 gives 169. In {-1, 0, 1}, -0.0 matches 0 at
  // i = 1, giving 127.
  const auto rank1223 = rank_metadata({1, 2, 2, 3});
  // Quantile bins count the cuts at or below v, capped at top. 1000 passes all 299 cuts, so it is
  // capped to 298.
  std::vector<float> cuts299(299);
  for (std::size_t i = 0; i < cuts299.size(); ++i) cuts299[i] = static_cast<float>(i);
  const BinCase cases[] = {
      {"linear midpoint", S::Linear, lin01, 0.5f, 254, 127},
      {"linear rounds down below half", S::Linear, lin01, 0.001f, 254, 0},
      {"linear rounds up above half", S::Linear, lin01, 0.003f, 254, 1},
      {"linear at the minimum", S::Linear, lin01, 0.0f, 254, 0},
      {"linear below the minimum", S::Linear, lin01, -5.0f, 254, 0},
      {"linear at the maximum", S::Linear, lin01, 1.0f, 254, 254},
      {"linear above the maximum", S::Linear, lin01, 50.0f, 254, 254},
      {"linear 16-bit top", S::Linear, lin01, 0.5f, 298, 149},
      {"linear negative zero equals the minimum zero", S::Linear, lin01, -0.0f, 254, 0},
      {"linear constant feature", S::Linear, linear_metadata(3.0f, 3.0f), 3.0f, 254, 0},
      {"linear span within 1e-6", S::Linear, linear_metadata(1.0f, 1.0000005f), 1.0000002f, 254, 0},
      {"linear span overflows f32", S::Linear, linear_metadata(-3e38f, 3e38f), 0.0f, 254, 0},
      {"linear missing", S::Linear, lin01, kNaN, 254, 255},
      {"rank inside a run of duplicates", S::Rank, rank1223, 2.0f, 254, 169},
      {"rank below all", S::Rank, rank1223, 0.5f, 254, 0},
      {"rank above all", S::Rank, rank1223, 9.0f, 254, 254},
      {"rank first value", S::Rank, rank1223, 1.0f, 254, 0},
      {"rank between values", S::Rank, rank1223, 2.5f, 254, 169},
      {"rank single value", S::Rank, rank_metadata({4}), 4.0f, 254, 0},
      {"rank empty list", S::Rank, rank_metadata({}), 4.0f, 254, 0},
      {"rank negative zero equals positive zero", S::Rank, rank_metadata({-1, 0.0f, 1}), -0.0f, 254, 127},
      {"rank missing on the 16-bit missing bin", S::Rank, rank1223, kNaN, 298, 299},
      {"quantile below the first cut", S::Quantile, quantile_metadata({1, 2}), 0.5f, 254, 0},
      {"quantile on a cut", S::Quantile, quantile_metadata({1, 2}), 1.0f, 254, 1},
      {"quantile above all cuts", S::Quantile, quantile_metadata({1, 2}), 7.0f, 254, 2},
      {"quantile no cuts", S::Quantile, quantile_metadata({}), 7.0f, 254, 0},
      {"quantile 16-bit cap below the missing bin", S::Quantile, quantile_metadata(cuts299), 1000.0f, 298, 298},
      {"quantile negative zero on a zero cut", S::Quantile, quantile_metadata({0.0f}), -0.0f, 254, 1},
      {"quantile missing", S::Quantile, quantile_metadata({1}), kNaN, 254, 255},
  };
  for (const auto& c : cases) {
    // 8-bit tops keep missing at 255, while wider tops put it just above.
    const std::uint16_t missing = c.top == 254 ? 255 : static_cast<std::uint16_t>(c.top + 1);
    EXPECT_EQ(quantize_value(c.value, 0, c.strategy, c.metadata, c.top, missing), c.expected) << c.name;
  }
}

TEST(BinningStrategyTest, FlaggedLinearFeaturesUseTheRankRule) {
  auto metadata = linear_metadata(0.0f, 100.0f);
  metadata.feature_mins->push_back(0.0f);
  metadata.feature_maxs->push_back(100.0f);
  metadata.feature_linear_rank_flags = std::vector<bool>{false, true};
  metadata.feature_sorted_values = std::vector<std::vector<float>>{{}, {0, 1, 1, 1, 100}};
  // The unflagged feature scales linearly over [0, 100]. The flagged one ignores its bounds and
  // ranks 1.0 at i = 3 of 5 sorted values.
  EXPECT_EQ(quantize_value(1.0f, 0, ContinuousBinningStrategy::Linear, metadata, 254, 255), 3);   // 2.54
  EXPECT_EQ(quantize_value(1.0f, 1, ContinuousBinningStrategy::Linear, metadata, 254, 255), 191);  // 3 * 254 / 4
}

TEST(BinningStrategyTest, RoundingOfScaledBins) {
  struct Case {
    float u;
    std::uint16_t expected;
  };
  // Halves round up (0.5 gives 1, 1.5 gives 2). Negatives, NaN and -inf go to 0, and values past
  // the top, +inf included, clamp to 254.
  const Case cases[] = {{0.0f, 0},   {0.49f, 0},   {0.5f, 1},   {1.5f, 2},     {253.6f, 254},
                        {300.0f, 254}, {-0.4f, 0},  {-3.0f, 0},  {kNaN, 0},     {kInf, 254}, {-kInf, 0}};
  for (const auto& c : cases) EXPECT_EQ(binning_detail::round_scaled_bin(c.u, 254), c.expected) << c.u;
}

}  // namespace
}  // namespace quorlane
