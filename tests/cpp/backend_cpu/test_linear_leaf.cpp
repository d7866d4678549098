#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "backend_cpu/linear_leaf.h"

namespace quorlane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct SideReference {
  std::vector<double> coefficients;
  double intercept;
};

// Reference for one side: f64 normal equations over the side's rows (rows
// with a non-finite raw value are not expected here), solved by Gaussian
// elimination.
SideReference reference_side(const std::vector<std::uint32_t>& rows, const std::vector<GradientPair>& gradients,
                             const std::vector<float>& raw, std::size_t raw_features, std::size_t k, double eta,
                             double lambda) {
  std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
  double g_sum = 0.0;
  double h_sum = 0.0;
  for (std::uint32_t r : rows) {
    const double g = gradients[r].gradient;
    const double h = gradients[r].hessian;
    g_sum += g;
    h_sum += h;
    for (std::size_t i = 0; i < k; ++i) {
      const double xi = raw[r * raw_features + i];
      for (std::size_t j = 0; j < k; ++j) a[i][j] += h * xi * raw[r * raw_features + j];
      a[i][k] -= g * xi;
    }
  }
  for (std::size_t i = 0; i < k; ++i) a[i][i] += lambda;
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = 0; r < k; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (std::size_t q = c; q <= k; ++q) a[r][q] -= f * a[c][q];
    }
  }
  SideReference side;
  for (std::size_t i = 0; i < k; ++i) side.coefficients.push_back(eta * a[i][k] / a[i][i]);
  side.intercept = -eta * g_sum / (h_sum + lambda + 1e-6);
  return side;
}

struct Fixture {
  BinnedMatrix matrix;
  std::vector<GradientPair> gradients;
  std::vector<float> raw;
  std::size_t raw_features = 3;
  std::vector<std::uint32_t> rows;  // every row, shuffled
};

// 300 rows; feature 0 binned 0..9 with some rows missing (bin 255); raw values
// for three linear features; gradients that a linear model explains well.
Fixture make_fixture() {
  Fixture f;
  const std::size_t n = 300;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> bin(0, 9);
  std::vector<std::uint8_t> bins(n * 2);
  f.raw.resize(n * f.raw_features);
  f.gradients.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    bins[r * 2] = r % 17 == 0 ? 255 : static_cast<std::uint8_t>(bin(rng));
    bins[r * 2 + 1] = static_cast<std::uint8_t>(bin(rng));
    for (std::size_t j = 0; j < f.raw_features; ++j) f.raw[r * f.raw_features + j] = normal(rng);
    const float* x = &f.raw[r * f.raw_features];
    f.gradients[r] = {0.7f * x[0] - 1.3f * x[1] + 0.2f * x[2] + 0.1f * normal(rng), 0.5f + std::fabs(normal(rng))};
  }
  f.matrix = BinnedMatrix::create(n, 2, 9, bins);
  f.rows.resize(n);
  std::iota(f.rows.begin(), f.rows.end(), 0u);
  std::shuffle(f.rows.begin(), f.rows.end(), rng);
  return f;
}

TEST(LinearLeafTest, PairMatchesNormalEquationsOnBothSides) {
  const Fixture f = make_fixture();
  const std::vector<std::uint32_t> features{0, 1, 2};
  for (bool default_left : {false, true}) {
    for (std::uint16_t threshold : {std::uint16_t{0}, std::uint16_t{4}, std::uint16_t{8}}) {
      // Which list a row comes in does not matter: its bin decides its side.
      const std::span<const std::uint32_t> all(f.rows);
      const auto pair = solve_pl_leaf_pair_from_partitions(f.matrix, f.gradients, f.raw, f.raw_features, 0, threshold,
                                                           default_left, features, all.first(100),
                                                           all.subspan(100), 0.3f, 0.5f);
      ASSERT_TRUE(pair.has_value());
      std::vector<std::uint32_t> left_rows;
      std::vector<std::uint32_t> right_rows;
      for (std::uint32_t r : f.rows) {
        const std::uint16_t b = f.matrix.bin(r, 0);
        const bool left = b == f.matrix.missing_bin ? default_left : b <= threshold;
        (left ? left_rows : right_rows).push_back(r);
      }
      const SideReference want[] = {
          reference_side(left_rows, f.gradients, f.raw, f.raw_features, 3, 0.3, 0.5),
          reference_side(right_rows, f.gradients, f.raw, f.raw_features, 3, 0.3, 0.5)};
      const LinearLeaf* got[] = {&pair->first, &pair->second};
      for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(got[side]->feature_indices, features);
        ASSERT_EQ(got[side]->coefficients.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
          EXPECT_NEAR(got[side]->coefficients[i], want[side].coefficients[i], 1e-4) << side << " " << i;
        }
        EXPECT_NEAR(got[side]->intercept, want[side].intercept, 1e-4);
      }
    }
  }
}

