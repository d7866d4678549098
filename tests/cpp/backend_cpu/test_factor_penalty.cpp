/*
 * Tests the CPU backend's factor split penalty. It checks FactorSplitContext validation and the
 * order of its errors, and that the per-threshold prefix form in FactorSplitScratch agrees with
 * the direct per-candidate form. It also covers a zero penalty and all-missing rows, and checks
 * that the general numeric split scan subtracts each candidate's penalty from its gain. The prefix
 * form is used in a fixed order: prepare_numeric_prefix once per feature, then advance_prefix for
 * each threshold in rising order, and only then numeric_prefix_penalty for that threshold.
 */
#include "backend_cpu/factor_penalty.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "backend_cpu/backend_test_util.h"
#include "backend_cpu/histogram.h"
#include "backend_cpu/split_numeric.h"
#include "model/error.h"

namespace quorlane {
namespace {

using testing_util::random_gradients;
using testing_util::random_u8_matrix;
using testing_util::same_bits;

// Integer exposures keep every sum exact, so the prefix and direct forms
// must agree bit for bit.
FactorExposureMatrix integer_exposures(std::size_t rows, std::size_t factors, std::uint32_t seed) {
  // A fixed seed gives the same exposures on every run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  std::vector<float> values(rows * factors);
  // rng() % 7 gives 0..6, so each exposure is an integer in [-3, 3], which a float holds exactly.
  for (auto& v : values) v = static_cast<float>(static_cast<int>(rng() % 7) - 3);
  return FactorExposureMatrix{values, rows, factors};
}

TEST(FactorPenalty, ValidationMessagesInOrder) {
  const BinnedMatrix m = random_u8_matrix(4, 2, 3, 0.0, 1);
  const std::vector<std::uint32_t> rows = {0, 3};
  // Row 4 is one past the last row of the 4-row matrix; only the "node row" case uses this list.
  const std::vector<std::uint32_t> past = {0, 4};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::vector<float> values;
    std::size_t row_count;
    std::size_t factor_count;
    std::span<const std::uint32_t> rows;
    float penalty;
    std::string message;  // empty: passes
  };
  // Each failing case breaks one rule, and the cases follow the validator's order. -0.0f passes
  // because it compares equal to 0, while the smallest negative subnormal is below 0. In the
  // overflow case, (max/2 + 1) * 2 wraps to 0, which equals the empty values' length, so the
  // overflow check must run before the length check. The "row count" case gives 3 values for 3
  // rows so only the binned matrix mismatch fires.
  const std::vector<Case> cases = {
      {"negative zero passes", {1, 2, 3, 4}, 4, 1, rows, -0.0f, ""},
      {"negative subnormal", {1, 2, 3, 4}, 4, 1, rows, -std::numeric_limits<float>::denorm_min(),
       "factor split penalty must be finite and >= 0"},
      {"NaN", {1, 2, 3, 4}, 4, 1, rows, nan, "factor split penalty must be finite and >= 0"},
      {"infinite", {1, 2, 3, 4}, 4, 1, rows, inf, "factor split penalty must be finite and >= 0"},
      {"no factors", {}, 4, 0, rows, 1.0f, "factor_exposures factor_count must be greater than 0"},
      {"overflow", {}, std::numeric_limits<std::size_t>::max() / 2 + 1, 2, rows, 1.0f,
       "factor_exposures row_count * factor_count overflow"},
      {"length", {1, 2, 3}, 4, 1, rows, 1.0f, "factor_exposures values length 3 does not match row_count * factor_count 4"},
      {"non-finite exposure", {1, nan, 3, 4}, 4, 1, rows, 1.0f, "factor_exposures must contain only finite values"},
      {"row count", {1, 2, 3}, 3, 1, rows, 1.0f, "factor_exposures row_count 3 does not match binned matrix row_count 4"},
      {"node row", {1, 2, 3, 4}, 4, 1, past, 1.0f, "factor split context row index 4 is out of bounds for row_count 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FactorExposureMatrix exposures{c.values, c.row_count, c.factor_count};
    const FactorSplitContext context{&m, &exposures, c.rows, c.penalty};
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_factor_split_context(context));
      continue;
    }
    // A throw must carry the exact message and the ContractViolation kind; returning normally
    // counts as a failure.
    try {
      validate_factor_split_context(context);
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::ContractViolation);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(FactorPenalty, PrefixFormEqualsDirectFormForEveryThreshold) {
  const std::size_t rows = 400, factors = 3;
  const BinnedMatrix m = random_u8_matrix(rows, 2, 9, 0.2, 3);
  const FactorExposureMatrix exposures = integer_exposures(rows, factors, 8);
  std::vector<std::uint32_t> node;
  // The node holds the even rows only (200 of 400), so each penalty is divided by 200, not by the
  // matrix's row count.
  for (std::uint32_t r = 0; r < rows; r += 2) node.push_back(r);
  const FactorSplitContext context{&m, &exposures, node, 0.75f};
  const std::size_t bins = 10;  // thresholds 0..9, missing bin 255
  FactorSplitScratch prefix(factors);
  // Feature 1, with 10 bins: thresholds 0..9 span every data bin below the missing bin.
  prefix.prepare_numeric_prefix(context, 1, bins, m.missing_bin);
  FactorSplitScratch direct(factors);
  for (std::size_t t = 0; t < bins; ++t) {
    // Each threshold is advanced exactly once and in order before it is read; skipping one would
    // leave the prefix sums behind the threshold.
    prefix.advance_prefix(t);
    for (bool missing_left : {true, false}) {
      const float vl = -0.25f, vr = 0.5f;
      FactorPenaltyCandidate candidate;
      candidate.feature_index = 1;
      candidate.left_value = vl;
      candidate.right_value = vr;
      candidate.threshold_bin = static_cast<std::uint16_t>(t);
      candidate.default_left = missing_left;
      // The direct form gets its own scratch, so routing every row here leaves the prefix state
      // untouched.
      const float expected = factor_split_penalty_for_candidate(context, direct, candidate);
      const float actual = prefix.numeric_prefix_penalty(missing_left, node.size(), vl, vr, context.split_penalty);
      EXPECT_TRUE(same_bits(actual, expected)) << "t " << t << " missing_left " << missing_left;
      // A strictly positive penalty keeps the bit-for-bit check from passing only because both
      // forms return zero.
      EXPECT_GT(expected, 0.0f);
    }
  }
}

TEST(FactorPenalty, ZeroWeightAndAllMissingRows) {
  const BinnedMatrix all_missing = BinnedMatrix::create(3, 1, 5, {255, 255, 255});
  // Row-major exposures {1,2},{3,4},{5,6}: factor sums are 1+3+5 = 9 and 2+4+6 = 12, the values
  // checked below.
  const FactorExposureMatrix exposures{{1, 2, 3, 4, 5, 6}, 3, 2};
  const std::vector<std::uint32_t> node = {0, 1, 2};
  FactorSplitScratch scratch(2);
  // A zero context penalty fills nothing.
  scratch.prepare_numeric_prefix({&all_missing, &exposures, node, 0.0f}, 0, 6, 255);
  EXPECT_EQ(scratch.missing_exposure, std::vector<float>(2, 0.0f));
  EXPECT_EQ(scratch.numeric_prefix_penalty(true, 3, 1.0f, 1.0f, 0.0f), 0.0f);
  FactorPenaltyCandidate candidate;
  candidate.left_value = 1.0f;
  EXPECT_EQ(factor_split_penalty_for_candidate({&all_missing, &exposures, node, 0.0f}, scratch, candidate), 0.0f);
  // All rows missing: N = L = 0 and only the side of the missing rows matters.
  scratch.prepare_numeric_prefix({&all_missing, &exposures, node, 2.0f}, 0, 6, 255);
  EXPECT_EQ(scratch.missing_exposure, (std::vector<float>{9, 12}));
  EXPECT_EQ(scratch.nonmissing_exposure, (std::vector<float>{0, 0}));
  // With no non-missing rows, advancing through all six thresholds moves nothing across the split.
  for (std::size_t t = 0; t < 6; ++t) scratch.advance_prefix(t);
  // Missing left with vL = 0.5: (9 * 0.5)^2 + (12 * 0.5)^2 = 56.25, times 2, over 3 rows.
  EXPECT_FLOAT_EQ(scratch.numeric_prefix_penalty(true, 3, 0.5f, -1.0f, 2.0f), 2.0f * 56.25f / 3.0f);
  // Missing right with vR = -1: 81 + 144 = 225.
  EXPECT_FLOAT_EQ(scratch.numeric_prefix_penalty(false, 3, 0.5f, -1.0f, 2.0f), 2.0f * 225.0f / 3.0f);
}

TEST(FactorPenalty, GeneralScanSubtractsThePenaltyOfEachCandidate) {
  // The scan's winner must be the candidate maximising plain gain minus its
  // penalty, where the enumeration here routes every row for the penalty
  // (direct form) instead of using the per-bin prefix.
  const std::size_t rows = 300, factors = 2;
  const BinnedMatrix m = random_u8_matrix(rows, 1, 7, 0.1, 12);
  const auto grads = random_gradients(rows, 13);
  const FactorExposureMatrix exposures = integer_exposures(rows, factors, 14);
  RowIndices node(rows);
  for (std::uint32_t r = 0; r < rows; ++r) node[r] = r;
  // Every row is in the node and one tile covers feature 0, so the histogram's slots hold all 300
  // rows.
  const HistogramBundle bundle = build_histograms(m, grads, NodeSlice{node, 0}, std::vector<FeatureTile>{{0, 1}});
  const auto& h = bundle.feature_histograms[0];
  SplitSearchOptions o;
  o.missing_bin = 255;
  // Weight 0 turns the reference into the plain-gain scan; the larger weights can move the winner.
  for (const float weight : {0.0f, 0.01f, 0.2f}) {
    SCOPED_TRACE("penalty " + std::to_string(weight));
    const FactorSplitContext context{&m, &exposures, node, weight};
    // Slot 255 is the missing bin; total sums every slot, the missing one included.
    HistogramBin miss = h.bins[255], total{};
    for (const auto& b : h.bins) {
      total = {total.sum_gradient + b.sum_gradient, total.sum_hessian + b.sum_hessian,
               total.sum_gradient_sq + b.sum_gradient_sq, total.count + b.count};
    }
    const HistogramBin nonmiss{total.sum_gradient - miss.sum_gradient, total.sum_hessian - miss.sum_hessian,
                               total.sum_gradient_sq - miss.sum_gradient_sq, total.count - miss.count};
    const float parent = leaf_gain_term(total.count, std::nullopt, total.sum_gradient, total.sum_hessian,
                                        total.sum_gradient_sq, 0, 0);
    FactorSplitScratch direct(factors);
    float best_gain = 0.0f;
    std::optional<std::pair<std::size_t, bool>> best;
    HistogramBin left{};
    // With missing bin 255 the histogram has 256 slots, so t runs over the 255 data slots.
    for (std::size_t t = 0; t < h.bins.size() - 1; ++t) {  // the last slot is the missing bin
      const auto& b = h.bins[t];
      left = {left.sum_gradient + b.sum_gradient, left.sum_hessian + b.sum_hessian,
              left.sum_gradient_sq + b.sum_gradient_sq, left.count + b.count};
      // Mirrors the scan: at the last data slot, a left side holding every non-missing row gives
      // no data threshold, so it is skipped.
      if (t + 2 == h.bins.size() && left.count == nonmiss.count) continue;
      const HistogramBin right{nonmiss.sum_gradient - left.sum_gradient, nonmiss.sum_hessian - left.sum_hessian,
                               nonmiss.sum_gradient_sq - left.sum_gradient_sq, nonmiss.count - left.count};
      for (bool ml : {true, false}) {
        // Missing rows join the side chosen by ml. The squared-gradient field is left 0 because
        // this gain never reads it.
        const HistogramBin l = ml ? HistogramBin{miss.sum_gradient + left.sum_gradient, miss.sum_hessian + left.sum_hessian,
                                                 0, miss.count + left.count}
                                  : left;
        const HistogramBin r = ml ? right
                                  : HistogramBin{right.sum_gradient + miss.sum_gradient,
                                                 right.sum_hessian + miss.sum_hessian, 0, right.count + miss.count};
        // A side without rows is not a split.
        if (l.count == 0 || r.count == 0) continue;
        // The float order of operations here matches the scan's, so the gains can match bit for
        // bit.
        const float dl = (l.sum_hessian + 0.0f) + 1e-6f, dr = (r.sum_hessian + 0.0f) + 1e-6f;
        FactorPenaltyCandidate candidate;
        candidate.feature_index = 0;
        candidate.left_value = -l.sum_gradient / dl;
        candidate.right_value = -r.sum_gradient / dr;
        candidate.threshold_bin = static_cast<std::uint16_t>(t);
        candidate.default_left = ml;
        // Twice each side's half-squared-gradient-over-hessian term minus twice the parent term,
        // grouped the same way as the scan.
        const float plain = (2.0f * (0.5f * r.sum_gradient * r.sum_gradient / dr) +
                             2.0f * (0.5f * l.sum_gradient * l.sum_gradient / dl)) - 2.0f * parent;
        const float gain = plain - factor_split_penalty_for_candidate(context, direct, candidate);
        // best_gain starts at 0, so only a positive net gain wins. The strict > keeps the first of
        // equal candidates, scanning thresholds in order and trying missing-left before
        // missing-right.
        if (gain > best_gain) {
          best_gain = gain;
          best = {t, ml};
        }
      }
    }
    const auto actual = best_split_for_feature_general(h, 0, o, nullptr, &context);
    // Both must agree on whether any candidate beats zero before their thresholds are compared.
    ASSERT_EQ(actual.has_value(), best.has_value());
    if (!best) continue;
    EXPECT_EQ(actual->threshold_bin, best->first);
    EXPECT_EQ(actual->default_left, best->second);
    EXPECT_TRUE(same_bits(actual->gain, best_gain)) << actual->gain << " vs " << best_gain;
  }
}

}  // namespace
}  // namespace quorlane
