#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "engine/joint/histogram.h"
#include "engine/joint/histogram_build.h"
#include "engine/joint/node_search.h"
#include "joint_fixtures.h"

namespace quorlane {
namespace {

// The plain node search, one step at a time: a full histogram of the node, every threshold
// scored from all bins, candidates replaced in feature then threshold order.
std::optional<JointSplitChoice> reference_search(const JointSearchSetup& setup, const JointNodeRequest& node,
                                                 const std::vector<std::vector<GradientPair>>& per_output) {
  const BinnedMatrix& binned = *setup.binned;
  const std::size_t outputs = per_output.size();
  MultiOutputHistogram h =
      MultiOutputHistogram::zeroed(binned.feature_count, std::max<std::size_t>(binned.max_bin, 255) + 1, outputs);
  std::vector<std::uint8_t> bins;
  std::vector<float> g, hs;
  for (const std::uint32_t r : node.rows) {
    for (std::size_t k = 0; k < outputs; ++k) {
      g.push_back(per_output[k][r].gradient);
      hs.push_back(per_output[k][r].hessian);
    }
  }
  std::optional<JointSplitChoice> best;
  for (const std::uint32_t f : setup.selected_features) {
    if (!setup.feature_allowed(f, node.constrained, node.interaction_mask)) continue;
    bins.clear();
    for (const std::uint32_t r : node.rows) bins.push_back(binned.row_major_u8()[r * binned.feature_count + f]);
    build_multi_output_histogram_inplace(h, f, bins, g, hs, outputs);
    const JointValueOptions& v = setup.values;
    const auto penalise = [&](float gain, std::pair<std::vector<float>, std::vector<float>> values,
                              std::uint32_t threshold, bool categorical, std::uint64_t bitset) {
      if (setup.penalty_exposures == nullptr) return gain;
      const auto [sl, sr] = accumulate_factor_sums_for_threshold(binned, *setup.penalty_exposures, node.rows, f,
                                                                 threshold, categorical, bitset);
      return penalised_gain(gain, factor_penalty_loading(values.first, values.second, sl, sr), setup.split_penalty,
                            static_cast<float>(node.rows.size()));
    };
    if (setup.categorical_table[f] != 0) {
      const std::size_t count = setup.categorical_table[f] - 1;
      const auto split =
          setup.morph ? find_best_multi_output_categorical_split_morph(h, f, count, *setup.morph, v.lambda_l2)
                      : find_best_multi_output_categorical_split(h, f, count, v.lambda_l2);
      if (!split) continue;
      const float gain = penalise(
          split->gain,
          derive_kvec_leaves_from_categorical_histogram(h.feature_bins(f), outputs, split->category_bitset, count,
                                                        v.dro_coefficient, v.lambda_l2, v.lambda_l1),
          0, true, split->category_bitset);
      if (gain > (best ? best->gain : 0.0f)) best = JointSplitChoice{f, 0, true, split->category_bitset, gain};
      continue;
    }
    for (std::size_t t = 0; t < setup.threshold_count; ++t) {
      float gain = setup.morph ? compute_multi_output_split_gain_morph(h, f, t, *setup.morph, v.lambda_l2)
                               : compute_multi_output_split_gain(h, f, t, v.lambda_l2);
      gain = penalise(gain,
                      derive_kvec_leaves_from_threshold_histogram(h.feature_bins(f), outputs, t, v.dro_coefficient,
                                                                  v.lambda_l2, v.lambda_l1),
                      static_cast<std::uint32_t>(t), false, 0);
      if (!(gain <= 0.0f) && (!best || gain > best->gain)) {
        best = JointSplitChoice{f, static_cast<std::uint16_t>(t), false, 0, gain};
      }
    }
  }
  if (best && setup.min_split_gain > best->gain) return std::nullopt;
  return best;
}

// The fold build for one scope.
struct FoldBuildOverride {
  explicit FoldBuildOverride(JointFoldBuild build) : previous(set_joint_fold_build(build)) {}
  ~FoldBuildOverride() { set_joint_fold_build(previous); }
  JointFoldBuild previous;
};

struct SearchCase {
  std::size_t rows;
  std::size_t features;
  std::size_t outputs;
  std::uint16_t max_bin;
  bool morph;
  bool penalty;
  bool categorical;
  bool interaction;
  float scale = 1.0f;  // gradients times this: large values overflow the gains to inf and NaN
  // Whole-number hessians (1 to 3) and, with 2, whole-number gradients too:
  // lanes whose right sums are exact without folding.
  int whole_numbers = 0;
  // Every feature selected, so that blocks of consecutive features are read
  // at one offset per row (the others leave every fifth feature out).
  bool all_features = false;
};

void check_case(const SearchCase& c, std::uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << "rows " << c.rows << " K " << c.outputs << " morph " << c.morph << " penalty "
                                    << c.penalty << " categorical " << c.categorical << " seed " << seed);
  const BinnedMatrix binned = testing::random_bins(c.rows, c.features, c.max_bin, seed, 9);
  auto per_output = testing::random_gradients(c.outputs, c.rows, seed + 1);
  for (auto& pairs : per_output) {
    for (std::size_t r = 0; r < pairs.size(); ++r) {
      GradientPair& pair = pairs[r];
      pair.gradient *= c.scale;
      if (c.whole_numbers >= 1) pair.hessian = static_cast<float>(1 + r % 3);
      if (c.whole_numbers >= 2) pair.gradient = std::round(pair.gradient * 4.0f);
    }
  }
  JointGradients gradients;
  gradients.assign(per_output, c.rows);

