#include "backend_cpu/split_numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "backend_cpu/backend_test_util.h"
#include "backend_cpu/numeric_split_reference.h"

namespace quorlane {
namespace {

using testing_util::Enumerated;
using testing_util::enumerate_candidates;
using testing_util::minus;
using testing_util::pick;
using testing_util::plus;
using testing_util::same_bin;
using testing_util::same_bits;

HistogramBin bin_of(float g, float h, std::uint32_t n) { return {g, h, g * g, n}; }

FeatureHistogram histogram_of(HistogramBins bins, std::uint32_t feature = 3) {
  return FeatureHistogram{std::move(bins), feature};
}

void expect_matches(const std::optional<SplitCandidate>& actual, const std::optional<Enumerated>& expected,
                    std::uint32_t feature, std::uint32_t node) {
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!expected) return;
  EXPECT_EQ(actual->threshold_bin, expected->threshold);
  EXPECT_EQ(actual->default_left, expected->default_left);
  EXPECT_TRUE(same_bits(actual->gain, expected->gain)) << actual->gain << " vs " << expected->gain;
  EXPECT_TRUE(same_bin(actual->left_stats, expected->left));
  EXPECT_TRUE(same_bin(actual->right_stats, expected->right));
  EXPECT_EQ(actual->feature_index, feature);
  EXPECT_EQ(actual->node_id, node);
  EXPECT_FALSE(actual->is_categorical);
  EXPECT_FALSE(actual->categorical_bitset.has_value());
}

// Random histograms with small integer sums (so that ties are frequent) and
// random float sums, over a spread of options: both scans must pick exactly
// the candidate the enumeration picks under their own visiting order.
TEST(NumericSplit, BothScansMatchEnumerationUnderTheirTieRules) {
  std::mt19937 rng(1234);
  int compared = 0, differing = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const bool integral = trial % 2 == 0;
    const std::size_t B = 1 + rng() % 12;
    HistogramBins bins(B);
    for (auto& b : bins) {
      if (rng() % 4 == 0) continue;  // empty bin
      const float g = integral ? static_cast<float>(static_cast<int>(rng() % 9) - 4)
                               : std::uniform_real_distribution<float>(-3, 3)(rng);
      const float h = integral ? static_cast<float>(1 + rng() % 3) : std::uniform_real_distribution<float>(0.1f, 2)(rng);
      b = bin_of(g, h, 1 + rng() % 5);
    }
    SplitSearchOptions o;
    const std::size_t missing_choices[] = {0, B - 1, B / 2, B, B + 3};
    o.missing_bin = missing_choices[rng() % 5];
    o.lambda_l2 = (rng() % 2) ? 0.0f : 1.0f;
    o.lambda_l1 = (rng() % 3 == 0) ? 0.5f : 0.0f;
    o.min_child_hessian = (rng() % 3 == 0) ? 1.5f : 0.0f;
    o.min_abs_leaf_value = (rng() % 4 == 0) ? 0.3f : 0.0f;
    const FeatureHistogram h = histogram_of(bins, 5);
    const auto all = enumerate_candidates(h, o);
    SCOPED_TRACE("trial " + std::to_string(trial));
    const auto general = pick(all, false);
    const auto batched = pick(all, true);
    expect_matches(best_split_for_feature_general(h, 9, o, nullptr, nullptr), general, 5, 9);
    expect_matches(best_split_for_feature_batched(h, 9, o), batched, 5, 9);
    ++compared;
    if (general && batched && (general->threshold != batched->threshold || general->default_left != batched->default_left))
      ++differing;
  }
  EXPECT_GT(differing, 0) << "the random cases never exercised the differing tie rules";
}

TEST(NumericSplit, UncertaintyCoefficientMatchesEnumeration) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 500; ++trial) {
    HistogramBins bins(8);
    for (auto& b : bins) {
      const float g = std::uniform_real_distribution<float>(-3, 3)(rng);
      const float h = std::uniform_real_distribution<float>(0.1f, 2)(rng);
      const std::uint32_t n = 1 + rng() % 6;
      b = {g, h, g * g / static_cast<float>(n) + std::uniform_real_distribution<float>(0, 2)(rng), n};
    }
    SplitSearchOptions o;
    o.missing_bin = 7;
    o.uncertainty_coefficient = 0.3f;
    o.lambda_l1 = (trial % 2) ? 0.2f : 0.0f;
    const FeatureHistogram h = histogram_of(bins);
    expect_matches(best_split_for_feature_general(h, 1, o, nullptr, nullptr), pick(enumerate_candidates(h, o), false),
                   3, 1);
  }
}