TEST(LinearLeafTest, LearningRateScalesCoefficientsAndIntercept) {
  const Fixture f = make_fixture();
  const std::vector<std::uint32_t> features{0, 1};
  const auto full = solve_pl_leaf_pair_from_partitions(f.matrix, f.gradients, f.raw, f.raw_features, 0, 4, false,
                                                       features, f.rows, {}, 1.0f, 0.1f);
  const auto half = solve_pl_leaf_pair_from_partitions(f.matrix, f.gradients, f.raw, f.raw_features, 0, 4, false,
                                                       features, f.rows, {}, 0.5f, 0.1f);
  ASSERT_TRUE(full && half);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(half->first.coefficients[i], 0.5f * full->first.coefficients[i]);
  EXPECT_FLOAT_EQ(half->second.intercept, 0.5f * full->second.intercept);
}

TEST(LinearLeafTest, SingularSideKeepsItsInterceptWithZeroCoefficients) {
  // Feature 1 is 0 on every row of bin 0 (the left side), so with lambda 0 the
  // left factorisation fails although the side has more rows than features;
  // the right side still solves.
  const std::vector<std::uint8_t> bins{0, 0, 0, 1, 1, 1};
  const BinnedMatrix matrix = BinnedMatrix::create(6, 1, 1, bins);
  const std::vector<float> raw{1.0f, 0.0f, 2.0f, 0.0f, -1.0f, 0.0f, 1.0f, 3.0f, 2.0f, -1.0f, 0.5f, 1.0f};
  const std::vector<GradientPair> gradients{{1.0f, 1.0f},  {2.0f, 1.0f}, {0.5f, 1.0f},
                                            {-1.0f, 2.0f}, {0.5f, 1.0f}, {0.25f, 1.0f}};
  const std::vector<std::uint32_t> features{0, 1};
  const std::vector<std::uint32_t> left{0, 1, 2};
  const std::vector<std::uint32_t> right{3, 4, 5};
  const auto pair =
      solve_pl_leaf_pair_from_partitions(matrix, gradients, raw, 2, 0, 0, false, features, left, right, 0.1f, 0.0f);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first.coefficients, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(pair->first.intercept, (-0.1f * 3.5f) / (3.0f + 0.0f + 1e-6f));
  // Right: three rows, two features, full rank; check A beta = -xtg.
  const double a00 = 2 * 1 * 1 + 1 * 2 * 2 + 1 * 0.5 * 0.5, a01 = 2 * 1 * 3 + 1 * 2 * -1 + 1 * 0.5 * 1,
               a11 = 2 * 3 * 3 + 1 * -1 * -1 + 1 * 1 * 1;
  const double b0 = -(-1.0 * 1 + 0.5 * 2 + 0.25 * 0.5), b1 = -(-1.0 * 3 + 0.5 * -1 + 0.25 * 1);
  const double beta0 = pair->second.coefficients[0] / 0.1, beta1 = pair->second.coefficients[1] / 0.1;
  EXPECT_NEAR(a00 * beta0 + a01 * beta1, b0, 1e-5);
  EXPECT_NEAR(a01 * beta0 + a11 * beta1, b1, 1e-5);
}

