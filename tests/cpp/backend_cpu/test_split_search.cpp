/*
 * Exercises the CPU backend's search for the best split across a bundle of feature histograms. It
 * checks feature weights, ties between histograms with the pool at sizes 1 and more, and pool
 * results against serial ones. It also checks the choice between categorical pairs, the routing of
 * numeric features between the batched and general scans, the morph gain formula, and the
 * factor-context contract check. Small builders make histograms whose best split is known.
 * Candidates are compared field by field, with gain and stats compared by exact bits.
 * ScopedPoolSizeOverride fixes the pool size for the scope it lives in.
 */
#include "backend_cpu/split_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "backend_cpu/backend_test_util.h"
#include "backend_cpu/cpu_backend.h"
#include "backend_cpu/split_gain.h"
#include "backend_cpu/split_numeric.h"
#include "core/parallel.h"
#include "model/error.h"

namespace quorlane {
namespace {

using testing_util::same_bin;
using testing_util::same_bits;

// gradient_sq is set to g * g of the whole bin.
HistogramBin bin_of(float g, float h, std::uint32_t n) { return {g, h, g * g, n}; }

// A histogram with one clear split whose gain scales with `scale`.
FeatureHistogram split_histogram(std::uint32_t feature, float scale) {
  // Scale 1 has its best split at threshold 1 (left gradient -3, hessian 2; right gradient 2,
  // hessian 1), with gain 9/2 + 4/1 - 1/3 ≈ 8.17. The gain grows with the square of scale, so
  // scale 0.8 gives about 5.23.
  return FeatureHistogram{{bin_of(-2 * scale, 1, 3), bin_of(-1 * scale, 1, 2), bin_of(2 * scale, 1, 3)}, feature};
}

SplitSearchOptions plain_options() {
  SplitSearchOptions o;
  // Bin 255 lies past every histogram in these tests, so there is no missing bin.
  o.missing_bin = 255;
  return o;
}

// The context that the fresh morph state of a fit hands to the split search
// of `round`: that round's weights and the initial gradient averages.
MorphContext fresh_morph_context(const MorphConfig& config, std::uint32_t round, std::uint32_t total_rounds) {
  MorphContext context;
  context.config = config;
  // The round's weights come from MorphPrecomputed::for_iteration.
  context.precomputed = MorphPrecomputed::for_iteration(config, round);
  context.round_index = round;
  context.total_rounds = total_rounds;
  return context;
}

// The ASSERT in this void helper returns only from the helper, not from the calling test.
void expect_same_candidate(const std::optional<SplitCandidate>& a, const std::optional<SplitCandidate>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->feature_index, b->feature_index);
  EXPECT_EQ(a->threshold_bin, b->threshold_bin);
  EXPECT_EQ(a->default_left, b->default_left);
  EXPECT_EQ(a->is_categorical, b->is_categorical);
  EXPECT_EQ(a->categorical_bitset, b->categorical_bitset);
  EXPECT_TRUE(same_bits(a->gain, b->gain));
  EXPECT_TRUE(same_bin(a->left_stats, b->left_stats));
  EXPECT_TRUE(same_bin(a->right_stats, b->right_stats));
  EXPECT_EQ(a->node_id, b->node_id);
}

TEST(SplitSearch, EmptyBundleHasNoCandidate) {
  HistogramBundle bundle;
  // An empty bundle with no weights, no categorical pairs and no factor context gives no
  // candidate.
  EXPECT_FALSE(CpuBackend{}.best_split_with_factor_context(bundle, plain_options(), {}, {}, nullptr).has_value());
}

TEST(SplitSearch, FeatureWeightsRankButDoNotScaleTheGain) {
  const SplitSearchOptions o = plain_options();
  HistogramBundle bundle;
  bundle.node_id = 6;
  bundle.feature_histograms = {split_histogram(0, 1.0f), split_histogram(1, 0.8f)};
  const float gain0 = best_split_for_feature_batched(bundle.feature_histograms[0], 6, o)->gain;
  const float gain1 = best_split_for_feature_batched(bundle.feature_histograms[1], 6, o)->gain;
  ASSERT_GT(gain0, gain1);
  ASSERT_GT(2 * gain1, gain0);
  struct Case {
    std::vector<float> weights;
    std::uint32_t winner;
  };
  const std::vector<Case> cases = {
      {{}, 0},          // unweighted
      {{1.0f, 2.0f}, 1},  // 2 * gain1 beats gain0
      {{0.5f}, 1},      // feature 1 is past the list: raw gain1 beats 0.5 * gain0
      {{0.0f, 0.0f}, 0},  // weighted gains tie at 0: the first feature stays
  };
  // Weights change only which feature wins. The gain reported for the winner is its raw gain, as
  // the check against gain0 or gain1 shows.
  for (const Case& c : cases) {
    const auto best = CpuBackend{}.best_split_with_factor_context(bundle, o, c.weights, {}, nullptr);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->feature_index, c.winner);
    EXPECT_TRUE(same_bits(best->gain, c.winner == 0 ? gain0 : gain1));
    EXPECT_EQ(best->node_id, 6u);
  }
}