  std::mt19937_64 rng(seed + 2);
  std::vector<float> exposure_values(c.rows * 2);
  for (float& x : exposure_values) x = static_cast<float>(rng() % 1000) / 500.0f - 1.0f;
  const FactorExposureMatrix exposures = FactorExposureMatrix::create(c.rows, 2, exposure_values);

  MorphConfig config;
  config.morph_warmup_iters = 1;
  config.info_score_weight = 0.4f;
  config.evolution_pressure = 0.3f;
  config.balance_penalty = true;
  MorphState state = MorphState::create(config, c.outputs, 20, 0.1f);
  for (std::size_t k = 0; k < c.outputs; ++k) state.update_ema_from_gradient_pairs(per_output[k], k);
  const JointMorphContext morph = JointMorphContext::from_state(state, 5, 20);

  JointSearchSetup setup;
  setup.binned = &binned;
  setup.gradients = &gradients;
  for (std::uint32_t f = 0; f < c.features; ++f) {
    if (c.all_features || f % 5 != 3) setup.selected_features.push_back(f);
  }
  setup.categorical_table.assign(c.features, 0);
  if (c.categorical) {
    setup.categorical_table[0] = 1 + std::min<std::size_t>(c.max_bin, 64);
    setup.categorical_table[2] = 1 + 1;  // one category: never splits
  }
  if (c.interaction) {
    const std::vector<std::vector<std::uint32_t>> groups = {{0, 1}, {2, 4}};
    setup.interaction = InteractionConstraintIndex::from_constraints(groups, c.features);
  }
  setup.morph = c.morph ? &morph : nullptr;
  setup.penalty_exposures = c.penalty ? &exposures : nullptr;
  setup.split_penalty = 0.7f;
  setup.values = JointValueOptions{0.2f, 0.8f, std::nullopt};
  setup.min_split_gain = 0.0f;
  setup.threshold_count = std::min<std::size_t>(c.max_bin, 254);