// A node split on feature 0 at threshold bin 4: `small` rows in bin 0 (the
// left side) or bin 9 (the right side, whose statistics are then the node's
// less the left side's) and `rest` rows on the other side. Six raw features
// in [-2, 2); gradients in steps of 1/8 and hessians in steps of 1/4, so that
// their sums, and so the intercepts, are exact in f32.
struct SplitNode {
  BinnedMatrix matrix;
  std::vector<std::uint8_t> bins;
  std::vector<GradientPair> gradients;
  std::vector<float> raw;
  std::vector<std::uint32_t> rows;
  std::uint16_t threshold = 4;
  double small_gradient = 0.0;
  double small_hessian = 0.0;
};
constexpr std::size_t kNodeFeatures = 6;

// `features` raw columns a row (kNodeFeatures unless given).
SplitNode make_split_node(std::size_t small, bool small_left, std::size_t rest, std::uint32_t seed,
                          std::size_t features = kNodeFeatures) {
  SplitNode node;
  const std::size_t n = small + rest;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::uniform_int_distribution<int> gradient_steps(-32, 32);
  std::uniform_int_distribution<int> hessian_steps(1, 8);
  std::uniform_int_distribution<int> rest_bin(small_left ? 5 : 0, small_left ? 8 : 4);
  node.bins.resize(n);
  node.raw.resize(n * features);
  for (std::size_t r = 0; r < n; ++r) {
    const bool in_small = r < small;
    node.bins[r] = static_cast<std::uint8_t>(in_small ? (small_left ? 0 : 9) : rest_bin(rng));
    for (std::size_t j = 0; j < features; ++j) node.raw[r * features + j] = value(rng);
    node.gradients.push_back({gradient_steps(rng) / 8.0f, hessian_steps(rng) / 4.0f});
    if (in_small) {
      node.small_gradient += node.gradients.back().gradient;
      node.small_hessian += node.gradients.back().hessian;
    }
  }
  node.matrix = BinnedMatrix::create(n, 1, 9, node.bins);
  node.rows.resize(n);
  std::iota(node.rows.begin(), node.rows.end(), 0u);
  return node;
}

const LinearLeaf& small_side(const std::pair<LinearLeaf, LinearLeaf>& pair, bool small_left) {
  return small_left ? pair.first : pair.second;
}

