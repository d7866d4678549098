/*
 * Checks the engine's deterministic sampling: hash-keyed row and feature subsamples against
 * full-sort references, the sample-size rules, reuse of a caller's row list, and the seed base. It
 * also covers GOSS selection with its gradient amplification for one and several outputs, and the
 * cutting of sampled features into tiles sized by the thread count. The references give each index
 * a key from mix, and the smallest k keys win, so one seed and round always name the same set.
 * ScopedPoolSizeOverride fixes the pool size the sampling code sees for one scope, which lets
 * thread-dependent results be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "core/parallel.h"
#include "engine/sampling.h"
#include "model/error.h"

namespace quorlane {
namespace {

using sampling_hash::kGolden;
using sampling_hash::kIndexMultiplier;
using sampling_hash::mix;

// Plain reference: key every index, sort all (key, index) pairs, keep the
// first k, return them ascending.
std::vector<std::size_t> reference_sample(std::size_t n, std::uint64_t seed, std::uint64_t round, std::size_t k) {
  // The round number is multiplied by kGolden and XORed into the seed before mixing, so each round
  // of one fit gets its own round seed.
  const std::uint64_t round_seed = mix(seed ^ (round * kGolden));
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(n);
  // Each index is keyed by mixing the round seed with the index times kIndexMultiplier. Pairs sort
  // by key and then by index, which fixes the order even if two keys were equal.
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {mix(round_seed ^ (i * kIndexMultiplier)), i};
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(keyed[i].second);
  // The chosen indices come back ascending, not in key order, because that is the order
  // sampled_indices returns.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::size_t> iota_indices(std::size_t n) {
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  return all;
}

TEST(SamplingHashTest, MixIsTheSplitMix64OutputFunction) {
  // The first two outputs of a SplitMix64 generator seeded with 0.
  EXPECT_EQ(mix(0), 0xe220a8397b1dcdafULL);
  // The second output comes from state kGolden, so kGolden must be the generator's per-step
  // increment for this expectation to hold.
  EXPECT_EQ(mix(kGolden), 0x6e789e6aa1b965f4ULL);
}

TEST(SampledIndicesTest, MatchesFullSortReference) {
  struct Case {
    std::size_t n;
    float fraction;
    std::uint64_t seed;
    std::uint64_t round;
  };
  // Small and large n, samples below and above half (the complement path),
  // and sizes where the key-slice bound is active.
  const Case cases[] = {
      {1, 0.5f, 1, 0},        {2, 0.5f, 7, 3},         {10, 0.3f, 42, 0},       {10, 0.95f, 42, 1},
      {97, 0.5f, 3, 9},       {1000, 0.01f, 5, 2},     {1000, 0.75f, 5, 2},     {20000, 0.1f, 11, 4},
      {20000, 0.5f, 11, 5},   {20000, 0.9f, 12, 6},    {50000, 0.999f, 13, 7},  {50000, 0.0001f, 99, 8},
  };
  for (const Case& c : cases) {
    // Expected size is ceil(fraction * n) in f32, at least 1 and at most n; e.g. n = 97 at 0.5
    // gives ceil(48.5) = 49.
    const std::size_t k =
        std::min<std::size_t>(c.n, std::max(1.0f, std::ceil(c.fraction * static_cast<float>(c.n))));
    // Whatever shortcut the sampler takes (complement or key slices), it must return exactly the
    // reference's set in ascending order.
    EXPECT_EQ(sampled_indices(c.n, c.seed, c.round, c.fraction), reference_sample(c.n, c.seed, c.round, k))
        << "n=" << c.n << " fraction=" << c.fraction;
  }
}

TEST(SampledIndicesTest, SizeRules) {
  struct Case {
    std::size_t n;
    float fraction;
    std::size_t expected_size;
  };
  // 0.21 of 10 rounds up to 3, a fraction above 1 is capped at n, and zero or NaN still yields one
  // row.
  const Case cases[] = {
      {0, 0.5f, 0},
      {10, 1.0f, 10},
      {10, 2.5f, 10},
      {10, 0.01f, 1},  // ceil(0.1) = 1
      {10, 0.0f, 1},   // raised to at least one
      {10, std::numeric_limits<float>::quiet_NaN(), 1},
      {10, 0.21f, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sampled_indices(c.n, 5, 1, c.fraction).size(), c.expected_size) << c.n << " " << c.fraction;
  }
  // A full fraction returns every index 0..9 in order.
  EXPECT_EQ(sampled_indices(10, 5, 1, 1.0f), iota_indices(10));
}

TEST(SampledIndicesTest, FullFractionKeepsEveryRowBeyondF32Precision) {
  // 2^24 + 1 is not an f32: computing the count in f32 would lose a row.
  const std::size_t n = (std::size_t{1} << 24) + 1;
  // Standard mode with an empty gradient list draws a plain row subsample; at fraction 1.0 it must
  // still include row 2^24, the last one.
  const std::vector<std::uint32_t> rows =
      select_row_indices_for_round(BoostingMode(BoostingMode::Standard{}), n, 1, 0, {}, 1.0f);
  ASSERT_EQ(rows.size(), n);
  EXPECT_EQ(rows.front(), 0u);
  EXPECT_EQ(rows.back(), n - 1);
}

// A fit keeps one row list across rounds: whatever the list held before
// (a larger or smaller sample, every row of a longer data set), a round's
// rows equal a fresh list's, on lists long enough for the pool.
TEST(SampledIndicesTest, ReusedListEqualsAFreshOne) {
  const BoostingMode standard(BoostingMode::Standard{});
  struct Round {
    std::size_t n;
    float fraction;
  };
  const Round rounds[] = {{300000, 1.0f}, {300000, 0.3f}, {300000, 1.0f}, {1000, 0.5f}, {250000, 1.0f},
                          {250000, 1.0f}, {20, 0.9f}};
  std::vector<std::uint32_t> reused;
  for (std::size_t r = 0; r < std::size(rounds); ++r) {
    // Pool sizes alternate between 8 and 1, so a list last filled under one pool size is refilled
    // under the other.
    const ScopedPoolSizeOverride pool(r % 2 == 0 ? 8 : 1);
    // This overload overwrites reused in place, whatever length it held from the previous round.
    // The next line compares the result with a freshly returned list.
    select_row_indices_for_round(standard, rounds[r].n, 9, r, {}, rounds[r].fraction, reused);
    EXPECT_EQ(reused, select_row_indices_for_round(standard, rounds[r].n, 9, r, {}, rounds[r].fraction)) << r;
  }
  // The last round samples 20 rows at 0.9, giving 18, so the list must have shrunk from the 250000
  // entries of the round before.
  EXPECT_EQ(reused.size(), 18u);
}

TEST(SampledIndicesTest, RowsAndFeaturesShareKeysAndRoundsDiffer) {
  const std::size_t n = 40;
  const std::vector<std::uint32_t> rows =
      select_row_indices_for_round(BoostingMode(BoostingMode::Standard{}), n, 77, 3, {}, 0.5f);
  // Features drawn with the same count, seed, round and fraction as the rows above use the same
  // keys. Read in order, the tiles must therefore list exactly the sampled rows.
  const SampledFeatureTiles tiles = sampled_feature_tiles(n, 77, 3, 0.5f);
  std::vector<std::size_t> features;
  for (const FeatureTile& t : tiles.tiles) {
    for (std::uint32_t f = t.start_feature; f < t.end_feature; ++f) features.push_back(f);
  }
  ASSERT_EQ(rows.size(), features.size());
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), features.begin()));
  EXPECT_EQ(tiles.sampled_feature_count, features.size());

  // Changing only the round, or only the seed, must change the sample, while repeating the same
  // call must not.
  EXPECT_NE(sampled_indices(n, 77, 3, 0.5f), sampled_indices(n, 77, 4, 0.5f));
  EXPECT_NE(sampled_indices(n, 77, 3, 0.5f), sampled_indices(n, 78, 3, 0.5f));
  EXPECT_EQ(sampled_indices(n, 77, 3, 0.5f), sampled_indices(n, 77, 3, 0.5f));
}

TEST(SamplingSeedBaseTest, DeterministicKeepsSeedOtherwiseMixesClock) {
  EXPECT_EQ(sampling_seed_base(12345, true), 12345u);
  const auto now_ns = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t seed = 0xabcdef;
  const std::uint64_t before = now_ns();
  const std::uint64_t base = sampling_seed_base(seed, false);
  const std::uint64_t after = now_ns();
  // Without determinism the base is the seed XORed with the wall clock in nanoseconds. XORing the
  // seed back out must give a time between the two readings taken around the call.
  const std::uint64_t clock = base ^ seed;
  EXPECT_GE(clock, before);
  EXPECT_LE(clock, after);
}

// Reference GOSS: full sorts instead of partial selections.
GossSample reference_goss(const std::vector<float>& scores, std::uint64_t seed, std::uint64_t round, float top_rate,
                          float other_rate) {
  GossSample out;
  const std::size_t n = scores.size();
  // A rate's row count is ceil(rate * n) in f32, with a NaN or negative result counted as zero.
  const auto count = [&](float rate) {
    const float c = std::ceil(rate * static_cast<float>(n));
    return std::isnan(c) || c < 0 ? std::size_t{0} : static_cast<std::size_t>(c);
  };
  // At least one top row is wanted, and other rows are limited to what the top rows leave; e.g. n
  // = 10 with rates 0.2 and 0.1 gives 2 top rows and 1 other row.
  const std::size_t top_wanted = std::max<std::size_t>(count(top_rate), 1);
  const std::size_t top_k = std::min(n, top_wanted);
  const std::size_t other_k = std::min(n - top_k, count(other_rate));
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // NaN magnitudes map to -1, so they rank after every real magnitude, zero included.
  const auto magnitude = [&](std::uint32_t r) {
    const float m = std::fabs(scores[r]);
    return std::isnan(m) ? -1.0f : m;
  };
  // The stable sort keeps tied magnitudes in row order, so the lower row index ranks first among
  // equals.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return magnitude(a) > magnitude(b); });
  // When the wanted top count covers every row, all rows are top rows, nothing is sampled, and
  // amplification keeps its constructed value.
  if (top_wanted >= n) {
    out.top_rows = order;
    std::sort(out.top_rows.begin(), out.top_rows.end());
    return out;
  }
  out.top_rows.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top_k));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> rest;
  for (std::size_t i = top_k; i < n; ++i) {
    const std::uint32_t r = order[i];
    // Rest rows are keyed by mixing round, seed and row directly in one step. The row subsample
    // instead mixes a round seed first, so the two keyings differ.
    rest.push_back({mix((round * kGolden) ^ seed ^ (r * kIndexMultiplier)), r});
  }
  std::sort(rest.begin(), rest.end());
  for (std::size_t i = 0; i < other_k; ++i) out.other_rows.push_back(rest[i].second);
  // The sampled rest rows stand in for the whole rest, so they get weight rest count over sampled
  // count; e.g. (10 - 2) / 1 = 8.
  if (other_k > 0) out.amplification = static_cast<float>(n - top_k) / static_cast<float>(other_k);
  std::sort(out.top_rows.begin(), out.top_rows.end());
  std::sort(out.other_rows.begin(), out.other_rows.end());
  return out;
}

TEST(GossTest, MatchesReferenceWithTiesAndNaN) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> level(-5, 5);
  struct Case {
    std::size_t n;
    float top_rate;
    float other_rate;
  };
  const Case cases[] = {{1, 0.2f, 0.1f},    {10, 0.2f, 0.1f},    {50, 0.1f, 0.3f},   {333, 0.05f, 0.5f},
                        {5000, 0.2f, 0.1f}, {5000, 0.01f, 0.9f}, {5000, 0.6f, 0.39f}};
  for (const Case& c : cases) {
    std::vector<float> scores(c.n);
    // Few distinct magnitudes (many ties, both signs) and some NaN.
    for (float& s : scores) s = static_cast<float>(level(rng));
    // One NaN score in the middle checks that NaN ranks below every magnitude in both
    // implementations.
    if (c.n > 3) scores[c.n / 2] = std::numeric_limits<float>::quiet_NaN();
    // Both sides use seed 31 and round 2, and they must agree on top rows, other rows and the
    // exact amplification.
    const GossSample got = goss_sample_indices(scores, 31, 2, c.top_rate, c.other_rate);
    const GossSample want = reference_goss(scores, 31, 2, c.top_rate, c.other_rate);
    EXPECT_EQ(got.top_rows, want.top_rows) << c.n;
    EXPECT_EQ(got.other_rows, want.other_rows) << c.n;
    EXPECT_EQ(got.amplification, want.amplification) << c.n;
  }
}

TEST(GossTest, TenRowsKeepTwoTopRowsAndAmplifyOneOtherByEight) {
  std::vector<GradientPair> pairs(10, GradientPair{0.5f, 1.0f});
  pairs[6] = {-3.0f, 2.0f};  // largest magnitude
  pairs[2] = {2.0f, 2.0f};   // tie with row 8: the smaller row wins
  pairs[8] = {-2.0f, 2.0f};
  const std::vector<GradientPair> before = pairs;
  const BoostingMode mode(BoostingMode::Goss{0.2f, 0.1f});
  // The factor 8 expected below equals (10 - 2) / 1, so the ten-entry gradient list, not the 999
  // passed as a count, sets the GOSS sample: top rows 6 and 2 plus one other row.
  const std::vector<std::uint32_t> rows = select_row_indices_for_round(mode, 999, 4, 1, pairs, 0.3f);

  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  EXPECT_NE(std::find(rows.begin(), rows.end(), 6u), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), 2u), rows.end());
  int amplified = 0;
  for (std::uint32_t r = 0; r < 10; ++r) {
    // An other row is any selected row besides the two top rows; only those rows have gradient and
    // hessian multiplied by 8, and every other row must stay as it was.
    const bool other = r != 6 && r != 2 && std::find(rows.begin(), rows.end(), r) != rows.end();
    const float factor = other ? 8.0f : 1.0f;
    amplified += other;
    EXPECT_EQ(pairs[r].gradient, before[r].gradient * factor) << r;
    EXPECT_EQ(pairs[r].hessian, before[r].hessian * factor) << r;
  }
  EXPECT_EQ(amplified, 1);
}

TEST(GossTest, CasesThatScaleNothing) {
  struct Case {
    const char* name;
    float top_rate;
    float other_rate;
    std::size_t expected_rows;
  };
  // At top rate 0.95, ceil(9.5) = 10 top rows cover everything. At 0.5 and 0.5, all 5 rest rows
  // are sampled, so amplification is 5 / 5 = 1; in both cases no gradient may change.
  const Case cases[] = {
      {"top rate covers every row", 0.95f, 0.04f, 10},
      {"amplification exactly one", 0.5f, 0.5f, 10},
  };
  for (const Case& c : cases) {
    std::vector<GradientPair> pairs(10);
    for (std::size_t r = 0; r < 10; ++r) pairs[r] = {static_cast<float>(r) - 4.5f, 1.0f + static_cast<float>(r)};
    const std::vector<GradientPair> before = pairs;
    const std::vector<std::uint32_t> rows =
        select_row_indices_for_round(BoostingMode(BoostingMode::Goss{c.top_rate, c.other_rate}), 10, 1, 1, pairs, 1.0f);
    EXPECT_EQ(rows.size(), c.expected_rows) << c.name;
    for (std::size_t r = 0; r < 10; ++r) {
      EXPECT_EQ(pairs[r].gradient, before[r].gradient) << c.name;
      EXPECT_EQ(pairs[r].hessian, before[r].hessian) << c.name;
    }
  }
  // An empty score list yields no top rows despite the at-least-one rule, because the count is
  // capped by n = 0.
  EXPECT_TRUE(goss_sample_indices({}, 1, 1, 0.2f, 0.1f).top_rows.empty());
}

TEST(GossTest, MulticlassScoresSumOverClassesAndScaleEveryClass) {
  const std::size_t n = 200;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<std::vector<GradientPair>> classes(3, std::vector<GradientPair>(n));
  for (auto& pairs : classes) {
    for (auto& p : pairs) p = {normal(rng), 1.0f + std::fabs(normal(rng))};
  }
  const auto before = classes;
  const BoostingMode mode(BoostingMode::Goss{0.1f, 0.2f});
  const std::vector<std::uint32_t> rows = select_row_indices_for_round_multiclass(mode, n, 9, 2, classes, 1.0f);

  // Each row's score is the sum of its absolute gradients over every class, and the expected
  // selection below ranks rows by this sum.
  std::vector<float> scores(n, -0.0f);
  for (const auto& pairs : before) {
    for (std::size_t r = 0; r < n; ++r) scores[r] += std::fabs(pairs[r].gradient);
  }
  // The expected selection is plain GOSS on the summed scores with the same seed and round.
  const GossSample want = goss_sample_indices(scores, 9, 2, 0.1f, 0.2f);
  std::vector<std::uint32_t> want_rows = want.top_rows;
  want_rows.insert(want_rows.end(), want.other_rows.begin(), want.other_rows.end());
  // The multiclass call returns top and other rows merged into one ascending list.
  std::sort(want_rows.begin(), want_rows.end());
  EXPECT_EQ(rows, want_rows);
  ASSERT_EQ(want.amplification, 4.5f);  // 180 rest rows / 40 sampled
  // Every class buffer is scaled by the same 4.5 on the same other rows, while top and unselected
  // rows keep their values.
  for (std::size_t c = 0; c < classes.size(); ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      const bool other = std::binary_search(want.other_rows.begin(), want.other_rows.end(), r);
      const float factor = other ? 4.5f : 1.0f;
      EXPECT_EQ(classes[c][r].gradient, before[c][r].gradient * factor);
      EXPECT_EQ(classes[c][r].hessian, before[c][r].hessian * factor);
    }
  }

  // One class: the same rows and scaling as the single-output selection.
  std::vector<std::vector<GradientPair>> single{before[0]};
  // flat is a separate copy, so the single-output call scales its own list and the two results can
  // be compared afterwards.
  std::vector<GradientPair> flat = before[0];
  EXPECT_EQ(select_row_indices_for_round_multiclass(mode, n, 9, 2, single, 1.0f),
            select_row_indices_for_round(mode, n, 9, 2, flat, 1.0f));
  for (std::size_t r = 0; r < n; ++r) EXPECT_EQ(single[0][r].gradient, flat[r].gradient);

  // Outside GOSS the multiclass rows are the plain row subsample.
  EXPECT_EQ(select_row_indices_for_round_multiclass(BoostingMode(BoostingMode::Standard{}), n, 9, 2, classes, 0.3f),
            select_row_indices_for_round(BoostingMode(BoostingMode::Standard{}), n, 9, 2, {}, 0.3f));
}

TEST(GossTest, MulticlassBufferContract) {
  const BoostingMode mode(BoostingMode::Goss{0.2f, 0.1f});
  std::vector<std::vector<GradientPair>> none;
  try {
    select_row_indices_for_round_multiclass(mode, 4, 1, 1, none, 1.0f);
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "contract violation: multiclass GOSS requires at least one class gradient buffer");
  }
  std::vector<std::vector<GradientPair>> short_buffer{std::vector<GradientPair>(4, {1.0f, 1.0f}),
                                                      std::vector<GradientPair>(3, {1.0f, 1.0f})};
  // Class buffers of unequal length, here 4 and 3 rows, are also refused with an EngineError.
  EXPECT_THROW(select_row_indices_for_round_multiclass(mode, 4, 1, 1, short_buffer, 1.0f), EngineError);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_ranges(const std::vector<FeatureTile>& tiles) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const FeatureTile& t : tiles) out.push_back({t.start_feature, t.end_feature});
  return out;
}

TEST(FeatureTilesTest, WidthCapFollowsThreadCount) {
  struct Case {
    std::size_t features;
    std::size_t threads;
    std::size_t cap;
  };
  // The cases fit this rule: one thread allows up to 64 features per tile, while more threads give
  // ceil(features / (2 * threads)) held between 16 and 64. The cap never exceeds the feature
  // count; e.g. 300 features on 4 threads give ceil(37.5) = 38.
  const Case cases[] = {{100, 1, 64}, {100, 8, 16}, {16, 8, 16}, {10, 8, 10}, {17, 2, 16},
                        {200, 2, 50}, {1000, 2, 64}, {40, 1, 40}, {300, 4, 38}};
  for (const Case& c : cases) {
    EXPECT_EQ(feature_tile_width_cap(c.features, c.threads), c.cap) << c.features << " on " << c.threads;
  }
}

TEST(FeatureTilesTest, TilesOfAllFeaturesPerThreadCount) {
  {
    ScopedPoolSizeOverride one(1);
    const SampledFeatureTiles tiles = sampled_feature_tiles(100, 5, 0, 1.0f);
    // One thread caps tiles at 64 features, so 100 features split into 0..64 and 64..100.
    EXPECT_EQ(tile_ranges(tiles.tiles), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 64}, {64, 100}}));
    EXPECT_EQ(tiles.sampled_feature_count, 100u);
  }
  {
    ScopedPoolSizeOverride eight(8);
    const SampledFeatureTiles tiles = sampled_feature_tiles(100, 5, 0, 1.0f);
    // Eight threads cap tiles at 16, so the 100 features need seven tiles, which must run
    // contiguously from 0 to 100.
    ASSERT_EQ(tiles.tiles.size(), 7u);
    std::uint32_t next = 0;
    for (const FeatureTile& t : tiles.tiles) {
      EXPECT_EQ(t.start_feature, next);
      EXPECT_LE(t.size(), 16u);
      next = t.end_feature;
    }
    EXPECT_EQ(next, 100u);
  }
}

TEST(FeatureTilesTest, RunsOfConsecutiveFeatures) {
  const std::vector<std::size_t> selected{3, 4, 5, 9};
  // Tiles are half-open runs of consecutive selected features. The gap after 5 starts a new tile,
  // and a width cap of 2 also cuts the run 3..6 into 3..5 and 5..6.
  EXPECT_EQ(tile_ranges(cut_feature_tiles(selected, 64)),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 6}, {9, 10}}));
  EXPECT_EQ(tile_ranges(cut_feature_tiles(selected, 2)),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 5}, {5, 6}, {9, 10}}));
}

TEST(FeatureTilesTest, SubsampleTilesCoverExactlyTheSampleForAnyThreadCount) {
  const std::vector<std::size_t> want = sampled_indices(500, 21, 6, 0.4f);
  for (std::size_t threads : {1, 2, 3, 8, 32}) {
    ScopedPoolSizeOverride pool(threads);
    const SampledFeatureTiles tiles = sampled_feature_tiles(500, 21, 6, 0.4f);
    std::vector<std::size_t> covered;
    for (const FeatureTile& t : tiles.tiles) {
      // Whatever the thread count, each tile respects the cap for the sampled count, and the tiles
      // joined in order reproduce the sample exactly once, ascending.
      EXPECT_LE(t.size(), feature_tile_width_cap(want.size(), threads));
      for (std::uint32_t f = t.start_feature; f < t.end_feature; ++f) covered.push_back(f);
    }
    EXPECT_EQ(covered, want) << threads;
    EXPECT_EQ(tiles.sampled_feature_count, want.size());
  }
}

TEST(FeatureTilesTest, NoFeaturesIsAContractViolation) {
  try {
    // Zero features cannot meet the one-feature minimum, so this is reported as a contract
    // violation instead of returning an empty tile list.
    sampled_feature_tiles(0, 1, 1, 1.0f);
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::ContractViolation);
    EXPECT_EQ(e.message(), "feature subsampling produced no feature indices");
  }
}

}  // namespace
}  // namespace quorlane
