/*
 * Checks find_best_multi_output_categorical_split against a brute-force reference. Categories are
 * stably ordered by output 0's key g / ((h + lambda) + 1e-6). Each proper prefix of that order is
 * scored as the left set, summing the gain over all outputs, and the best prefix with gain above 0
 * becomes the bitset. Further cases pin the accepted category counts of 2 to 64, tie order, empty
 * categories inside the chosen set, ordering by output 0 alone, agreement of the morph search
 * during warm-up, and repeatable results when keys are NaN.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "engine/joint/categorical_split.h"

namespace quorlane {
namespace {

// A histogram with given (g, h) per category and output.
MultiOutputHistogram category_histogram(std::size_t outputs,
                                        const std::vector<std::vector<std::pair<float, float>>>& sums) {
  // Starts from zeroed sums, so categories past sums.size() stay at zero. The gradient of category
  // c and output k sits at (c * outputs + k) * 2 and its hessian at the next slot. With 3 outputs,
  // category 2 and output 1 use slots 14 and 15.
  MultiOutputHistogram h = MultiOutputHistogram::zeroed(1, 256, outputs);
  for (std::size_t c = 0; c < sums.size(); ++c) {
    for (std::size_t k = 0; k < outputs; ++k) {
      h.data[(c * outputs + k) * 2] = sums[c][k].first;
      h.data[(c * outputs + k) * 2 + 1] = sums[c][k].second;
    }
  }
  return h;
}

// Brute force over the prefixes of a given order: the score of each prefix
// written out from the definition.
std::optional<MultiOutputCategoricalSplit> reference(const MultiOutputHistogram& h, std::size_t outputs,
                                                     std::size_t count, float lambda) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  // Points at the (gradient, hessian) pair of category c and output k.
  const auto pair = [&](std::size_t c, std::size_t k) { return &h.data[(c * outputs + k) * 2]; };
  // The stable sort keeps equal keys in ascending index order. Sums are grouped as (h + lambda) +
  // 1e-6; float addition is not associative, and the gains are compared exactly.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return pair(a, 0)[0] / ((pair(a, 0)[1] + lambda) + 1e-6f) < pair(b, 0)[0] / ((pair(b, 0)[1] + lambda) + 1e-6f);
  });
  // best starts at 0, so only a prefix with positive gain is kept; when none has one, the result
  // stays empty.
  float best = 0.0f;
  std::optional<MultiOutputCategoricalSplit> result;
  // Prefixes of 1 to count - 1 categories. The full set would leave the right side empty, so it is
  // never tried.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    float score = 0.0f;
    for (std::size_t k = 0; k < outputs; ++k) {
      float g = 0, hs = 0, gl = 0, hl = 0;
      // Totals are recomputed for every prefix and output, which is slow but plain.
      for (std::size_t c = 0; c < count; ++c) {
        g += pair(c, k)[0];
        hs += pair(c, k)[1];
      }
      for (std::size_t j = 0; j <= i; ++j) {
        gl += pair(order[j], k)[0];
        hl += pair(order[j], k)[1];
      }
      const float gr = g - gl, hr = hs - hl;
      // Per-output gain is right score plus left score minus the parent's score, each g² / ((h +
      // lambda) + 1e-6).
      score += gr * gr / ((hr + lambda) + 1e-6f) + gl * gl / ((hl + lambda) + 1e-6f) - g * g / ((hs + lambda) + 1e-6f);
    }
    // The strict comparison keeps the earliest prefix among equal scores.
    if (score > best) {
      best = score;
      MultiOutputCategoricalSplit split;
      // The bitset is indexed by category index, not by position in the order.
      for (std::size_t j = 0; j <= i; ++j) split.category_bitset |= std::uint64_t{1} << order[j];
      split.gain = score;
      split.category_count = static_cast<std::uint32_t>(count);
      result = split;
    }
  }
  return result;
}

// Random sums for counts from the minimum of 2 up to the maximum of 64, each with one and with
// three outputs. Bitset, gain and count must match exactly.
TEST(JointCategoricalSplitTest, MatchesTheBruteForcePrefixScan) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<float> h(0.1f, 2.0f);
  for (const std::size_t count : {2u, 3u, 7u, 20u, 21u, 40u, 64u}) {
    for (const std::size_t outputs : {1u, 3u}) {
      std::vector<std::vector<std::pair<float, float>>> sums(count);
      for (auto& per : sums) {
        for (std::size_t k = 0; k < outputs; ++k) per.emplace_back(g(rng), h(rng));
      }
      const MultiOutputHistogram hist = category_histogram(outputs, sums);
      const auto fast = find_best_multi_output_categorical_split(hist, 0, count, 0.5f);
      const auto slow = reference(hist, outputs, count, 0.5f);
      ASSERT_EQ(fast.has_value(), slow.has_value()) << count << " " << outputs;
      if (!fast) continue;
      EXPECT_EQ(fast->category_bitset, slow->category_bitset);
      EXPECT_EQ(fast->gain, slow->gain);
      EXPECT_EQ(fast->category_count, count);
    }
  }
}

// Seventy identical categories. The strong copy gives category 0 a gradient of -50, so a real
// split exists, yet counts of 1 and 65 still give nothing while 64 gives a split.
TEST(JointCategoricalSplitTest, CountsOutsideTwoToSixtyFourGiveNothing) {
  const MultiOutputHistogram hist =
      category_histogram(1, std::vector<std::vector<std::pair<float, float>>>(70, {{1.0f, 1.0f}}));
  MultiOutputHistogram strong = hist;
  strong.data[0] = -50.0f;
  EXPECT_FALSE(find_best_multi_output_categorical_split(strong, 0, 1, 1.0f));
  EXPECT_FALSE(find_best_multi_output_categorical_split(strong, 0, 65, 1.0f));
  EXPECT_TRUE(find_best_multi_output_categorical_split(strong, 0, 64, 1.0f));
  // Identical categories: every prefix scores 0 (not above 0): nothing.
  EXPECT_FALSE(find_best_multi_output_categorical_split(hist, 0, 10, 1.0f));
}

// With lambda 0 the keys are about 2 for category 0 and -3 for category 1, so the order is 1, 0.
// The only prefix, {1}, is bit 1.
TEST(JointCategoricalSplitTest, TwoCategoriesTryOnlyTheFirstInOrder) {
  // Category 1 has the smaller key, so it alone goes left.
  const MultiOutputHistogram hist = category_histogram(1, {{{2.0f, 1.0f}}, {{-3.0f, 1.0f}}});
  const auto split = find_best_multi_output_categorical_split(hist, 0, 2, 0.0f);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->category_bitset, 0b10u);
}

// Category 1 has no rows, but it falls inside the winning prefix, so bit 1 is set along with bits
// 0 and 3.
TEST(JointCategoricalSplitTest, EmptyCategoriesInsideTheWinningPrefixSetTheirBit) {
  // Keys: category 3 -1, category 1 (no rows) 0, category 0 about 0.017,
  // category 2 2.5; the best prefix is {3, 1, 0}.
  const MultiOutputHistogram hist =
      category_histogram(1, {{{0.1f, 5.0f}}, {{0.0f, 0.0f}}, {{5.0f, 1.0f}}, {{-4.0f, 3.0f}}});
  const auto split = find_best_multi_output_categorical_split(hist, 0, 4, 1.0f);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->category_bitset, 0b1011u);
  EXPECT_EQ(split->category_bitset, reference(hist, 1, 4, 1.0f)->category_bitset);
}

// Categories 1 and 2 both key to -2 / ((1 + 1) + 1e-6). Stable order puts 1 first, and output 1's
// -10 makes {1} the best prefix.
TEST(JointCategoricalSplitTest, EqualKeysKeepAscendingIndexOrder) {
  // Categories 1 and 2 share output 0's key; the lower index enters the
  // left set first, and output 1 makes that one-category prefix the best:
  // {1}, where the other order would give {2}.
  const MultiOutputHistogram hist = category_histogram(
      2, {{{4.0f, 1.0f}, {0.0f, 1.0f}}, {{-2.0f, 1.0f}, {-10.0f, 1.0f}}, {{-2.0f, 1.0f}, {10.0f, 1.0f}}});
  const auto split = find_best_multi_output_categorical_split(hist, 0, 3, 1.0f);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->category_bitset, 0b010u);
}

// Output 0's keys -3, -1, 1, 3 fix the order 0, 1, 2, 3, so only {0}, {0,1} and {0,1,2} are tried.
// The pairing output 1 favours never appears as a prefix.
TEST(JointCategoricalSplitTest, OnlyOutputZeroOrdersTheCategories) {
  // Output 1 would separate {0, 2} from {1, 3}, but output 0 orders 0, 1, 2, 3
  // (keys ascending), so that grouping is never a prefix.
  const MultiOutputHistogram hist = category_histogram(2, {{{-3.0f, 1.0f}, {5.0f, 1.0f}},
                                                           {{-1.0f, 1.0f}, {-5.0f, 1.0f}},
                                                           {{1.0f, 1.0f}, {5.0f, 1.0f}},
                                                           {{3.0f, 1.0f}, {-5.0f, 1.0f}}});
  const auto split = find_best_multi_output_categorical_split(hist, 0, 4, 0.0f);
  ASSERT_TRUE(split);
  EXPECT_NE(split->category_bitset, 0b0101u);
  EXPECT_NE(split->category_bitset, 0b1010u);
  EXPECT_EQ(split->category_bitset, reference(hist, 2, 4, 0.0f)->category_bitset);
}

// During the morph warm-up the morph search must return the plain result bit for bit. Here
// morph_warmup_iters is 5 and the context comes from a freshly created state.
TEST(JointCategoricalSplitTest, MorphSearchInWarmupScoresLikeThePlainOne) {
  const MultiOutputHistogram hist =
      category_histogram(1, {{{1.0f, 1.0f}}, {{-2.0f, 2.0f}}, {{3.0f, 1.5f}}, {{-0.5f, 0.5f}}});
  MorphConfig config;
  config.morph_warmup_iters = 5;
  const JointMorphContext morph = JointMorphContext::from_state(MorphState::create(config, 1, 10, 0.1f), 0, 10);
  const auto plain = find_best_multi_output_categorical_split(hist, 0, 4, 1.0f);
  const auto morphed = find_best_multi_output_categorical_split_morph(hist, 0, 4, morph, 1.0f);
  ASSERT_TRUE(plain && morphed);
  EXPECT_EQ(plain->category_bitset, morphed->category_bitset);
  EXPECT_EQ(plain->gain, morphed->gain);
}

// Every third category is a NaN key: 0 / ((-1e-6 + 0) + 1e-6) = 0 / 0. Two identical calls must
// agree on whether a split is found and on its bitset.
TEST(JointCategoricalSplitTest, NaNKeysSortWithoutBreakingTheOrder) {
  // A hessian sum of -1e-6 with lambda 0 makes the key's denominator 0: a
  // zero gradient gives a NaN key. The hand-written stable sorts keep such
  // entries in place instead of relying on a strict weak ordering.
  for (const std::size_t count : {12u, 40u}) {
    std::vector<std::vector<std::pair<float, float>>> sums(count);
    for (std::size_t c = 0; c < count; ++c) {
      sums[c] = {c % 3 == 0 ? std::pair<float, float>{0.0f, -1e-6f}
                            : std::pair<float, float>{static_cast<float>(c % 7) - 3.0f, 1.0f}};
    }
    const MultiOutputHistogram hist = category_histogram(1, sums);
    const auto first = find_best_multi_output_categorical_split(hist, 0, count, 0.0f);
    const auto again = find_best_multi_output_categorical_split(hist, 0, count, 0.0f);
    ASSERT_EQ(first.has_value(), again.has_value());
    if (first) {
      EXPECT_EQ(first->category_bitset, again->category_bitset);
    }
  }
}

}  // namespace
}  // namespace quorlane