TEST(LinearLeafTest, SideWithNoMoreRowsThanFeaturesKeepsOnlyItsIntercept) {
  // With 1 or 2 rows its system is singular; in f32 its last pivots are
  // rounding noise, and a positive one gives coefficients up to the millions
  // (a solve that only refuses non-positive pivots gives coefficients to 20
  // of the 160 such sides below). With exactly k rows it is regular, and its
  // coefficients interpolate its rows' gradients. Ten draws a case.
  struct Case {
    std::size_t small_rows;
    std::size_t features;
    bool small_left;
    std::size_t rest;
  };
  std::vector<Case> cases;
  for (std::size_t k = 3; k <= 6; ++k) {
    for (const std::size_t small_rows : {std::size_t{1}, std::size_t{2}, k}) {
      cases.push_back({small_rows, k, true, 40});       // summed from its own bin
      cases.push_back({small_rows, k, false, 10'000});  // the node's sums less the left side's
    }
  }
  const std::vector<std::uint32_t> all_features{0, 1, 2, 3, 4, 5};
  for (const Case& c : cases) {
    const std::span<const std::uint32_t> features = std::span(all_features).first(c.features);
    for (std::uint32_t seed = 0; seed < 10; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.small_rows << " rows, " << c.features << " features, "
                                        << (c.small_left ? "left" : "right") << ", draw " << seed);
      const SplitNode node = make_split_node(c.small_rows, c.small_left, c.rest, seed);
      const auto pair = solve_pl_leaf_pair_from_partitions(node.matrix, node.gradients, node.raw, kNodeFeatures, 0,
                                                           node.threshold, false, features, node.rows, {}, 0.1f, 0.0f);
      ASSERT_TRUE(pair.has_value());
      const LinearLeaf& leaf = small_side(*pair, c.small_left);
      EXPECT_EQ(leaf.coefficients, std::vector<float>(c.features, 0.0f));
      EXPECT_EQ(leaf.intercept, (-0.1f * static_cast<float>(node.small_gradient)) /
                                    (static_cast<float>(node.small_hessian) + 1e-6f));
    }
  }
}

TEST(LinearLeafTest, RankDeficientSideSubtractedFromALargeNodeKeepsOnlyItsIntercept) {
  // Four rows, three features, the second equal to the first on each of them:
  // singular although the rows outnumber the features. The right side's
  // entries are the node's sums less the left side's, off by eps times the
  // node's sums: its second pivot is that noise, far above eps times its own
  // diagonal.
  const std::vector<std::uint32_t> features{0, 1, 2};
  for (std::uint32_t seed = 0; seed < 10; ++seed) {
    SCOPED_TRACE(seed);
    SplitNode node = make_split_node(4, false, 10'000, seed);
    for (std::size_t r = 0; r < 4; ++r) node.raw[r * kNodeFeatures + 1] = node.raw[r * kNodeFeatures];
    const auto pair = solve_pl_leaf_pair_from_partitions(node.matrix, node.gradients, node.raw, kNodeFeatures, 0,
                                                         node.threshold, false, features, node.rows, {}, 0.1f, 0.0f);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->second.coefficients, std::vector<float>(3, 0.0f));
    // The large left side keeps its coefficients.
    EXPECT_NE(pair->first.coefficients, std::vector<float>(3, 0.0f));
  }
}

TEST(LinearLeafTest, RidgeMakesAFewRowSideWellPosed) {
  // Lambda far above the rounding: the ridge solution of a 2-row side, as in
  // f64, on either side of the split.
  const std::vector<std::uint32_t> features{0, 1, 2, 3};
  for (const bool small_left : {true, false}) {
    SCOPED_TRACE(small_left);
    const SplitNode node = make_split_node(2, small_left, 10'000, 3);
    const auto pair = solve_pl_leaf_pair_from_partitions(node.matrix, node.gradients, node.raw, kNodeFeatures, 0,
                                                         node.threshold, false, features, node.rows, {}, 0.1f, 1.0f);
    ASSERT_TRUE(pair.has_value());
    const SideReference want = reference_side({0, 1}, node.gradients, node.raw, kNodeFeatures, 4, 0.1, 1.0);
    const LinearLeaf& leaf = small_side(*pair, small_left);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(leaf.coefficients[i], want.coefficients[i], 1e-3) << i;
    EXPECT_NE(leaf.coefficients, std::vector<float>(4, 0.0f));
  }
}

// The f32 solve with no singularity rule, in the solver's order of
// operations: Cholesky row by row from the upper triangle, forward and
// backward substitution, times eta.
std::vector<float> unguarded_f32_solve(const LinearLeafStats& side, std::size_t k, float eta, float lambda) {
  float l[8][8] = {};
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      float s = side.xthx[j * 8 + i] + (i == j ? lambda : 0.0f);
      for (std::size_t m = 0; m < j; ++m) s -= l[i][m] * l[j][m];
      l[i][j] = i == j ? std::sqrt(s) : s / l[j][j];
    }
  }
  float y[8] = {};
  for (std::size_t i = 0; i < k; ++i) {
    float s = -side.xtg[i];
    for (std::size_t m = 0; m < i; ++m) s -= l[i][m] * y[m];
    y[i] = s / l[i][i];
  }
  std::vector<float> beta(k);
  for (std::size_t i = k; i-- > 0;) {
    float s = y[i];
    for (std::size_t m = i + 1; m < k; ++m) s -= l[m][i] * beta[m];
    beta[i] = s / l[i][i];
  }
  for (float& b : beta) b *= eta;
  return beta;
}

LinearLeafStats stats_of_rows(const SplitNode& node, std::size_t first, std::size_t end, std::size_t k,
                              std::size_t features = kNodeFeatures) {
  LinearLeafStats stats;
  for (std::size_t r = first; r < end; ++r) {
    stats.add_row(node.gradients[r].gradient, node.gradients[r].hessian, &node.raw[r * features], k);
  }
  return stats;
}