TEST(NumericSplit, TieRulesDifferBetweenTheScans) {
  // Bins 0 and 3 are alike, so "bin 0 alone | the rest with the missing rows"
  // at threshold 0 and "the missing rows with bins 0..2 | bin 3" at threshold 2
  // have the same gain. The general scan keeps the earlier threshold (missing
  // right); the batched scan visits every missing-left candidate first.
  const FeatureHistogram h = histogram_of(
      {bin_of(-4, 1, 1), bin_of(3, 1, 1), bin_of(3, 1, 1), bin_of(-4, 1, 1), bin_of(0, 1, 1)});
  SplitSearchOptions o;
  o.missing_bin = 4;
  const auto general = best_split_for_feature_general(h, 0, o, nullptr, nullptr);
  const auto batched = best_split_for_feature_batched(h, 0, o);
  ASSERT_TRUE(general && batched);
  EXPECT_EQ(general->threshold_bin, 0);
  EXPECT_FALSE(general->default_left);
  EXPECT_EQ(batched->threshold_bin, 2);
  EXPECT_TRUE(batched->default_left);
  EXPECT_TRUE(same_bits(general->gain, batched->gain));
}

TEST(NumericSplit, EarliestThresholdSendsNonMissingLeftMissingRight) {
  // Six bins, missing bin 5, rows only in bins 0 and 1 (alike) and missing
  // rows: thresholds 1..3 all separate the non-missing rows from the missing
  // ones; threshold 1 is the earliest and threshold 4 is never evaluated.
  const FeatureHistogram h = histogram_of(
      {bin_of(-2, 1, 2), bin_of(-2, 1, 2), {}, {}, {}, bin_of(6, 1, 3)});
  SplitSearchOptions o;
  o.missing_bin = 5;
  for (const auto& c :
       {best_split_for_feature_general(h, 0, o, nullptr, nullptr), best_split_for_feature_batched(h, 0, o)}) {
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->threshold_bin, 1);
    EXPECT_FALSE(c->default_left);
    EXPECT_EQ(c->left_stats.count, 4u);
    EXPECT_EQ(c->right_stats.count, 3u);
  }
}

TEST(NumericSplit, CasesWithoutCandidate) {
  SplitSearchOptions o;
  o.missing_bin = 255;
  struct Case {
    std::string name;
    FeatureHistogram h;
    SplitSearchOptions options;
  };
  SplitSearchOptions zero_missing = o;
  zero_missing.missing_bin = 0;
  SplitSearchOptions heavy = o;
  heavy.min_child_hessian = 4.0f;  // equals the total hessian
  const std::vector<Case> cases = {
      {"no bins", histogram_of({}), o},
      {"one bin", histogram_of({bin_of(1, 1, 1)}), o},
      {"missing bin 0", histogram_of({bin_of(1, 1, 1), bin_of(-1, 1, 1)}), zero_missing},
      {"total hessian not above min_child_hessian", histogram_of({bin_of(5, 2, 1), bin_of(-5, 2, 1)}), heavy},
      {"no positive gain", histogram_of({bin_of(1, 1, 1), bin_of(1, 1, 1)}), o},
      {"all rows in one bin", histogram_of({{}, bin_of(3, 1, 4), {}}), o},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(best_split_for_feature_general(c.h, 0, c.options, nullptr, nullptr).has_value());
    EXPECT_FALSE(best_split_for_feature_batched(c.h, 0, c.options).has_value());
  }
}

TEST(NumericSplit, RowsAboveTheMissingBinStayRightOfEveryThreshold) {
  // Missing bin 2 with rows in bin 3 above it: threshold 1 (= L-1) stays
  // evaluable because bin 3's rows are on its right.
  const FeatureHistogram h = histogram_of({bin_of(-1, 1, 1), bin_of(-3, 1, 1), {}, bin_of(4, 1, 1)});
  SplitSearchOptions o;
  o.missing_bin = 2;
  for (const auto& c :
       {best_split_for_feature_general(h, 0, o, nullptr, nullptr), best_split_for_feature_batched(h, 0, o)}) {
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->threshold_bin, 1);
    EXPECT_TRUE(c->default_left);  // no missing rows: both variants equal, missing-left kept
    EXPECT_EQ(c->right_stats.count, 1u);
  }
}

TEST(NumericSplit, NonFiniteGainNeverWins) {
  // A gradient sum near the f32 maximum squares to +inf: threshold 0 has an
  // infinite gain and must lose to the finite split at threshold 1.
  SplitSearchOptions o;
  o.missing_bin = 255;
  const FeatureHistogram mixed = histogram_of({bin_of(-3e38f, 1, 1), bin_of(3e38f, 1, 1), bin_of(1, 1, 1)});
  for (const auto& c :
       {best_split_for_feature_general(mixed, 0, o, nullptr, nullptr), best_split_for_feature_batched(mixed, 0, o)}) {
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->threshold_bin, 1);
    EXPECT_TRUE(std::isfinite(c->gain));
  }
  // With the infinite split as the only one, there is no candidate.
  const FeatureHistogram only_infinite = histogram_of({bin_of(3e38f, 1, 1), bin_of(-3e38f, 1, 1)});
  EXPECT_FALSE(best_split_for_feature_batched(only_infinite, 0, o).has_value());
  EXPECT_FALSE(best_split_for_feature_general(only_infinite, 0, o, nullptr, nullptr).has_value());
}

}  // namespace
}  // namespace quorlane