TEST(SplitSearch, EqualGainsGoToTheFirstHistogramSerialAndOnThePool) {
  // The three bundle sizes are each searched with pools of 1, 2 and 8. The winning index is 103,
  // the first strong feature (index 100 + 3), and not the later equal features.
  for (std::size_t count : {15u, 16u, 40u}) {
    HistogramBundle bundle;
    for (std::uint32_t f = 0; f < count; ++f) {
      // Features 3 and the last two are alike and best; the rest are weaker.
      const bool strong = f == 3 || f + 2 >= count;
      bundle.feature_histograms.push_back(split_histogram(100 + f, strong ? 1.0f : 0.5f));
    }
    for (std::size_t pool : {1u, 2u, 8u}) {
      ScopedPoolSizeOverride override_pool(pool);
      const auto best = CpuBackend{}.best_split_with_factor_context(bundle, plain_options(), {}, {}, nullptr);
      ASSERT_TRUE(best.has_value());
      EXPECT_EQ(best->feature_index, 103u) << count << " histograms, pool " << pool;
    }
  }
}

TEST(SplitSearch, PoolResultEqualsSerialResultOnRandomBundles) {
  std::mt19937 rng(21);
  // Each trial builds 30 features of 17 bins, each bin with hessian 1, and uses the last bin as
  // missing. The four weights cover only features 0 to 3.
  for (int trial = 0; trial < 6; ++trial) {
    HistogramBundle bundle;
    bundle.node_id = 2;
    for (std::uint32_t f = 0; f < 30; ++f) {
      HistogramBins bins(17);
      for (auto& b : bins) b = bin_of(std::uniform_real_distribution<float>(-2, 2)(rng), 1.0f, 1 + rng() % 3);
      bundle.feature_histograms.push_back({bins, f});
    }
    SplitSearchOptions o;
    o.missing_bin = 16;
    // Features 4 and 9 are named in categorical pairs, so categorical and numeric candidates
    // compete in the same search.
    const std::vector<std::pair<std::size_t, std::size_t>> categorical = {{4, 16}, {9, 12}};
    const std::vector<float> weights = {1.0f, 0.5f, 2.0f, 1.5f};
    std::optional<SplitCandidate> serial;
    {
      // The serial result is taken in its own scope, so the size-1 override ends before the pool
      // runs.
      ScopedPoolSizeOverride one(1);
      serial = CpuBackend{}.best_split_with_factor_context(bundle, o, weights, categorical, nullptr);
    }
    for (std::size_t pool : {2u, 8u}) {
      ScopedPoolSizeOverride override_pool(pool);
      expect_same_candidate(CpuBackend{}.best_split_with_factor_context(bundle, o, weights, categorical, nullptr),
                            serial);
    }
  }
}