TEST(LinearLeafTest, WellPosedSideKeepsItsCoefficientsExactly) {
  struct Case {
    const char* name;
    std::size_t small_rows;
    bool small_left;
    std::size_t rest;
    std::size_t features;
    float lambda;
  };
  const Case cases[] = {
      {"one row more than features", 7, true, 40, 6, 0.0f},
      {"one row more than features, subtracted from a node", 4, false, 400, 3, 0.0f},
      {"40 rows subtracted from a large node", 40, false, 10'000, 6, 0.0f},
      {"one row, made well-posed by lambda", 1, true, 40, 3, 1.0f},
      {"as many rows as features, made well-posed by lambda", 6, true, 40, 6, 1.0f},
      {"two rows subtracted from a large node, made well-posed by lambda", 2, false, 10'000, 6, 1.0f},
  };
  const std::vector<std::uint32_t> all_features{0, 1, 2, 3, 4, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitNode node = make_split_node(c.small_rows, c.small_left, c.rest, 11);
    const std::span<const std::uint32_t> features = std::span(all_features).first(c.features);
    // Bin 0 holds the left side's rows, bin 1 the right side's.
    const LinearLeafStats small = stats_of_rows(node, 0, c.small_rows, c.features);
    const LinearLeafStats rest = stats_of_rows(node, c.small_rows, c.small_rows + c.rest, c.features);
    const std::vector<LinearLeafStats> per_bin = c.small_left ? std::vector{small, rest} : std::vector{rest, small};
    const auto [left, right] = leaf_linear_stats_for_split(per_bin, 0, 255, false);
    LinearLeafStats whole = left;
    whole += right;
    const LinearLeafStats& side = c.small_left ? left : right;
    const LinearLeaf leaf = solve_pl_leaf(side, c.small_left ? left : whole, features, 0.1f, c.lambda);
    EXPECT_EQ(leaf.coefficients, unguarded_f32_solve(side, c.features, 0.1f, c.lambda));
    EXPECT_NE(leaf.coefficients, std::vector<float>(c.features, 0.0f));
  }
}

// -eta G / ((H + lambda) + 1e-6) over the first `small` rows, G and H summed
// in f64 (exact for the node's gradients and hessians).
float intercept_of_first_rows(const SplitNode& node, std::size_t small, float lambda) {
  double g = 0.0;
  double h = 0.0;
  for (std::size_t r = 0; r < small; ++r) {
    g += node.gradients[r].gradient;
    h += node.gradients[r].hessian;
  }
  return (-0.1f * static_cast<float>(g)) / ((static_cast<float>(h) + lambda) + 1e-6f);
}

TEST(LinearLeafTest, SideWhoseStatisticsOverflowKeepsOnlyItsIntercept) {
  // Raw values whose products overflow f32 leave infinite or NaN sums in
  // their bin, which the bin's cleanup zeroes: what is left no longer
  // describes the rows. A square zeroed beside its finite xtg leaves lambda
  // alone as the pivot (coefficients of 1e24 on values of 1e25); gradient
  // products of +inf and -inf zero xtg beside the other features' xtg of
  // 1e29. The side keeps its Newton intercept. The other side keeps finite
  // finite coefficients: a right side, the node's sums less the left side's,
  // loses to rounding what it shares with huge left values (all of it with
  // one feature), but nothing turns absurd.
  using Spoil = void (*)(SplitNode&, std::size_t small);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> features;
    Spoil spoil;
  };
  const Case cases[] = {
      {"squares past f32 (values of 1e25)", {0},
       [](SplitNode& node, std::size_t small) {
         for (std::size_t r = 0; r < small; ++r) node.raw[r * kNodeFeatures] *= 1e25f;
       }},
      {"a constant column of -4.9e21", {1},
       [](SplitNode& node, std::size_t small) {
         for (std::size_t r = 0; r < small; ++r) node.raw[r * kNodeFeatures + 1] = -4.9e21f;
       }},
      {"gradient products of +inf and -inf beside finite squares", {0, 1, 2},
       [](SplitNode& node, std::size_t small) {
         for (std::size_t r = 0; r < small; ++r) node.raw[r * kNodeFeatures] = 1e10f;
         node.gradients[0].gradient = 1e29f;
         node.gradients[1].gradient = -1e29f;
       }},
      {"squares finite in each bin, their sum over two bins not", {0, 1, 2},
       [](SplitNode& node, std::size_t) {
         for (std::size_t r = 0; r < 2; ++r) {
           node.raw[r * kNodeFeatures] = 1.8e19f;
           node.gradients[r].hessian = 1.0f;
         }
         node.bins[1] = node.bins[1] == 0 ? 1 : 8;  // the next bin on the same side
         node.matrix = BinnedMatrix::create(node.bins.size(), 1, 9, node.bins);
       }},
  };
  constexpr std::size_t kSmall = 40;
  for (const Case& c : cases) {
    for (const bool small_left : {true, false}) {
      for (const float lambda : {1e-12f, 1.0f}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << (small_left ? "left" : "right") << ", lambda "
                                          << lambda);
        SplitNode node = make_split_node(kSmall, small_left, 160, 2);
        c.spoil(node, kSmall);
        const auto pair = solve_pl_leaf_pair_from_partitions(node.matrix, node.gradients, node.raw, kNodeFeatures,
                                                             0, node.threshold, false, c.features, node.rows, {},
                                                             0.1f, lambda);
        ASSERT_TRUE(pair.has_value());
        const std::size_t k = c.features.size();
        const LinearLeaf& leaf = small_side(*pair, small_left);
        EXPECT_EQ(leaf.coefficients, std::vector<float>(k, 0.0f));
        EXPECT_EQ(leaf.intercept, intercept_of_first_rows(node, kSmall, lambda));
        for (const float coefficient : small_side(*pair, !small_left).coefficients) {
          EXPECT_TRUE(std::isfinite(coefficient) && std::fabs(coefficient) < 1.0f) << coefficient;
        }
      }
    }
  }
}

