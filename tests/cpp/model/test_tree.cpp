/*
 * Tests small helpers from tree.h: stop-reason names keyed by enum values 0 to 10 in a one-byte
 * enum, the categorical bitset lookup, and LeafValue access to its constant or linear form, which
 * defaults to constant.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/tree.h"

namespace quorlane {
namespace {

TEST(IterationStopReasonTest, NamesByValue) {
  const char* names[] = {"CompletedRequestedRounds",    "DepthBudgetReached",          "NoSplitCandidate",
                         "GainBelowThreshold",          "LeafRowsBelowThreshold",      "LeafMagnitudeBelowThreshold",
                         "LossImprovementBelowThreshold", "MonotoneConstraintViolation", "MaxLeavesReached",
                         "ValidationLossPlateau",       "CustomMetricPlateau"};
  for (std::uint8_t value = 0; value < 11; ++value) {
    EXPECT_EQ(iteration_stop_reason_name(static_cast<IterationStopReason>(value)), names[value]);
  }
  EXPECT_EQ(sizeof(IterationStopReason), 1u);
}

TEST(CategoricalBitsetTest, BitOfByte) {
  // Category c reads bit c % 8 of byte c / 8, lowest bit first, so 0b10000000 in byte 1 is
  // category 15. Categories past the end, such as 16 to 23, and an empty bitset do not go left.
  const std::vector<std::uint8_t> bitset = {0b00000101, 0b10000000};  // categories 0, 2 and 15
  for (std::uint32_t c = 0; c < 24; ++c) {
    EXPECT_EQ(categorical_bitset_goes_left(bitset, c), c == 0 || c == 2 || c == 15) << c;
  }
  EXPECT_FALSE(categorical_bitset_goes_left({}, 0));
}

TEST(LeafValueTest, VariantAccess) {
  const LeafValue constant = 2.5f;
  ASSERT_TRUE(constant.is_constant());
  EXPECT_EQ(*constant.as_constant(), 2.5f);
  EXPECT_EQ(constant.as_linear(), nullptr);
  const LeafValue linear = LinearLeaf{{1.0f}, {0}, 3.0f};
  ASSERT_TRUE(linear.is_linear());
  EXPECT_EQ(linear.as_linear()->intercept, 3.0f);
  EXPECT_EQ(linear.as_constant(), nullptr);
  EXPECT_TRUE(LeafValue().is_constant());
}

}  // namespace
}  // namespace quorlane