  // The root, a half of the rows in descending order, and a small node.
  std::vector<std::uint32_t> all(c.rows), half, small;
  for (std::uint32_t r = 0; r < c.rows; ++r) all[r] = r;
  for (std::uint32_t r = static_cast<std::uint32_t>(c.rows); r-- > 0;) {
    if (r % 2 == 0) half.push_back(r);
  }
  for (std::uint32_t r = 3; r < c.rows && small.size() < 9; r += 7) small.push_back(r);
  // The last node is the root as the builders hand it over: its lanes and
  // bins in node order (the packed gradients and the matrix's row layout).
  const std::vector<JointNodeRequest> nodes = {
      {all, c.interaction, 0b11},
      {half, c.interaction, 0b01},
      {small, c.interaction, 0b10},
      {all, c.interaction, 0b11, gradients.packed.data(), binned.row_major_u8().data()}};
  for (const auto& [threads, build] : {std::pair{1u, JointFoldBuild::Widest}, std::pair{3u, JointFoldBuild::Widest},
                                      std::pair{1u, JointFoldBuild::Avx2}, std::pair{3u, JointFoldBuild::Base}}) {
    SCOPED_TRACE(::testing::Message() << "threads " << threads << " fold build " << static_cast<int>(build));
    ScopedPoolSizeOverride pool(threads);
    const FoldBuildOverride fold(build);
    JointNodeSearch search;
    std::vector<std::optional<JointSplitChoice>> found(nodes.size());
    search.search(setup, nodes, found);
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      const std::optional<JointSplitChoice> expected = reference_search(setup, nodes[n], per_output);
      ASSERT_EQ(found[n].has_value(), expected.has_value()) << "node " << n;
      if (!expected) continue;
      EXPECT_EQ(found[n]->feature_index, expected->feature_index) << "node " << n;
      EXPECT_EQ(found[n]->threshold_bin, expected->threshold_bin) << "node " << n;
      EXPECT_EQ(found[n]->is_categorical, expected->is_categorical) << "node " << n;
      EXPECT_EQ(found[n]->category_bitset, expected->category_bitset) << "node " << n;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(found[n]->gain), std::bit_cast<std::uint32_t>(expected->gain))
          << "node " << n;
    }
  }
}

TEST(JointNodeSearchTest, MatchesTheWrittenSearchBitForBit) {
  const SearchCase cases[] = {
      {200, 6, 1, 254, false, false, false, false},
      {200, 6, 3, 40, false, false, true, false},
      {300, 7, 8, 254, true, false, true, true},
      {150, 6, 2, 20, false, true, false, false},
      {150, 6, 4, 30, true, true, true, true},
      {3000, 30, 2, 254, false, false, false, false},
      {120, 5, 5, 3, false, false, false, false},
      {100, 5, 0, 254, false, false, false, false},
      {400, 6, 2, 254, false, false, false, false, 3e17f},
      {400, 6, 1, 254, false, false, false, false, 1e19f},
      {400, 6, 3, 254, false, false, true, false, 1e-30f},
      {500, 6, 1, 254, false, false, false, false, 1.0f, 1},
      {500, 6, 4, 60, false, false, false, false, 1.0f, 2},
      {500, 6, 3, 254, true, true, false, false, 1.0f, 1},
      // One output over several chunks of rows (read by index and gathered,
      // from the row layout or, for the dense nodes' narrow blocks, the
      // column layout) and passes of features, the last rows at the end of
      // the matrix.
      {5000, 60, 1, 254, false, false, false, false, 1.0f, 0, true},
      {5000, 60, 1, 254, false, false, false, false},
      {2500, 37, 1, 254, false, true, true, false, 1.0f, 0, true},
  };
  std::uint64_t seed = 100;
  for (const SearchCase& c : cases) check_case(c, seed += 10);
}

// Plain search of one numeric feature with L2 1.
JointSearchSetup one_feature_setup(const BinnedMatrix& binned, const JointGradients& gradients) {
  JointSearchSetup setup;
  setup.binned = &binned;
  setup.gradients = &gradients;
  setup.selected_features = {0};
  setup.categorical_table = {0};
  setup.values.lambda_l2 = 1.0f;
  setup.threshold_count = 254;
  return setup;
}

TEST(JointNodeSearchTest, EqualGainsKeepTheEarliestThreshold) {
  // Gradients -1 in bins 0-2, 0 in bins 3-6, +1 in bins 7-9: thresholds 2
  // and 6 score exactly alike; threshold 2 wins.
  std::vector<std::uint8_t> bins;
  std::vector<GradientPair> pairs;
  for (std::uint8_t b = 0; b < 10; ++b) {
    bins.push_back(b);
    pairs.push_back({b < 3 ? -1.0f : b > 6 ? 1.0f : 0.0f, 1.0f});
  }
  const BinnedMatrix binned = BinnedMatrix::create(10, 1, 254, bins);
  const std::vector<std::vector<GradientPair>> per_output = {pairs};
  JointGradients gradients;
  gradients.assign(per_output, 10);
  const JointSearchSetup setup = one_feature_setup(binned, gradients);
  std::vector<std::uint32_t> rows(10);
  for (std::uint32_t r = 0; r < 10; ++r) rows[r] = r;
  const std::vector<JointNodeRequest> nodes = {{rows, false, 0}};
  std::vector<std::optional<JointSplitChoice>> found(1);
  JointNodeSearch search;
  search.search(setup, nodes, found);
  ASSERT_TRUE(found[0]);
  EXPECT_EQ(found[0]->threshold_bin, 2);
  const auto expected = reference_search(setup, nodes[0], per_output);
  EXPECT_EQ(found[0]->gain, expected->gain);
}