TEST(LinearLeafTest, RowsWeighingBelowTheRoundingOfTheSideDoNotCount) {
  // 120 rows on the small side, 8 features, lambda 0: `heavy` rows of hessian
  // 1, the others of 1e-38 with their gradients scaled alike (as a sample
  // weight scales both). The light rows add nothing the side's f32 sums can
  // hold, so the side is one of its heavy rows: with 7 it is singular, with
  // 8 it interpolates them, and either way it keeps only its intercept. Nine
  // heavy rows determine the coefficients, and the side keeps those of its
  // sums. The side's rows lie in one bin, or alternate between two (so that
  // neither bin holds more than five heavy rows). Ten draws a case.
  constexpr std::size_t kSmall = 120;
  constexpr std::size_t kFeatures = 8;
  const std::vector<std::uint32_t> features{0, 1, 2, 3, 4, 5, 6, 7};
  for (const std::size_t heavy : {std::size_t{7}, std::size_t{8}, std::size_t{9}}) {
    for (const bool small_left : {true, false}) {
      for (const bool two_bins : {false, true}) {
        for (std::uint32_t seed = 0; seed < 10; ++seed) {
          SCOPED_TRACE(::testing::Message() << heavy << " heavy rows, " << (small_left ? "left" : "right")
                                            << (two_bins ? ", two bins" : "") << ", draw " << seed);
          SplitNode node = make_split_node(kSmall, small_left, small_left ? 40 : 10'000, seed, kFeatures);
          for (std::size_t r = 0; r < kSmall; ++r) {
            GradientPair& pair = node.gradients[r];
            if (r < heavy) {
              pair.hessian = 1.0f;
            } else {
              pair = {pair.gradient * 1e-38f, 1e-38f};
            }
            if (two_bins && r % 2 == 1) node.bins[r] = small_left ? 1 : 8;
          }
          node.matrix = BinnedMatrix::create(node.bins.size(), 1, 9, node.bins);
          const auto pair = solve_pl_leaf_pair_from_partitions(node.matrix, node.gradients, node.raw, kFeatures, 0,
                                                               node.threshold, false, features, node.rows, {}, 0.1f,
                                                               0.0f);
          ASSERT_TRUE(pair.has_value());
          const LinearLeaf& leaf = small_side(*pair, small_left);
          if (heavy <= kFeatures) {
            EXPECT_EQ(leaf.coefficients, std::vector<float>(kFeatures, 0.0f));
            EXPECT_NEAR(leaf.intercept, intercept_of_first_rows(node, heavy, 0.0f), 1e-6f);
          } else {
            EXPECT_NE(leaf.coefficients, std::vector<float>(kFeatures, 0.0f));
            if (small_left && !two_bins) {
              const LinearLeafStats side = stats_of_rows(node, 0, kSmall, kFeatures, kFeatures);
              EXPECT_EQ(leaf.coefficients, unguarded_f32_solve(side, kFeatures, 0.1f, 0.0f));
            }
          }
        }
      }
    }
  }
}

TEST(LinearLeafTest, NaNRawValueDropsThatFeaturesMomentsInItsBinOnly) {
  // Bin 0 (left): rows 0-2, row 1 has NaN in feature 1. Bin 1 (right): rows 3-5.
  const std::vector<std::uint8_t> bins{0, 0, 0, 1, 1, 1};
  const BinnedMatrix matrix = BinnedMatrix::create(6, 1, 1, bins);
  const std::vector<float> raw{1, 2, 2, kNaN, -1, 1, 1, 2, 3, 1, 0, -2};
  const std::vector<GradientPair> gradients{{1, 1}, {2, 1}, {-1, 1}, {1, 2}, {-2, 1}, {0.5f, 1}};
  const std::vector<std::uint32_t> features{0, 1};
  const std::vector<std::uint32_t> rows{0, 1, 2, 3, 4, 5};
  const float lambda = 0.25f;
  const auto pair =
      solve_pl_leaf_pair_from_partitions(matrix, gradients, raw, 2, 0, 0, true, features, rows, {}, 1.0f, lambda);
  ASSERT_TRUE(pair.has_value());
  // Left: feature 1 decoupled (its moments are 0): beta1 = 0 and beta0 uses
  // every row of the bin, the NaN row included.
  const float xtg0 = 1 * 1 + 2 * 2 + -1 * -1;
  const float xthx00 = 1 * 1 + 2 * 2 + 1 * 1;
  EXPECT_NEAR(pair->first.coefficients[0], -xtg0 / (xthx00 + lambda), 1e-6);
  EXPECT_EQ(pair->first.coefficients[1], 0.0f);
  EXPECT_NE(pair->second.coefficients[1], 0.0f);
  EXPECT_TRUE(std::isfinite(pair->second.coefficients[0]));
}

TEST(LinearLeafTest, FeatureBeyondRawWidthGetsZeroCoefficient) {
  const Fixture f = make_fixture();
  const std::vector<std::uint32_t> features{0, 7};  // 7 >= F = 3
  const auto pair = solve_pl_leaf_pair_from_partitions(f.matrix, f.gradients, f.raw, f.raw_features, 0, 4, false,
                                                       features, f.rows, {}, 1.0f, 0.5f);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first.coefficients[1], 0.0f);
  EXPECT_NE(pair->first.coefficients[0], 0.0f);
  EXPECT_EQ(pair->first.feature_indices, features);
}