TEST(SplitSearch, FirstCategoricalPairWins) {
  HistogramBundle bundle;
  bundle.feature_histograms = {FeatureHistogram{{bin_of(-3, 1, 2), bin_of(3, 1, 2), bin_of(-3, 1, 2)}, 0}};
  // The first pair declares one category, so the feature cannot split; the
  // second pair (three categories) is never consulted.
  const std::vector<std::pair<std::size_t, std::size_t>> first_blocks = {{0, 1}, {0, 3}};
  // Only the first pair listed for feature 0 decides; reversing the two pairs flips the outcome.
  EXPECT_FALSE(CpuBackend{}.best_split_with_factor_context(bundle, plain_options(), {}, first_blocks, nullptr));
  const std::vector<std::pair<std::size_t, std::size_t>> first_allows = {{0, 3}, {0, 1}};
  const auto c = CpuBackend{}.best_split_with_factor_context(bundle, plain_options(), {}, first_allows, nullptr);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->is_categorical);
}

TEST(SplitSearch, RoutesNumericFeaturesToTheRightScan) {
  // Equal-gain missing-left (higher threshold) and missing-right (lower
  // threshold) candidates tell the two scans apart.
  HistogramBundle bundle;
  // Without l2, two candidates tie at 16/1 + 4/4 - 4/5 ≈ 16.2: missing-left at threshold 2 (bins 0
  // to 2 plus the missing bin on the left, bin 3 on the right) and missing-right at threshold 0.
  bundle.feature_histograms = {FeatureHistogram{
      {bin_of(-4, 1, 1), bin_of(3, 1, 1), bin_of(3, 1, 1), bin_of(-4, 1, 1), bin_of(0, 1, 1)}, 0}};
  SplitSearchOptions o;
  o.missing_bin = 4;
  const auto plain = CpuBackend{}.best_split_with_factor_context(bundle, o, {}, {}, nullptr);
  ASSERT_TRUE(plain);
  // The batched tie rule puts missing-left lanes first, so threshold 2 wins.
  EXPECT_EQ(plain->threshold_bin, 2);  // batched scan
  MorphConfig config;
  config.morph_warmup_iters = 100;
  config.depth_penalty_base = 1.0f;
  const auto morph =
      CpuBackend{}.best_split_morph_with_factor_context(bundle, o, {}, {}, fresh_morph_context(config, 0, 10), nullptr);
  ASSERT_TRUE(morph);
  EXPECT_EQ(morph->threshold_bin, 0);  // general scan
  o.uncertainty_coefficient = 0.0f;    // present, even though zero, routes to the general scan
  const auto robust = CpuBackend{}.best_split_with_factor_context(bundle, o, {}, {}, nullptr);
  ASSERT_TRUE(robust);
  EXPECT_EQ(robust->threshold_bin, 0);
}

MorphContext context_with(bool in_warmup, bool balance, float one_minus_weight, float blend) {
  // The in_warmup flag also sets negligible, and evolution pressure is fixed at 0.5.
  MorphContext c;
  c.config.evolution_pressure = 0.5f;
  c.precomputed.in_warmup = in_warmup;
  c.precomputed.negligible = in_warmup;
  c.precomputed.balance_penalty = balance;
  c.precomputed.one_minus_weight = one_minus_weight;
  c.precomputed.blend = blend;
  return c;
}

float base_gain(float gl, float hl, float gr, float hr, float l2) {
  // The parent's gradient and hessian are the sums of the two children. The terms follow the order
  // right, then left, minus the parent.
  const float gp = gl + gr, hp = hr + hl;
  return gr * gr / ((l2 + hr) + 1e-6f) + gl * gl / ((hl + l2) + 1e-6f) - gp * gp / ((hp + l2) + 1e-6f);
}

