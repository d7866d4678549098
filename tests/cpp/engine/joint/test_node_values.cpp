/*
 * Checks the joint node-value helpers against values worked by hand: per-output leaf values from a
 * row subset, left and right estimates read from threshold and categorical histograms,
 * factor-exposure sums with the split penalty built on them, and side sums that must equal a plain
 * row-order fold bit for bit. The pack helper turns per-output pair lists into the JointGradients
 * that node_value_vector, joint_side_sums and joint_row_sums read, and gradients.row(r) with
 * lanes() is how the tests take one row's values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/joint/histogram.h"
#include "engine/joint/node_values.h"
#include "joint_fixtures.h"

namespace quorlane {
namespace {

// Takes the row count from the first output's list, so every list is expected to be that long; an
// empty list of outputs gives zero rows.
JointGradients pack(const std::vector<std::vector<GradientPair>>& per_output) {
  JointGradients gradients;
  gradients.assign(per_output, per_output.empty() ? 0 : per_output[0].size());
  return gradients;
}

TEST(JointNodeValuesTest, ValueVectorIsTheRegularisedNegativeMean) {
  const JointGradients gradients =
      pack({{{1.0f, 1.0f}, {2.0f, 1.0f}, {-0.6f, 2.0f}}, {{0.1f, 1.0f}, {0.2f, 1.0f}, {0.1f, 1.0f}}});
  std::vector<float> values, scratch;
  const std::vector<std::uint32_t> rows = {0, 2};
  node_value_vector(gradients, rows, JointValueOptions{0.0f, 1.0f, std::nullopt}, values, scratch);
  ASSERT_EQ(values.size(), 2u);
  // Output 0 over rows 0 and 2: gradient 1.0 + -0.6 = 0.4 and hessian 1 + 2 = 3, with lambda_l2 of
  // 1 and 1e-6 added to the denominator, then negated.
  EXPECT_EQ(values[0], -(1.0f + -0.6f) / ((3.0f + 1.0f) + 1e-6f));
  // Output 1 sums 0.1 + 0.1 over hessian 2; row 1's 0.2 never enters because row 1 is not listed.
  EXPECT_EQ(values[1], -(0.1f + 0.1f) / ((2.0f + 1.0f) + 1e-6f));
  // Gradients summing to 0.4 under lambda_l1 = 0.5 give exactly 0.
  node_value_vector(gradients, rows, JointValueOptions{0.5f, 1.0f, std::nullopt}, values, scratch);
  EXPECT_EQ(values[0], 0.0f);
  // Output 1's sum of 0.2 is also under the 0.5 threshold.
  EXPECT_EQ(values[1], 0.0f);
}

TEST(JointNodeValuesTest, TheRobustSolverShrinksStoredValuesButNotEstimates) {
  const JointGradients gradients = pack({{{3.0f, 1.0f}, {-1.0f, 1.0f}, {4.0f, 1.0f}, {2.5f, 1.0f}}});
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  std::vector<float> plain, robust, scratch;
  node_value_vector(gradients, rows, JointValueOptions{0.0f, 1.0f, std::nullopt}, plain, scratch);
  node_value_vector(gradients, rows, JointValueOptions{0.0f, 1.0f, 0.3f}, robust, scratch);
  // All four rows give gradient 8.5 over hessian 4; the robust option of 0.3 pulls the stored
  // value toward zero without reaching it.
  EXPECT_LT(std::fabs(robust[0]), std::fabs(plain[0]));
  EXPECT_GT(std::fabs(robust[0]), 0.0f);

  MultiOutputHistogram h = MultiOutputHistogram::zeroed(1, 256, 1);
  // Bins hold interleaved (gradient, hessian) floats for the one output, so index 2*b is bin b's
  // gradient and 2*b+1 its hessian.
  h.data[0] = 3.0f;
  h.data[1] = 1.0f;
  h.data[2 * 9] = -1.0f;
  h.data[2 * 9 + 1] = 2.0f;
  const auto with = derive_kvec_leaves_from_threshold_histogram(h.feature_bins(0), 1, 4, 0.3f, 1.0f, 0.5f);
  const auto without =
      derive_kvec_leaves_from_threshold_histogram(h.feature_bins(0), 1, 4, std::nullopt, 1.0f, 0.5f);
  // The histogram estimates ignore the robust option, so both calls agree exactly.
  EXPECT_EQ(with, without);
  // Bin 0 lands on the left: gradient 3 moved toward zero by the l1 of 0.5 to 2.5, over hessian 1
  // plus 1 and 1e-6.
  EXPECT_EQ(with.first[0], -(3.0f - 0.5f) / ((1.0f + 1.0f) + 1e-6f));
  // Bin 9 lands on the right: -1 moved toward zero by 0.5 to -0.5, over hessian 2 plus 1 and 1e-6.
  EXPECT_EQ(with.second[0], -(-1.0f + 0.5f) / ((2.0f + 1.0f) + 1e-6f));
}

TEST(JointNodeValuesTest, CategoricalEstimatesReadOnlyTheCategoryBins) {
  MultiOutputHistogram h = MultiOutputHistogram::zeroed(1, 256, 1);
  h.data[0] = 1.0f;  // category 0
  h.data[1] = 1.0f;
  h.data[2] = 2.0f;  // category 1
  h.data[3] = 1.0f;
  h.data[2 * 255] = 50.0f;  // missing: on neither side
  h.data[2 * 255 + 1] = 1.0f;
  // Bitset 0b10 marks category 1, whose bin gives the first value, and category 0 gives the
  // second; with both regularisers 0 each denominator is its hessian of 1 plus 1e-6, and the
  // missing bin's 50 is read by neither.
  const auto values =
      derive_kvec_leaves_from_categorical_histogram(h.feature_bins(0), 1, 0b10, 2, std::nullopt, 0.0f, 0.0f);
  EXPECT_EQ(values.first[0], -2.0f / (1.0f + 1e-6f));
  EXPECT_EQ(values.second[0], -1.0f / (1.0f + 1e-6f));
}

TEST(JointNodeValuesTest, FactorSumsSkipMissingRowsAndPenaltyFollowsItsGrouping) {
  // Feature 0 bins 1, 5, 255, 2; two factors.
  const BinnedMatrix binned = BinnedMatrix::create(4, 1, 254, {1, 5, 255, 2});
  // Exposures are row-major, two per row: row 0 {1, 2}, row 1 {3, 4}, row 2 {100, 100}, row 3 {5,
  // 6}; row 2's large values would show if its missing bin were counted.
  const FactorExposureMatrix exposures = FactorExposureMatrix::create(4, 2, {1, 2, 3, 4, 100, 100, 5, 6});
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  const auto [left, right] = accumulate_factor_sums_for_threshold(binned, exposures, rows, 0, 2, false, 0);
  // Threshold 2 sends bins 1 and 2 (rows 0 and 3) left, {1+5, 2+6}, and bin 5 (row 1) right.
  EXPECT_EQ(left, (std::vector<float>{6.0f, 8.0f}));
  EXPECT_EQ(right, (std::vector<float>{3.0f, 4.0f}));
  const auto [cat_left, cat_right] =
      accumulate_factor_sums_for_threshold(binned, exposures, rows, 0, 0, true, 0b100000);
  // Bitset bit 5 sends only bin 5 left, so the two sides swap.
  EXPECT_EQ(cat_left, (std::vector<float>{3.0f, 4.0f}));
  EXPECT_EQ(cat_right, (std::vector<float>{6.0f, 8.0f}));

  const std::vector<float> lv = {0.5f, -1.0f}, rv = {0.25f, 2.0f};
  float expected = 0.0f;
  for (std::size_t k = 0; k < 2; ++k) {
    float inner = 0.0f;
    for (std::size_t f = 0; f < 2; ++f) {
      // Reference loading: for each output k and factor f, square the factor sums weighted by that
      // output's left and right values, and add them all.
      const float x = left[f] * lv[k] + right[f] * rv[k];
      inner += x * x;
    }
    expected += inner;
  }
  EXPECT_EQ(factor_penalty_loading(lv, rv, left, right), expected);
  EXPECT_EQ(penalised_gain(10.0f, expected, 0.5f, 4.0f), 10.0f - (expected * 0.5f) / 4.0f);
  // Empty factor sums give no loading at all.
  EXPECT_EQ(factor_penalty_loading(lv, rv, {}, {}), 0.0f);
}

TEST(JointNodeValuesTest, SideSumsFoldEveryOutputsRowsInOrder) {
  // One pass for the value sums and the side sums; the later outputs' folds
  // go on over a compact copy (a small side) or over the per-output pairs (a
  // large one: 7 outputs x 90,000 rows of pairs pass the copy's 4 MiB).
  for (const auto& [outputs, rows_in_side] :
       {std::pair{1u, 500u}, std::pair{3u, 700u}, std::pair{8u, 2000u}, std::pair{8u, 90000u}, std::pair{5u, 0u}}) {
    SCOPED_TRACE(::testing::Message() << "K " << outputs << " rows " << rows_in_side);
    // An odd row count with every second row taken from the end: for 500 side rows there are 1001
    // rows and the side holds rows 1000, 998, ..., 2 in descending order; the 0-row case is an
    // empty side.
    const std::size_t row_count = 2 * rows_in_side + 1;
    const std::vector<std::vector<GradientPair>> per_output = testing::random_gradients(outputs, row_count, 31);
    const JointGradients gradients = pack(per_output);
    const std::size_t lanes = gradients.lanes();
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < rows_in_side; ++i) rows.push_back(static_cast<std::uint32_t>(row_count - 1 - 2 * i));
    std::vector<float> side_lanes;
    for (const std::uint32_t r : rows) side_lanes.insert(side_lanes.end(), gradients.row(r), gradients.row(r) + lanes);

    std::vector<float> sums(lanes), squares(lanes), scratch;
    HistogramBin stats;
    // A sentinel count: joint_side_sums must fill the sums and leave count as it was.
    stats.count = 77;
    joint_side_sums({rows, side_lanes.data()}, per_output, sums.data(), squares.data(), stats, scratch);

    float gradient = 0.0f, hessian = 0.0f;
    // Reference fold: output by output, rows in side order, each float added in turn, since the
    // bit-exact checks need the same summation order.
    for (std::size_t k = 0; k < outputs; ++k) {
      for (const std::uint32_t r : rows) {
        gradient += per_output[k][r].gradient;
        hessian += per_output[k][r].hessian;
      }
    }
    // Comparing bit patterns makes any rounding difference, or -0.0 against 0.0, count as a
    // failure.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(stats.sum_gradient), std::bit_cast<std::uint32_t>(gradient));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(stats.sum_hessian), std::bit_cast<std::uint32_t>(hessian));
    EXPECT_EQ(stats.count, 77u);
    std::vector<float> by_row_sums(lanes), by_row_squares(lanes);
    // The row-id form reads lanes from gradients instead of the compact copy and must give the
    // same bits.
    joint_row_sums(gradients, rows, by_row_sums.data(), by_row_squares.data());
    for (std::size_t l = 0; l < lanes; ++l) {
      float sum = 0.0f, square = 0.0f;
      for (const std::uint32_t r : rows) {
        sum += gradients.row(r)[l];
        square += gradients.row(r)[l] * gradients.row(r)[l];
      }
      EXPECT_EQ(std::bit_cast<std::uint32_t>(sums[l]), std::bit_cast<std::uint32_t>(sum)) << "lane " << l;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(squares[l]), std::bit_cast<std::uint32_t>(square)) << "lane " << l;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(by_row_sums[l]), std::bit_cast<std::uint32_t>(sum)) << "lane " << l;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(by_row_squares[l]), std::bit_cast<std::uint32_t>(square)) << "lane " << l;
    }
  }
}

}  // namespace
}  // namespace quorlane