TEST(LinearLeafTest, NoPairCases) {
  const Fixture f = make_fixture();
  const std::vector<std::uint32_t> eight{0, 1, 2, 0, 1, 2, 0, 1};
  const std::vector<std::uint32_t> nine{0, 1, 2, 0, 1, 2, 0, 1, 2};
  const std::vector<std::uint32_t> none;
  const std::vector<std::uint32_t> bad_row{0, 300};
  const std::vector<GradientPair> few_gradients(f.gradients.begin(), f.gradients.begin() + 10);
  const std::vector<float> short_raw(f.raw.begin(), f.raw.begin() + 3 * 20 + 2);  // row 20 incomplete
  const std::vector<std::uint32_t> row_20{20};
  // Gradients and raw values longer than the matrix: row 300 has no bins.
  std::vector<GradientPair> long_gradients = f.gradients;
  long_gradients.resize(301, {1.0f, 1.0f});
  std::vector<float> long_raw = f.raw;
  long_raw.resize(301 * 3, 1.0f);

  struct Case {
    const char* name;
    std::span<const GradientPair> gradients;
    std::span<const float> raw;
    std::size_t raw_features;
    std::uint32_t split_feature;
    std::span<const std::uint32_t> features;
    std::span<const std::uint32_t> left;
  };
  const Case cases[] = {
      {"nine features", f.gradients, f.raw, 3, 0, nine, f.rows},
      {"no features", f.gradients, f.raw, 3, 0, none, f.rows},
      {"no raw features", f.gradients, f.raw, 0, 0, eight, f.rows},
      {"split feature out of range", f.gradients, f.raw, 3, 2, eight, f.rows},
      {"row beyond gradients", few_gradients, f.raw, 3, 0, eight, f.rows},
      {"row beyond raw values", f.gradients, short_raw, 3, 0, eight, row_20},
      {"row beyond the matrix", long_gradients, long_raw, 3, 0, eight, bad_row},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(solve_pl_leaf_pair_from_partitions(f.matrix, c.gradients, c.raw, c.raw_features, c.split_feature, 4,
                                                    false, c.features, c.left, {}, 1.0f, 0.5f)
                     .has_value())
        << c.name;
  }
  EXPECT_TRUE(solve_pl_leaf_pair_from_partitions(f.matrix, f.gradients, f.raw, 3, 0, 4, false, eight, f.rows, {},
                                                 1.0f, 0.5f)
                  .has_value());
}