TEST(MorphGain, WarmupGivesTheBaseGainAndBalancePenaltyAppliesBelowTenPercent) {
  const MorphContext warm = context_with(true, false, 0.7f, 0.2f);
  // From the later call, the arguments are gl, hl, nl, gr, hr, nr, round, total rounds, mu, sigma,
  // l2 and the context. Here 1 of 100 rows goes left, at round 3 of 10 with l2 1.
  EXPECT_TRUE(same_bits(compute_morph_gain(-3, 2, 1, 4, 5, 99, 3, 10, 0.1f, 1.0f, 1.0f, warm),
                        base_gain(-3, 2, 4, 5, 1.0f)));
  const MorphContext balanced = context_with(true, true, 0.7f, 0.2f);
  const float penalized = compute_morph_gain(-3, 2, 1, 4, 5, 99, 3, 10, 0.1f, 1.0f, 1.0f, balanced);
  // The balance penalty shifts the gain by -0.5 × (1 - exp(-0.1)).
  EXPECT_NEAR(penalized - base_gain(-3, 2, 4, 5, 1.0f), (1 - std::exp(-0.1)) * -0.5, 1e-5);
  EXPECT_NEAR((1 - std::exp(-0.1)) * -0.5, -0.0476, 1e-4);
  // With 10 of 100 rows on the left, no penalty applies.
  EXPECT_TRUE(same_bits(compute_morph_gain(-3, 2, 10, 4, 5, 90, 3, 10, 0.1f, 1.0f, 1.0f, balanced),
                        base_gain(-3, 2, 4, 5, 1.0f)));
  // With no rows on either side, no penalty applies and the base gain is returned.
  EXPECT_TRUE(same_bits(compute_morph_gain(-3, 2, 0, 4, 5, 0, 3, 10, 0.1f, 1.0f, 1.0f, balanced),
                        base_gain(-3, 2, 4, 5, 1.0f)));
}

TEST(MorphGain, InformationTermBlendsAfterWarmup) {
  // Outside warmup, the gain blends 0.75 of the base gain (l2 0) with 0.125 of the information
  // term.
  const MorphContext live = context_with(false, false, 0.75f, 0.125f);
  const float gl = -3, gr = 4, hl = 2, hr = 5;
  const std::uint32_t nl = 6, nr = 10;
  const float mu = 0.1f, sigma = 0.5f;
  // Damping at round 4 of 8 with evolution pressure 0.5: 1.25.
  auto info = [&](double g, double n) {
    const double m = g / n;
    return std::log(std::fabs(m) + 1) * std::fabs((m - mu) / sigma) / 1.25;
  };
  // The parent's information is subtracted, just as the parent term is in the gain. For the left
  // child the mean is -0.5, giving ln 1.5 × 1.2 / 1.25 ≈ 0.389.
  const double expected_info = info(gl, nl) + info(gr, nr) - info(gl + gr, nl + nr);
  const double expected = 0.75 * base_gain(gl, hl, gr, hr, 0) + 0.125 * expected_info;
  EXPECT_NEAR(compute_morph_gain(gl, hl, nl, gr, hr, nr, 4, 8, mu, sigma, 0, live), expected, 1e-5);
}

TEST(SplitSearch, InvalidFactorContextFailsBeforeAnySearch) {
  const BinnedMatrix m = testing_util::random_u8_matrix(4, 1, 3, 0.0, 1);
  const FactorExposureMatrix exposures{{1, 2, 3, 4}, 4, 1};
  const std::vector<std::uint32_t> rows = {0, 1};
  // The factor penalty of -1.0f breaks the rule the error message states.
  const FactorSplitContext factor{&m, &exposures, rows, -1.0f};
  HistogramBundle empty;
  try {
    // An empty bundle shows the check runs before any histogram is searched. Returning normally is
    // itself a failure.
    CpuBackend{}.best_split_with_factor_context(empty, plain_options(), {}, {}, &factor);
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::ContractViolation);
    EXPECT_EQ(e.message(), "factor split penalty must be finite and >= 0");
  }
  // The morph entry point applies the same check.
  EXPECT_THROW(
      CpuBackend{}.best_split_morph_with_factor_context(empty, plain_options(), {}, {},
                                                        fresh_morph_context(MorphConfig{}, 0, 1), &factor),
      EngineError);
}

}  // namespace
}  // namespace quorlane
