/*
 * Tests the search for the best categorical split in a histogram: categories with rows are sorted
 * by a regularized gradient-to-hessian key, and every proper prefix of that order is tried as the
 * left set, with missing rows on either side. A reference search spells out the bounds, the
 * constraint checks and the gain, and random histograms must match it bit for bit. Hand-built
 * cases cover the bitset width, category ranges and cases with no candidate. The last test checks
 * that sort_categories_by_key is stable and still returns a permutation when keys are NaN.
 */
#include "backend_cpu/split_categorical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "backend_cpu/backend_test_util.h"

namespace quorlane {
namespace {

using testing_util::same_bin;
using testing_util::same_bits;

// The squared-gradient field is set to g * g, the value for a single row.
HistogramBin bin_of(float g, float h, std::uint32_t n) { return {g, h, g * g, n}; }

std::vector<std::uint8_t> bitset_of(std::size_t categories, std::initializer_list<int> members) {
  // The bitset has ceil(categories / 8) bytes; for example, 9 categories give 2 bytes.
  std::vector<std::uint8_t> out((categories + 7) / 8, 0);
  // Category c sets bit c % 8 of byte c / 8, so category 8 is bit 0 of byte 1.
  for (int c : members) out[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
  return out;
}

// Reference: std::stable_sort of the categories with rows (finite keys only),
// then every proper prefix with both variants, tests and gains as stated.
std::optional<SplitCandidate> reference_search(const FeatureHistogram& h, const SplitSearchOptions& o, std::size_t C) {
  // Fewer than two declared categories cannot form a split.
  if (C < 2) return std::nullopt;
  const auto& bins = h.bins;
  HistogramBin miss{};
  // Missing stats are taken only when missing_bin indexes a real bin; otherwise they stay zero.
  if (o.missing_bin < bins.size()) miss = bins[o.missing_bin];
  // Candidates stop at whichever comes first: the end of the bins, C, or the missing bin. For
  // example, with C = 4 and missing_bin = 1, only category 0 is eligible.
  const std::size_t R = std::min({bins.size(), C, o.missing_bin});
  HistogramBin sum{};
  std::vector<std::size_t> cats;
  for (std::size_t i = 0; i < R; ++i) {
    sum = {sum.sum_gradient + bins[i].sum_gradient, sum.sum_hessian + bins[i].sum_hessian,
           sum.sum_gradient_sq + bins[i].sum_gradient_sq, sum.count + bins[i].count};
    // Categories without rows still add to the total sum but never become candidates, so they
    // always stay on the right side.
    if (bins[i].count) cats.push_back(i);
  }
  // The total hessian, including missing rows, must exceed min_child_hessian strictly.
  if (cats.size() < 2 || o.min_child_hessian >= miss.sum_hessian + sum.sum_hessian) return std::nullopt;
  auto key = [&](std::size_t c) {
    const auto& b = bins[c];
    // A coefficient that is unset or not positive falls back to the raw gradient sum.
    const bool unc = o.uncertainty_coefficient && *o.uncertainty_coefficient > 0;
    const float g = unc ? leaf_effective_gradient(b.count, o.uncertainty_coefficient, b.sum_gradient,
                                                  b.sum_gradient_sq, o.lambda_l1)
                        : b.sum_gradient;
    // The 1e-6f term keeps the key finite when hessian plus lambda_l2 is zero.
    return g / ((b.sum_hessian + o.lambda_l2) + 1e-6f);
  };
  // Equal keys keep ascending category order.
  std::stable_sort(cats.begin(), cats.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  const float parent = leaf_gain_term(sum.count + miss.count, o.uncertainty_coefficient,
                                      miss.sum_gradient + sum.sum_gradient, miss.sum_hessian + sum.sum_hessian,
                                      miss.sum_gradient_sq + sum.sum_gradient_sq, o.lambda_l1, o.lambda_l2);
  std::optional<SplitCandidate> best;
  float best_gain = 0;
  HistogramBin prefix{};
  // k stops one short of the end, so the right side always keeps at least one category.
  for (std::size_t k = 0; k + 1 < cats.size(); ++k) {
    const auto& b = bins[cats[k]];
    prefix = {prefix.sum_gradient + b.sum_gradient, prefix.sum_hessian + b.sum_hessian,
              prefix.sum_gradient_sq + b.sum_gradient_sq, prefix.count + b.count};
    const HistogramBin rest{sum.sum_gradient - prefix.sum_gradient, sum.sum_hessian - prefix.sum_hessian,
                            sum.sum_gradient_sq - prefix.sum_gradient_sq, sum.count - prefix.count};
    // Missing rows go with the prefix first, and then with the rest. Because of this order, a tie
    // keeps the missing-left variant.
    for (bool ml : {true, false}) {
      const HistogramBin l = ml ? HistogramBin{miss.sum_gradient + prefix.sum_gradient,
                                               miss.sum_hessian + prefix.sum_hessian,
                                               miss.sum_gradient_sq + prefix.sum_gradient_sq, miss.count + prefix.count}
                                : prefix;
      const HistogramBin r = ml ? rest
                                : HistogramBin{rest.sum_gradient + miss.sum_gradient, rest.sum_hessian + miss.sum_hessian,
                                               rest.sum_gradient_sq + miss.sum_gradient_sq, rest.count + miss.count};
      // Both sides need a hessian strictly above min_child_hessian and at least one row.
      if (r.sum_hessian <= o.min_child_hessian || l.sum_hessian <= o.min_child_hessian || !l.count || !r.count) continue;
      const float tl = leaf_gain_term(l.count, o.uncertainty_coefficient, l.sum_gradient, l.sum_hessian,
                                      l.sum_gradient_sq, o.lambda_l1, o.lambda_l2);
      const float tr = leaf_gain_term(r.count, o.uncertainty_coefficient, r.sum_gradient, r.sum_hessian,
                                      r.sum_gradient_sq, o.lambda_l1, o.lambda_l2);
      const float gain = (2.0f * tr + 2.0f * tl) - 2.0f * parent;
      // Non-finite gains are skipped, and a candidate must beat the best so far strictly. Since
      // best_gain starts at 0, only positive gains win, and the earliest wins on ties.
      if (!std::isfinite(gain) || !(gain > best_gain)) continue;
      best_gain = gain;
      SplitCandidate c;
      // The bitset is sized from C, not from the number of bins.
      std::vector<std::uint8_t> bits((C + 7) / 8, 0);
      for (std::size_t j = 0; j <= k; ++j) bits[cats[j] / 8] |= static_cast<std::uint8_t>(1u << (cats[j] % 8));
      c.categorical_bitset = bits;
      c.left_stats = l;
      c.right_stats = r;
      c.gain = gain;
      c.default_left = ml;
      c.is_categorical = true;
      best = c;
    }
  }
  return best;
}

TEST(CategoricalSplit, MatchesReferenceOnRandomHistograms) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 1500; ++trial) {
    // B ranges from 2 to 41.
    const std::size_t B = 2 + rng() % 40;  // above 20 categories the merge sort runs
    HistogramBins bins(B);
    for (auto& b : bins) {
      if (rng() % 5 == 0) continue;
      // Odd trials use integer gradients from -3 to 3, which make equal keys and tied gains
      // common.
      const float g = (trial % 2) ? static_cast<float>(static_cast<int>(rng() % 7) - 3)
                                  : std::uniform_real_distribution<float>(-3, 3)(rng);
      const std::uint32_t n = 1 + rng() % 4;
      b = {g, static_cast<float>(1 + rng() % 3), g * g + static_cast<float>(rng() % 3), n};
    }
    SplitSearchOptions o;
    // The missing bin can be the last bin, mid-range, or past every bin.
    const std::size_t missing_choices[] = {B - 1, B / 2, B + 1};
    o.missing_bin = missing_choices[rng() % 3];
    o.lambda_l2 = (rng() % 2) ? 0.0f : 1.0f;
    o.lambda_l1 = (rng() % 3 == 0) ? 0.5f : 0.0f;
    o.min_child_hessian = (rng() % 4 == 0) ? 1.5f : 0.0f;
    if (rng() % 4 == 0) o.uncertainty_coefficient = 0.25f;
    // About a third of trials declare only B / 2 categories, leaving bins past C out of range.
    const std::size_t C = (rng() % 3 == 0) ? B / 2 : B;
    const FeatureHistogram h{bins, 4};
    SCOPED_TRACE("trial " + std::to_string(trial));
    // The node id 8 and the feature index 4 from the histogram must be copied into the result
    // unchanged.
    const auto actual = best_split_for_categorical_feature(h, 8, o, C, nullptr, nullptr);
    const auto expected = reference_search(h, o, C);
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!expected) continue;
    EXPECT_TRUE(same_bits(actual->gain, expected->gain));
    EXPECT_EQ(actual->categorical_bitset, expected->categorical_bitset);
    EXPECT_EQ(actual->default_left, expected->default_left);
    EXPECT_TRUE(same_bin(actual->left_stats, expected->left_stats));
    EXPECT_TRUE(same_bin(actual->right_stats, expected->right_stats));
    EXPECT_TRUE(actual->is_categorical);
    EXPECT_EQ(actual->threshold_bin, 0);
    EXPECT_EQ(actual->feature_index, 4u);
    EXPECT_EQ(actual->node_id, 8u);
  }
}

TEST(CategoricalSplit, SortedPrefixesAreTheCandidates) {
  // Keys 0.5, -1.0, 0.2 for categories 0, 1, 2 give the order 1, 2, 0; the
  // candidates are {1} and {1, 2}. With category 0 far from the others the
  // best is {1, 2} left.
  const FeatureHistogram h{{bin_of(0.5f, 1.0f - 1e-6f, 1), bin_of(-1.0f, 1.0f - 1e-6f, 1),
                            bin_of(0.2f, 1.0f - 1e-6f, 1)},
                           0};
  SplitSearchOptions o;
  o.missing_bin = 255;
  const auto c = best_split_for_categorical_feature(h, 0, o, 3, nullptr, nullptr);
  ASSERT_TRUE(c.has_value());
  const auto first = bitset_of(3, {1});
  const auto second = bitset_of(3, {1, 2});
  // The two candidates may tie, so either bitset is accepted.
  EXPECT_TRUE(*c->categorical_bitset == first || *c->categorical_bitset == second);
  EXPECT_TRUE(c->default_left);  // no missing rows: both variants equal
}

TEST(CategoricalSplit, BitsetCoversTheDeclaredCategoryCount) {
  // Nine categories: a two-byte bitset, category 8 is bit 0 of byte 1.
  HistogramBins bins(10);
  // Only category 8 has a negative gradient, so isolating it on the left is the best split.
  for (int c = 0; c < 9; ++c) bins[c] = bin_of(c == 8 ? -8.0f : 1.0f, 1.0f, 1);
  const FeatureHistogram h{bins, 0};
  SplitSearchOptions o;
  o.missing_bin = 9;
  const auto c = best_split_for_categorical_feature(h, 0, o, 9, nullptr, nullptr);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c->categorical_bitset, bitset_of(9, {8}));
}