TEST(LinearLeafTest, BinBeyondPerBinListGivesNoPair) {
  // A 16-bit matrix whose missing bin lies above max_bin; a bin between them
  // is valid for the matrix validator only when it is the missing bin, so
  // build one with public fields to exercise the guard.
  BinnedMatrix matrix = BinnedMatrix::new_u16(2, 1, 5, 6, std::vector<std::uint16_t>{1, 6});
  matrix.row_major.u16[1] = 9;
  const std::vector<GradientPair> gradients(2, GradientPair{1.0f, 1.0f});
  const std::vector<float> raw{1.0f, 2.0f};
  const std::vector<std::uint32_t> features{0};
  const std::vector<std::uint32_t> rows{0, 1};
  EXPECT_FALSE(solve_pl_leaf_pair_from_partitions(matrix, gradients, raw, 1, 0, 2, true, features, rows, {}, 1.0f, 1.0f)
                   .has_value());
}

LinearLeafStats stats_with(float g, float h, float xtg0, float xthx00) {
  LinearLeafStats s;
  s.sum_gradient = g;
  s.sum_hessian = h;
  s.xtg[0] = xtg0;
  s.xthx[0] = xthx00;
  return s;
}

TEST(LinearLeafTest, SplitStatisticsRouteTheMissingBin) {
  // Bins 0..3 data, 4 missing, 5 above the missing bin (counted nowhere).
  std::vector<LinearLeafStats> per_bin;
  for (int b = 0; b < 6; ++b) per_bin.push_back(stats_with(1.0f + b, 10.0f * (b + 1), 100.0f * (b + 1), 0.5f * b));
  struct Case {
    std::uint16_t threshold;
    bool default_left;
    float left_gradient;
    float right_gradient;
  };
  const Case cases[] = {
      {1, false, 1 + 2, 3 + 4 + 5},
      {1, true, 1 + 2 + 5, 3 + 4},
      {3, false, 1 + 2 + 3 + 4, 5},
      {200, true, 1 + 2 + 3 + 4 + 5, 0},  // threshold past the data bins
  };
  for (const Case& c : cases) {
    const auto [left, right] = leaf_linear_stats_for_split(per_bin, c.threshold, 4, c.default_left);
    EXPECT_EQ(left.sum_gradient, c.left_gradient) << c.threshold << c.default_left;
    EXPECT_EQ(right.sum_gradient, c.right_gradient) << c.threshold << c.default_left;
    // Every bin's hessian is ten times its gradient, so the sides keep that ratio.
    EXPECT_EQ(left.sum_hessian, 10.0f * left.sum_gradient);
    EXPECT_EQ(right.sum_hessian, 10.0f * right.sum_gradient);
    EXPECT_EQ(left.xtg[0] + right.xtg[0], 100.0f * (1 + 2 + 3 + 4 + 5));
  }
  // A missing bin past the list: every bin is a data bin and nothing is added.
  const auto [left, right] = leaf_linear_stats_for_split(per_bin, 2, 255, true);
  EXPECT_EQ(left.sum_gradient, 1 + 2 + 3);
  EXPECT_EQ(right.sum_gradient, 4 + 5 + 6);
}

}  // namespace
}  // namespace quorlane
