/*
 * Checks binning metadata for a row-major matrix against plain references built here: column_of
 * for the non-missing values of a feature, total_order_less for sorting, and a floor(k n / m) rule
 * for quantile cuts. It also checks signed-zero handling, that results do not depend on thread
 * count, and cut counts on simple inputs. Further tests cover how the linear-tail-rank switch and
 * ratio are parsed from the environment, and when features are flagged. ScopedEnv sets or unsets a
 * variable for one scope and restores it afterwards, so it must be created before the derive call
 * it is meant to affect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "binning/binning_metadata.h"
#include "binning/linear_tail_rank.h"
#include "binning/sorted_columns.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

// NaN marks a missing entry, and column_of drops it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Comparing bit patterns keeps -0.0 and +0.0 apart, which float equality would treat as equal.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// IEEE total order on non-NaN values: negatives by descending magnitude
// bits, then positives by ascending bits (-0.0 before +0.0).
bool total_order_less(float a, float b) {
  // A set sign bit makes the value smaller when signs differ. Among negatives, a larger pattern
  // means a larger magnitude and so a smaller value: -1.0 (0xBF800000) sorts before -0.0
  // (0x80000000).
  const std::uint32_t x = std::bit_cast<std::uint32_t>(a), y = std::bit_cast<std::uint32_t>(b);
  const bool neg_x = x >> 31, neg_y = y >> 31;
  if (neg_x != neg_y) return neg_x;
  return neg_x ? x > y : x < y;
}

// Random matrix with missing values, signed zeros, heavy duplicates and a
// constant and an all-missing column.
std::vector<float> random_matrix(std::size_t rows, std::size_t features, unsigned seed) {
  // A fixed seed makes the matrix reproducible, so failures repeat.
  std::mt19937 rng(seed);
  std::vector<float> values(rows * features);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < features; ++f) {
      float v;
      // The column kind follows f % 5. With 23 features, features 4, 9, 14 and 19 are all-missing,
      // and 3, 8, 13, 18 are constant.
      switch (f % 5) {
        case 0: v = std::uniform_real_distribution<float>(-1e3f, 1e3f)(rng); break;
        case 1: v = static_cast<float>(rng() % 7) - 3.0f; break;
        case 2: v = (rng() % 2) ? 0.0f : -0.0f; break;
        case 3: v = 4.25f; break;
        default: v = kNaN; break;
      }
      // Only the first three kinds get about one missing value in ten, so the constant column
      // stays complete.
      if (f % 5 < 3 && rng() % 10 == 0) v = kNaN;
      values[r * features + f] = v;
    }
  }
  return values;
}

// Row order is kept because the bounds keep the first-seen value among equals, and stable_sort
// keeps that order for equal keys.
std::vector<float> column_of(const std::vector<float>& values, std::size_t rows, std::size_t features,
                             std::size_t f) {
  std::vector<float> out;
  for (std::size_t r = 0; r < rows; ++r) {
    const float v = values[r * features + f];
    if (!std::isnan(v)) out.push_back(v);
  }
  return out;
}

TEST(BinningMetadataTest, DerivationsMatchPlainReferences) {
  // Large enough that columns take the radix path and rows are cut in chunks.
  const std::size_t rows = 3000, features = 23;
  const auto values = random_matrix(rows, features, 11);
  const auto [mins, maxs] = derive_dense_feature_bounds(values, rows, features);
  const auto sorted = derive_dense_sorted_feature_values(values, rows, features);
  const auto cuts = derive_dense_feature_quantile_cuts(values, rows, features, 40);
  for (std::size_t f = 0; f < features; ++f) {
    SCOPED_TRACE(f);
    auto column = column_of(values, rows, features, f);
    // Starting at +inf and -inf gives an empty column open bounds, which matches mins[4] and
    // maxs[4] below. Strict comparisons keep the first-seen value when -0.0 and +0.0 compare
    // equal.
    float lo = kInf, hi = -kInf;
    for (float v : column) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mins[f]), std::bit_cast<std::uint32_t>(lo));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(maxs[f]), std::bit_cast<std::uint32_t>(hi));
    // Total order puts -0.0 before +0.0, so a plain operator< sort would not give the same bits.
    std::stable_sort(column.begin(), column.end(), total_order_less);
    EXPECT_EQ(bits_of(sorted[f]), bits_of(column));
    // Quantile cuts: candidates at floor(k n / m), kept when strictly larger.
    std::vector<float> expected_cuts;
    const std::size_t n = column.size();
    if (n > 1) {
      // m is capped at n. For n = 100 and 40 bins, k = 1 picks index 2 (100 / 40 = 2.5, floored)
      // and k = 39 picks index 97.
      const std::size_t m = std::min<std::size_t>(n, 40);
      for (std::size_t k = 1; k < m; ++k) {
        const float c = column[std::min(k * n / m, n - 1)];
        // Strict > drops repeated values, and also a +0.0 that follows a -0.0 cut, since the two
        // compare equal.
        if (expected_cuts.empty() || c > expected_cuts.back()) expected_cuts.push_back(c);
      }
    }
    EXPECT_EQ(bits_of(cuts[f]), bits_of(expected_cuts));
  }
  // The all-missing column: open bounds, nothing sorted, no cuts.
  EXPECT_EQ(mins[4], kInf);
  EXPECT_EQ(maxs[4], -kInf);
  EXPECT_TRUE(sorted[4].empty());
  EXPECT_TRUE(cuts[4].empty());
}

TEST(BinningMetadataTest, QuantileCutsOfLongColumnsMatchCutsOfTheSortedColumns) {
  // Long columns take the selection path; shapes that stress it: spread
  // values, a few distinct values, a constant, values sharing one key
  // prefix, signed zeros with missing values.
  const std::size_t rows = 20000, features = 6;
  std::mt19937 rng(23);
  std::vector<float> values(rows * features);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = values.data() + r * features;
    row[0] = std::normal_distribution<float>(0.0f, 100.0f)(rng);
    row[1] = static_cast<float>(rng() % 3);
    row[2] = -7.5f;
    row[3] = std::nextafter(1.0f, 2.0f) + static_cast<float>(rng() % 50) * 1.1920929e-7f;
    // About a third of this column is missing, and the rest are zeros of random sign.
    row[4] = (rng() % 3 == 0) ? kNaN : ((rng() % 2) ? 0.0f : -0.0f);
    // Magnitudes run from e^-30 to e^30 with a random sign, spanning many exponents.
    row[5] = std::exp(std::uniform_real_distribution<float>(-30.0f, 30.0f)(rng)) * ((rng() % 2) ? 1.0f : -1.0f);
  }
  const auto sorted = derive_dense_sorted_feature_values(values, rows, features);
  // With 2 bins there is at most one cut. With 65535 bins, more than the 20000 rows, m falls back
  // to n, as QuantileCutCounts shows.
  for (const std::uint64_t max_bins : {std::uint64_t{2}, std::uint64_t{255}, std::uint64_t{65535}}) {
    const auto cuts = derive_dense_feature_quantile_cuts(values, rows, features, max_bins);
    for (std::size_t f = 0; f < features; ++f) {
      // The selection path must agree bit for bit with cuts recomputed from the fully sorted
      // lists.
      EXPECT_EQ(bits_of(cuts[f]), bits_of(quantile_cuts_from_sorted(sorted[f], max_bins)))
          << "feature " << f << " max_bins " << max_bins;
    }
  }
}

TEST(BinningMetadataTest, SignedZerosSortApartAndBoundsKeepTheFirstSeen) {
  // Feature 0 reads {+0, -0, 1} and feature 1 reads {-0, +0, 1}.
  const std::vector<float> values = {0.0f, -0.0f, -0.0f, 0.0f, 1.0f, 1.0f};  // 3 rows x 2 features
  const auto [mins, maxs] = derive_dense_feature_bounds(values, 3, 2);
  // Since -0.0 < +0.0 is false, the minimum stays whichever zero came first.
  EXPECT_FALSE(std::signbit(mins[0]));  // +0 seen before -0
  EXPECT_TRUE(std::signbit(mins[1]));   // -0 seen before +0
  const auto sorted = derive_dense_sorted_feature_values(values, 3, 2);
  // The sort applies total order, so -0.0 comes first whatever the input order.
  EXPECT_TRUE(std::signbit(sorted[0][0]));
  EXPECT_FALSE(std::signbit(sorted[0][1]));
}

TEST(BinningMetadataTest, ResultsDoNotDependOnThreadCount) {
  const std::size_t rows = 2500, features = 37;
  const auto values = random_matrix(rows, features, 3);
  // Both arrays are indexed like strategies[], so serial[s] and parallel[s] come from the same
  // strategy.
  ContinuousBinningMetadataInternal serial[3], parallel[3];
  const ContinuousBinningStrategy strategies[] = {ContinuousBinningStrategy::Linear, ContinuousBinningStrategy::Rank,
                                                  ContinuousBinningStrategy::Quantile};
  {
    // Each override lives only inside its block, so the serial and parallel runs never overlap.
    ScopedPoolSizeOverride one(1);
    for (int s = 0; s < 3; ++s) serial[s] = derive_continuous_binning_metadata(values, rows, features, strategies[s], 255);
  }
  {
    ScopedPoolSizeOverride many(13);
    for (int s = 0; s < 3; ++s) parallel[s] = derive_continuous_binning_metadata(values, rows, features, strategies[s], 255);
  }
  for (int s = 0; s < 3; ++s) {
    // Compare bit patterns (the matrix has NaN-free lists but signed zeros).
    EXPECT_EQ(serial[s].feature_mins.has_value(), parallel[s].feature_mins.has_value());
    if (serial[s].feature_mins) {
      EXPECT_EQ(bits_of(*serial[s].feature_mins), bits_of(*parallel[s].feature_mins));
      EXPECT_EQ(bits_of(*serial[s].feature_maxs), bits_of(*parallel[s].feature_maxs));
    }
    if (serial[s].feature_sorted_values) {
      for (std::size_t f = 0; f < features; ++f) {
        EXPECT_EQ(bits_of((*serial[s].feature_sorted_values)[f]), bits_of((*parallel[s].feature_sorted_values)[f]));
      }
    }
    if (serial[s].feature_quantile_cuts) {
      for (std::size_t f = 0; f < features; ++f) {
        EXPECT_EQ(bits_of((*serial[s].feature_quantile_cuts)[f]), bits_of((*parallel[s].feature_quantile_cuts)[f]));
      }
    }
  }
}

TEST(BinningMetadataTest, QuantileCutCounts) {
  std::vector<float> ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  // With n = 1000 and m = 2, k = 1 picks index 500.
  EXPECT_EQ(quantile_cuts_from_sorted(ramp, 2), std::vector<float>{500.0f});
  // The ramp strictly increases and the indices k * 1000 / 300 strictly increase, so none of the
  // 299 candidates is dropped.
  EXPECT_EQ(quantile_cuts_from_sorted(ramp, 300).size(), 299u);
  EXPECT_EQ(quantile_cuts_from_sorted(ramp, 65535).size(), 999u);  // m = n
  // A single value gives no cuts, like the n > 1 guard in the reference.
  EXPECT_TRUE(quantile_cuts_from_sorted(std::vector<float>{3.0f}, 255).empty());
  EXPECT_EQ(quantile_cuts_from_sorted(std::vector<float>{1, 1, 1, 1, 2}, 255), (std::vector<float>{1.0f, 2.0f}));
  // With m = 3: k = 1 picks index 1 (value 1), and k = 2 picks index 3 (value 1 again), which is
  // dropped as not larger.
  EXPECT_EQ(quantile_cuts_from_sorted(std::vector<float>{1, 1, 1, 1, 2}, 3), std::vector<float>{1.0f});
}

// Saves a variable's old value, sets or unsets it (nullptr unsets), and restores it on
// destruction. name_ is stored as a pointer, so the caller's string must outlive the object;
// literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The getenv result is copied because a later setenv may overwrite the storage it points to.
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was unset before, so the destructor unsets it again.
  std::optional<std::string> old_;
};

TEST(LinearTailRankTest, SwitchParsing) {
  struct Case {
    std::optional<std::string> raw;
    bool on;
  };
  // Accepted words match case-insensitively with surrounding whitespace ignored. Anything else,
  // including "2", "y" and the empty string, reads as off.
  const Case cases[] = {{std::nullopt, false}, {"1", true},       {"on", true},      {"yes", true},
                        {"TRUE", true},        {" Yes\t\n", true}, {"\u3000on\u00a0", true},
                        {"2", false},          {"enabled", false}, {"", false},       {"y", false},
                        {"\xff" "1", false}};
  for (const auto& c : cases) {
    // The string_view points into c.raw, which outlives the call.
    EXPECT_EQ(parse_linear_tail_rank_switch(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt), c.on)
        << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(LinearTailRankTest, RatioParsing) {
  struct Case {
    std::optional<std::string> raw;
    float expected;
  };
  // Unset or unparseable text falls back to 0.1: infinity, NaN, trailing junk, a doubled sign, and
  // 1e60, which is out of float range. Finite values are clamped to [0, 1], so 1.5 gives 1 and -3
  // gives 0.
  const Case cases[] = {{std::nullopt, 0.1f}, {"0.25", 0.25f}, {" 0.5 ", 0.5f}, {"+0.5", 0.5f}, {"1.5", 1.0f},
                        {"-3", 0.0f},         {"inf", 0.1f},   {"NaN", 0.1f},   {"abc", 0.1f}, {"", 0.1f},
                        {"1e60", 0.1f},       {"1e-60", 0.0f}, {"0.5x", 0.1f},  {"++1", 0.1f}, {"5e-1", 0.5f}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_linear_tail_core_span_ratio(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt),
              c.expected)
        << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(LinearTailRankTest, EnvironmentIsReadOnEveryCall) {
  {
    // These values are restored at the end of the inner block. The later checks see the defaults
    // only if the environment is read again rather than cached.
    ScopedEnv on("QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK", " Yes ");
    ScopedEnv ratio("QUORLANE_EXPERIMENT_LINEAR_TAIL_CORE_SPAN_RATIO", "-3");
    EXPECT_TRUE(linear_tail_rank_enabled_from_env());
    // -3 clamps to 0, as in RatioParsing.
    EXPECT_EQ(linear_tail_core_span_ratio_threshold_from_env(), 0.0f);
  }
  // These unsets last to the end of the test.
  ScopedEnv off("QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK", nullptr);
  ScopedEnv ratio("QUORLANE_EXPERIMENT_LINEAR_TAIL_CORE_SPAN_RATIO", nullptr);
  EXPECT_FALSE(linear_tail_rank_enabled_from_env());
  EXPECT_EQ(linear_tail_core_span_ratio_threshold_from_env(), 0.1f);
}

TEST(LinearTailRankTest, PlanFlags) {
  struct Case {
    const char* name;
    std::vector<float> sorted;
    float threshold;
    bool flagged;
  };
  // By the five-value note's rule, n = 10 gives i = 1. The ramp's core is then [1, 8]: span 7 of
  // range 9, about 0.78, which is above 0.1 but within 0.8. The narrow core [1, 1] has span 0. In
  // the infinite-range cases, 3e38 - (-3e38) overflows to infinity.
  const Case cases[] = {
      {"narrow core", {0, 1, 1, 1, 1, 1, 1, 1, 1, 100}, 0.1f, true},
      {"four values never", {0, 1, 1, 100}, 0.1f, false},
      {"range within 1e-6", {1, 1, 1, 1, 1.0000005f}, 1.0f, false},
      {"uniform ramp", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0.1f, false},
      {"ramp under a loose threshold", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0.8f, true},
      // n = 5: i = floor(0.5) -> 0 -> raised to 1; core [1, 2] of range 100.
      {"five values", {0, 1, 1.5f, 2, 100}, 0.1f, true},
      {"infinite range around a narrow core", {-3e38f, 0, 0, 0, 0, 3e38f}, 0.1f, true},
      {"infinite range and core span", {-3e38f, -3e38f, 0, 3e38f, 3e38f, 3e38f}, 1.0f, false},
  };
  for (const auto& c : cases) {
    // The plan takes one sorted list per feature and returns one flag per list.
    const std::vector<std::vector<float>> lists{c.sorted};
    EXPECT_EQ(derive_linear_tail_rank_plan(lists, c.threshold)[0], c.flagged) << c.name;
  }
}

TEST(LinearTailRankTest, MetadataUnderTheSwitch) {
  // Feature 0 has a narrow core, feature 1 is a ramp.
  std::vector<float> values;
  // The two features are interleaved into a 10 x 2 row-major matrix.
  const float first[] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 100};
  for (int r = 0; r < 10; ++r) {
    values.push_back(first[r]);
    values.push_back(static_cast<float>(r));
  }
  {
    // With the switch off, Linear keeps only bounds.
    ScopedEnv off("QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK", nullptr);
    const auto m = derive_continuous_binning_metadata(values, 10, 2, ContinuousBinningStrategy::Linear, 255);
    EXPECT_TRUE(m.feature_mins && m.feature_maxs);
    EXPECT_FALSE(m.feature_linear_rank_flags || m.feature_sorted_values || m.feature_quantile_cuts);
    EXPECT_TRUE(m.uses_continuous_binning);
  }
  {
    ScopedEnv on("QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK", "1");
    // The unset ratio defaults to 0.1. The unflagged ramp's sorted list is still kept whole,
    // because one feature is flagged.
    ScopedEnv ratio("QUORLANE_EXPERIMENT_LINEAR_TAIL_CORE_SPAN_RATIO", nullptr);
    const auto m = derive_continuous_binning_metadata(values, 10, 2, ContinuousBinningStrategy::Linear, 255);
    ASSERT_TRUE(m.feature_linear_rank_flags && m.feature_sorted_values);
    EXPECT_EQ(*m.feature_linear_rank_flags, (std::vector<bool>{true, false}));
    EXPECT_EQ((*m.feature_sorted_values)[1].size(), 10u);
  }
  {
    ScopedEnv on("QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK", "1");
    ScopedEnv ratio("QUORLANE_EXPERIMENT_LINEAR_TAIL_CORE_SPAN_RATIO", "0");
    const auto m = derive_continuous_binning_metadata(values, 10, 2, ContinuousBinningStrategy::Linear, 255);
    ASSERT_TRUE(m.feature_linear_rank_flags);
    EXPECT_EQ(*m.feature_linear_rank_flags, (std::vector<bool>{true, false}));  // ratio 0 <= 0
    // Declared after m, so it affects only m2. Destructors run in reverse order: this one restores
    // "0" first, then ratio restores the original value.
    ScopedEnv strict("QUORLANE_EXPERIMENT_LINEAR_TAIL_CORE_SPAN_RATIO", "abc");
    const float ramp[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const auto m2 = derive_continuous_binning_metadata(ramp, 10, 1, ContinuousBinningStrategy::Linear, 255);
    ASSERT_TRUE(m2.feature_linear_rank_flags);
    EXPECT_EQ(*m2.feature_linear_rank_flags, std::vector<bool>{false});
    EXPECT_FALSE(m2.feature_sorted_values);  // no flag set: no sorted lists kept
  }
  {
    ScopedEnv on("QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK", "1");
    // The switch changes only Linear. Rank and Quantile keep their usual single list.
    const auto rank = derive_continuous_binning_metadata(values, 10, 2, ContinuousBinningStrategy::Rank, 255);
    EXPECT_TRUE(rank.feature_sorted_values);
    EXPECT_FALSE(rank.feature_mins || rank.feature_linear_rank_flags || rank.feature_quantile_cuts);
    const auto quantile = derive_continuous_binning_metadata(values, 10, 2, ContinuousBinningStrategy::Quantile, 2);
    ASSERT_TRUE(quantile.feature_quantile_cuts);
    EXPECT_FALSE(quantile.feature_mins || quantile.feature_sorted_values || quantile.feature_linear_rank_flags);
    // Two bins give the ramp feature at most one cut.
    EXPECT_LE((*quantile.feature_quantile_cuts)[1].size(), 1u);
  }
}

TEST(SortedColumnsTest, SortsInTotalOrder) {
  // Covers both infinities, repeated signed zeros and the smallest subnormals of each sign.
  std::vector<float> values = {3.0f, -0.0f, kInf, 0.0f, -kInf, -2.0f, 0.0f, -0.0f, 1e-45f, -1e-45f};
  sort_total_order(values);
  const std::vector<float> expected = {-kInf, -2.0f, -1e-45f, -0.0f, -0.0f, 0.0f, 0.0f, 1e-45f, 3.0f, kInf};
  EXPECT_EQ(bits_of(values), bits_of(expected));
}

}  // namespace
}  // namespace quorlane