TEST(JointNodeSearchTest, MinSplitGainEqualToTheBestGainStillSplits) {
  const BinnedMatrix binned = BinnedMatrix::create(4, 1, 254, {0, 0, 9, 9});
  const std::vector<std::vector<GradientPair>> per_output = {
      {{-1.0f, 1.0f}, {-1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}}};
  JointGradients gradients;
  gradients.assign(per_output, 4);
  JointSearchSetup setup = one_feature_setup(binned, gradients);
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  const std::vector<JointNodeRequest> nodes = {{rows, false, 0}};
  std::vector<std::optional<JointSplitChoice>> found(1);
  JointNodeSearch search;
  search.search(setup, nodes, found);
  ASSERT_TRUE(found[0]);
  EXPECT_EQ(found[0]->threshold_bin, 0);  // the earliest of the equal thresholds 0..8
  const float gain = found[0]->gain;
  setup.min_split_gain = gain;
  search.search(setup, nodes, found);
  EXPECT_TRUE(found[0]);
  setup.min_split_gain = std::nextafter(gain, 1e9f);
  search.search(setup, nodes, found);
  EXPECT_FALSE(found[0]);
}

TEST(JointNodeSearchTest, TheFoldKeepsTheWrittenCandidateRules) {
  const auto choice = [](std::uint32_t feature, float gain) { return JointSplitChoice{feature, 0, false, 0, gain}; };
  {
    // Equal gains: the earlier feature stays.
    JointCandidateFold fold;
    fold.add({choice(0, 2.0f), std::nullopt});
    fold.add({choice(1, 2.0f), std::nullopt});
    fold.add({choice(2, 1.0f), std::nullopt});
    EXPECT_EQ(fold.best()->feature_index, 0u);
  }
  {
    // A NaN that is the first admissible candidate wins and nothing replaces it.
    JointCandidateFold fold;
    fold.add({std::nullopt, std::nullopt});
    fold.add({choice(1, 5.0f), choice(1, NAN)});
    fold.add({choice(2, 9.0f), std::nullopt});
    EXPECT_EQ(fold.best()->feature_index, 1u);
    EXPECT_TRUE(std::isnan(fold.best()->gain));
  }
  {
    // After a real best, a feature's NaN first candidate is ignored and its
    // best real candidate still competes.
    JointCandidateFold fold;
    fold.add({choice(0, 1.0f), std::nullopt});
    fold.add({choice(1, 3.0f), choice(1, NAN)});
    EXPECT_EQ(fold.best()->feature_index, 1u);
    EXPECT_EQ(fold.best()->gain, 3.0f);
  }
}

TEST(JointNodeSearchTest, HistogramBufferBytesFollowTheOutputsAndTheThreads) {
  // A node's histograms live in one block per thread: kJointBins slots of 2K
  // lanes for as many features as the block takes, at least one.
  const std::uint64_t one_output = joint_search_histogram_bytes(20, 1, 1, 0);
  EXPECT_GE(one_output, 20u * kJointBins * 2 * sizeof(float));  // all 20 features in one block
  const std::uint64_t wide = joint_search_histogram_bytes(20, 1000, 1, 0);
  EXPECT_GE(wide, std::uint64_t{kJointBins} * 2000 * sizeof(float));  // one feature a block
  EXPECT_LT(wide, joint_search_histogram_bytes(20, 2000, 1, 0));
  EXPECT_EQ(joint_search_histogram_bytes(20, 1000, 8, 0), 8 * wide);
  EXPECT_EQ(joint_search_histogram_bytes(500, 1000, 1, 0), wide);  // more features, no wider block
  EXPECT_GT(joint_search_histogram_bytes(20, 1000, 1, 3), wide);   // factor sums of the split penalty
}

}  // namespace
}  // namespace quorlane
