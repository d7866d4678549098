// A small training set and the settings tree growth needs, for the growth
// tests. Gradients are -target with unit hessians, so a leaf's value moves
// towards the mean target of its rows.
#pragma once

#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "backend_cpu/cpu_backend.h"
#include "engine/tree_apply.h"
#include "engine/tree_build/leaf_wise.h"
#include "engine/tree_build/level_wise.h"

namespace quorlane::testing {

struct GrowthFixture {
  BinnedMatrix matrix;
  std::vector<GradientPair> gradients;
  std::vector<float> raw;  // row-major, stride = feature count; may stay empty
  TrainParams params;
  IterationControls controls;
  SplitSearchOptions options;
  std::vector<FeatureTile> tiles;
  std::vector<float> predictions;
  std::vector<std::pair<std::size_t, std::size_t>> categorical;
  const MorphRoundInput* morph = nullptr;
  const FactorExposureMatrix* exposures = nullptr;
  const HistogramBudget* histogram_budget = nullptr;
  CpuBackend backend;

  // bins: row-major, `features` per row, 8-bit; max_bin 254.
  GrowthFixture(std::size_t features, std::vector<std::uint8_t> bins, const std::vector<float>& targets) {
    const std::size_t rows = targets.size();
    matrix = BinnedMatrix::create(rows, features, 254, std::move(bins));
    for (float t : targets) gradients.push_back({-t, 1.0f});
    params.learning_rate = 1.0f;
    options.missing_bin = matrix.missing_bin;
    options.lambda_l2 = 0.0f;
    tiles.push_back(FeatureTile::create(0, static_cast<std::uint32_t>(features)));
    predictions.assign(rows, 0.0f);
  }

  std::vector<std::uint32_t> all_rows() const {
    std::vector<std::uint32_t> rows(matrix.row_count);
    std::iota(rows.begin(), rows.end(), 0u);
    return rows;
  }

  GrownTree grow(TreeGrowth growth, std::size_t tree_index = 0) { return grow_rows(growth, all_rows(), tree_index); }

  GrownTree grow_rows(TreeGrowth growth, std::vector<std::uint32_t> rows, std::size_t tree_index = 0) {
    auto build = growth == TreeGrowth::Leaf ? &build_tree_leaf_wise<CpuBackend> : &build_tree_level_wise<CpuBackend>;
    return build(backend, matrix, gradients, std::move(rows), tree_index, tiles, options, params, controls,
                 predictions, params.feature_weights, categorical, morph, raw, exposures, nullptr, histogram_budget,
                 nullptr);
  }

  // The tree's output per row through the plain tree walk.
  std::vector<float> walk(const std::vector<TrainedStump>& stumps) const {
    std::vector<float> out(matrix.row_count, 0.0f);
    apply_round_stumps_tree_walk(out, matrix, stumps, RawFeatureView{raw, matrix.feature_count});
    return out;
  }
};

// Two trees whose stumps, in order, have the same splits, gains and constant
// side values.
inline void expect_same_trees(const std::vector<TrainedStump>& a, const std::vector<TrainedStump>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].node_id, b[i].node_id) << i;
    EXPECT_EQ(a[i].feature_index, b[i].feature_index) << i;
    EXPECT_EQ(a[i].threshold_bin, b[i].threshold_bin) << i;
    EXPECT_EQ(a[i].gain, b[i].gain) << i;
    ASSERT_TRUE(a[i].left_value.is_constant() && b[i].left_value.is_constant()) << i;
    ASSERT_TRUE(a[i].right_value.is_constant() && b[i].right_value.is_constant()) << i;
    EXPECT_EQ(*a[i].left_value.as_constant(), *b[i].left_value.as_constant()) << i;
    EXPECT_EQ(*a[i].right_value.as_constant(), *b[i].right_value.as_constant()) << i;
  }
}

// One feature with one bin per row group: `per_bin_targets[b]` repeated
// `rows_per_bin` times in bin b.
inline GrowthFixture single_feature_fixture(const std::vector<float>& per_bin_targets, std::size_t rows_per_bin) {
  std::vector<std::uint8_t> bins;
  std::vector<float> targets;
  for (std::size_t b = 0; b < per_bin_targets.size(); ++b) {
    for (std::size_t i = 0; i < rows_per_bin; ++i) {
      bins.push_back(static_cast<std::uint8_t>(b));
      targets.push_back(per_bin_targets[b]);
    }
  }
  return GrowthFixture(1, std::move(bins), targets);
}

inline constexpr TreeGrowth kBothGrowths[] = {TreeGrowth::Leaf, TreeGrowth::Level};

inline const char* growth_name(TreeGrowth growth) { return growth == TreeGrowth::Leaf ? "leaf-wise" : "level-wise"; }

}  // namespace quorlane::testing