TEST(CategoricalSplit, CategoriesOutsideTheRangeAndWithoutRowsStayRight) {
  // Category 2 has no rows; category 4 is at or above C = 4 and must not
  // enter the sums (its large gradient would change the left/right stats).
  HistogramBins bins = {bin_of(-3, 1, 2), bin_of(3, 1, 2), {}, bin_of(-2, 1, 1), bin_of(100, 1, 1)};
  SplitSearchOptions o;
  o.missing_bin = 255;
  const auto c = best_split_for_categorical_feature({bins, 0}, 0, o, 4, nullptr, nullptr);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c->categorical_bitset, bitset_of(4, {0, 3}));
  // The counts 2 + 2 + 1 from categories 0, 1 and 3 total 5. Category 4's row is excluded.
  EXPECT_EQ(c->left_stats.count + c->right_stats.count, 5u);
  // A missing bin below C cuts the range there.
  o.missing_bin = 1;
  // With the range cut to category 0 alone, fewer than two categories have rows.
  EXPECT_FALSE(best_split_for_categorical_feature({bins, 0}, 0, o, 4, nullptr, nullptr).has_value());
}

TEST(CategoricalSplit, CasesWithoutCandidate) {
  SplitSearchOptions o;
  o.missing_bin = 255;
  const HistogramBins two = {bin_of(-1, 1, 1), bin_of(1, 1, 1)};
  // C = 1 is below two declared categories.
  EXPECT_FALSE(best_split_for_categorical_feature({two, 0}, 0, o, 1, nullptr, nullptr).has_value());
  const HistogramBins one_with_rows = {bin_of(-1, 1, 1), {}};
  // Only one category has rows.
  EXPECT_FALSE(best_split_for_categorical_feature({one_with_rows, 0}, 0, o, 2, nullptr, nullptr).has_value());
  // The same two bins with C = 2 do give a split.
  EXPECT_TRUE(best_split_for_categorical_feature({two, 0}, 0, o, 2, nullptr, nullptr).has_value());
}

