/*
 * Checks the DART dropout helpers against references rebuilt from the shared sampling hash. Each
 * round's uniform number comes from hashing the seed, round and index. At most max_drop rounds
 * whose numbers fall below the drop chance are kept, the smallest numbers first, and they are
 * returned in index order. When no round passes, the single round with the smallest number is
 * dropped. The normalization tests check how dropped and new-tree weights are scaled and where
 * they are written, and that replaying recorded drops rebuilds a simulated fit's weights.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "engine/dart.h"
#include "engine/sampling.h"

namespace quorlane {
namespace {

using sampling_hash::kGolden;
using sampling_hash::kIndexMultiplier;
using sampling_hash::mix;

// Mirrors dart_uniform: shifting the 64-bit hash right by 40 keeps its top 24 bits, an integer
// below 2^24, and dividing by 16777216 = 2^24 maps it into [0, 1) on a 2^-24 grid that a float
// holds exactly.
float uniform_of(std::uint64_t seed, std::uint64_t round, std::uint64_t i) {
  const std::uint64_t bits = mix(seed ^ (round * kGolden) ^ (i * kIndexMultiplier)) >> 40;
  return static_cast<float>(bits) / 16777216.0f;
}

// The rounds in ascending order of their uniform numbers (earlier first on ties).
std::vector<std::size_t> by_uniform(std::size_t n, std::uint64_t seed, std::uint64_t round) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // stable_sort leaves equal numbers in index order, which gives the earlier round first on ties.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return uniform_of(seed, round, a) < uniform_of(seed, round, b);
  });
  return order;
}

TEST(DartTest, UniformNumbersAreTheTop24HashBits) {
  for (std::uint64_t i = 0; i < 50; ++i) {
    const float u = dart_uniform(17, 4, i);
    EXPECT_EQ(u, uniform_of(17, 4, i));
    EXPECT_GE(u, 0.0f);
    EXPECT_LT(u, 1.0f);
    // Scaling back by 2^24 must give a whole number, so u has no bits below the 24-bit grid.
    EXPECT_EQ(u * 16777216.0f, std::floor(u * 16777216.0f));
  }
}

TEST(DartTest, NothingToDrop) {
  const std::vector<float> weights(5, 1.0f);
  struct Case {
    std::size_t n;
    std::size_t max_drop;
    float rate;
  };
  // Each case on its own leaves nothing to draw: no rounds, max_drop 0, or a rate that is zero,
  // negative or NaN; none of them may fall back to dropping a round.
  const Case cases[] = {{0, 3, 0.5f},
                        {5, 0, 0.5f},
                        {5, 3, 0.0f},
                        {5, 3, -0.1f},
                        {5, 3, std::numeric_limits<float>::quiet_NaN()}};
  for (const Case& c : cases) {
    for (bool weighted : {false, true}) {
      EXPECT_TRUE(select_dropouts(c.n, c.max_drop, weighted, weights, c.rate, 1, 1).empty())
          << c.n << " " << c.max_drop << " " << c.rate;
    }
  }
}

TEST(DartTest, SingleExistingRoundIsAlwaysDropped) {
  const std::vector<float> weights{1.0f};
  for (std::uint64_t round = 0; round < 20; ++round) {
    for (bool weighted : {false, true}) {
      // Either the one round's number falls below the tiny rate or no round passes and the
      // smallest-number round is dropped; both ways the answer is round 0.
      EXPECT_EQ(select_dropouts(1, 5, weighted, weights, 1e-6f, 3, round), (std::vector<std::size_t>{0}));
    }
  }
}

TEST(DartTest, HighRateKeepsTheSmallestUniformNumbersUpToMaxDrop) {
  const std::vector<float> weights(10, 1.0f);
  for (std::uint64_t round = 0; round < 10; ++round) {
    std::vector<std::size_t> want = by_uniform(10, 99, round);
    // Every round whose uniform number is below the rate is a candidate.
    std::vector<std::size_t> candidates;
    // want is in ascending uniform order, so the resize keeps the two smallest passing numbers
    // before they are sorted into index order.
    for (std::size_t i : want) {
      if (0.999f > uniform_of(99, round, i)) candidates.push_back(i);
    }
    candidates.resize(std::min<std::size_t>(candidates.size(), 2));
    std::sort(candidates.begin(), candidates.end());
    const std::vector<std::size_t> got = select_dropouts(10, 2, false, weights, 0.999f, 99, round);
    EXPECT_EQ(got, candidates) << round;
    // The test expects at least two of ten rounds to pass at rate 0.999, so max_drop caps the
    // result at exactly two.
    EXPECT_EQ(got.size(), 2u);
    // Same inputs, same drops.
    EXPECT_EQ(select_dropouts(10, 2, false, weights, 0.999f, 99, round), got);
  }
}

TEST(DartTest, UniformCandidatesArePassingRounds) {
  const std::vector<float> weights(40, 1.0f);
  for (std::uint64_t round = 0; round < 30; ++round) {
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < 40; ++i) {
      if (0.1f > uniform_of(5, round, i)) want.push_back(i);
    }
    // max_drop equals n, so nothing is cut: every passing round in index order, or the
    // smallest-number round when none passes.
    if (want.empty()) want.push_back(by_uniform(40, 5, round).front());
    EXPECT_EQ(select_dropouts(40, 40, false, weights, 0.1f, 5, round), want) << round;
  }
}

TEST(DartTest, WeightedCandidatesFollowTheirWeightShare) {
  // Round 2 carries all the weight: its chance is min(n * rate, 1) = 1, every
  // other round has chance 0, so only round 2 can be dropped.
  const std::vector<float> weights{0.0f, 0.0f, -5.0f, 0.0f};
  for (std::uint64_t round = 0; round < 20; ++round) {
    EXPECT_EQ(select_dropouts(4, 4, true, weights, 0.5f, 8, round), (std::vector<std::size_t>{2}));
  }
  // Equal weights give the uniform chances of n * rate / n = rate.
  const std::vector<float> equal(25, 0.3f);
  for (std::uint64_t round = 0; round < 20; ++round) {
    EXPECT_EQ(select_dropouts(25, 25, true, equal, 0.25f, 8, round),
              select_dropouts(25, 25, false, equal, 0.25f, 8, round));
  }
}

TEST(DartTest, WeightedWithoutWeightDropsTheSmallestUniform) {
  const std::vector<float> zeros(6, 0.0f);
  const std::vector<float> missing;  // fewer weights than rounds: no weight, no chance
  for (std::uint64_t round = 0; round < 10; ++round) {
    // Zero or absent weights give each round chance 0, so only the fallback applies and exactly
    // one round is dropped despite max_drop 3.
    const std::vector<std::size_t> want{by_uniform(6, 12, round).front()};
    EXPECT_EQ(select_dropouts(6, 3, true, zeros, 0.9f, 12, round), want);
    EXPECT_EQ(select_dropouts(6, 3, true, missing, 0.9f, 12, round), want);
  }
}

TEST(DartTest, NormalizationFactors) {
  struct Case {
    bool forest;
    float dropped_factor;
  };
  for (const Case c : {Case{false, 0.75f}, Case{true, 0.25f}}) {
    std::vector<float> weights{1.0f, 0.5f, 1.0f, 2.0f};
    const std::vector<std::size_t> dropped{0, 1, 3};
    // With k = 3 drops the new tree's weight 1/(k+1) = 0.25 is appended at index 4; dropped
    // weights are scaled by k/(k+1) = 0.75 under tree normalisation and 1/(k+1) = 0.25 under
    // forest, while undropped index 2 keeps 1.
    apply_normalization(weights, dropped, c.forest, 4);
    EXPECT_EQ(weights, (std::vector<float>{c.dropped_factor, 0.5f * c.dropped_factor, 1.0f,
                                           2.0f * c.dropped_factor, 0.25f}));
  }
}

TEST(DartTest, NormalizationWritesOrAppendsAndSkipsOutsideDrops) {
  std::vector<float> weights{1.0f, 1.0f, 1.0f};
  // Both listed drops count, so k = 2 and the forest factor is 1/3: index 0 becomes 1/3, 9 is
  // skipped, and the new weight 1/3 overwrites index 1, which lies inside the vector.
  apply_normalization(weights, std::vector<std::size_t>{0, 9}, true, 1);  // index 9 lies outside
  EXPECT_EQ(weights, (std::vector<float>{1.0f / 3.0f, 1.0f / 3.0f, 1.0f}));
  // No drops give k = 0 and a new weight of 1; index 7 is past the end, so the weight is appended
  // at index 3.
  apply_normalization(weights, {}, false, 7);  // outside: appended whatever the index
  EXPECT_EQ(weights, (std::vector<float>{1.0f / 3.0f, 1.0f / 3.0f, 1.0f, 1.0f}));
  DartState state{weights, {}};
  // One drop gives k = 1: index 3 is halved under tree normalisation, and 1/2 is appended as index
  // 4, the current size.
  apply_normalization(state, std::vector<std::size_t>{3}, false, 4);
  EXPECT_EQ(state.tree_weights, (std::vector<float>{1.0f / 3.0f, 1.0f / 3.0f, 1.0f, 0.5f, 0.5f}));
}

TEST(DartTest, RebuildingFromRecordedDropsReproducesTrainingWeights) {
  // Simulate a fit: every round drops earlier rounds and updates the weights.
  std::vector<float> trained;
  std::vector<std::vector<std::size_t>> drops;
  for (std::uint64_t round = 0; round < 12; ++round) {
    // Round 0 sees no weights and draws nothing; each later round draws among the rounds trained
    // so far.
    const std::vector<std::size_t> dropped = select_dropouts(trained.size(), 3, true, trained, 0.3f, 44, round);
    for (std::size_t d : dropped) EXPECT_LT(d, trained.size());
    apply_normalization(trained, dropped, false, trained.size());
    drops.push_back(dropped);
  }
  EXPECT_LT(trained.front(), 1.0f);  // round 1 always drops round 0
  std::vector<float> rebuilt(drops.size(), 1.0f);
  // The rebuild starts every round at 1.0 and writes each new weight in place at index i; since a
  // weight changes afterwards only through later drops, replaying them in order reaches the
  // trained weights exactly.
  for (std::size_t i = 0; i < drops.size(); ++i) apply_normalization(rebuilt, drops[i], false, i);
  EXPECT_EQ(rebuilt, trained);
}

}  // namespace
}  // namespace quorlane