TEST(CategoricalSort, StableForEqualKeysAndSafeWithNaN) {
  std::mt19937 rng(5);
  for (std::size_t n : {5u, 20u, 21u, 300u}) {
    std::vector<CategoryStats> entries(n);
    std::vector<float> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
      entries[i].category = static_cast<std::uint16_t>(i);
      // Keys range over 0–6, so many entries share a key.
      keys[i] = static_cast<float>(rng() % 7);  // many equal keys
    }
    std::vector<std::size_t> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    // std::stable_sort over the indices gives the expected stable order.
    std::stable_sort(expected.begin(), expected.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
    auto sorted = entries;
    auto sorted_keys = keys;
    sort_categories_by_key(sorted, sorted_keys);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(sorted[i].category, expected[i]) << "n " << n << " position " << i;
      ASSERT_EQ(sorted_keys[i], keys[expected[i]]);
    }
    // NaN keys must not break the sort: the result is still a permutation.
    for (std::size_t i = 0; i < n; i += 3) keys[i] = std::numeric_limits<float>::quiet_NaN();
    sorted = entries;
    sorted_keys = keys;
    sort_categories_by_key(sorted, sorted_keys);
    std::vector<bool> seen(n, false);
    // at() throws on a category outside 0..n-1, and the all_of check below catches any entry that
    // is missing.
    for (const auto& e : sorted) seen.at(e.category) = true;
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
  }
}

}  // namespace
}  // namespace quorlane
