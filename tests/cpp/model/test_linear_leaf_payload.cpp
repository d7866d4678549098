/*
 * Tests the encoder and decoder of the linear leaf coefficients payload, and how decoded entries
 * are applied to stumps. The header is a u32 version and a u32 entry count. Each entry is a u32
 * stump index and a side byte (bit 0 left, bit 1 right). Each side present has a term-count byte,
 * an f32 intercept, f32 coefficients and u32 indices. Decoding trims or pads terms, ignores
 * unknown bits and trailing bytes, and rejects short input with fixed messages.
 */
#include "model/linear_leaf_payload.h"

#include <gtest/gtest.h>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/error_capture.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using testing_errors::validation_message;

// Takes the intercept first, while LinearLeaf stores coefficients, indices, then intercept.
LinearLeaf leaf(float intercept, std::vector<float> coefficients, std::vector<std::uint32_t> indices) {
  return LinearLeaf{std::move(coefficients), std::move(indices), intercept};
}

void expect_same_leaf(const LinearLeaf& actual, const LinearLeaf& expected) {
  EXPECT_EQ(actual.intercept, expected.intercept);
  EXPECT_EQ(actual.coefficients, expected.coefficients);
  EXPECT_EQ(actual.feature_indices, expected.feature_indices);
}

TEST(LinearLeafPayloadTest, RightOnlyEntryLayout) {
  LinearLeafCoefficientsPayload payload;
  payload.entries.push_back({4, std::nullopt, leaf(0.5f, {2.0f}, {3})});
  const Bytes bytes = encode_linear_leaf_coefficients_payload(payload);
  // Version 1, one entry, stump index 4, then side byte 2 (right only), term count 1, intercept,
  // one coefficient and one index.
  Bytes expected = u32s({1, 1, 4});
  put_u8(expected, 2);
  put_u8(expected, 1);
  put_f32(expected, 0.5f);
  put_f32(expected, 2.0f);
  put_u32(expected, 3);
  EXPECT_EQ(bytes, expected);

  const auto decoded = decode_linear_leaf_coefficients_payload(bytes);
  ASSERT_EQ(decoded.entries.size(), 1u);
  EXPECT_EQ(decoded.entries[0].stump_index, 4u);
  EXPECT_FALSE(decoded.entries[0].left.has_value());
  ASSERT_TRUE(decoded.entries[0].right.has_value());
  expect_same_leaf(*decoded.entries[0].right, leaf(0.5f, {2.0f}, {3}));
}

TEST(LinearLeafPayloadTest, TermsAreCutToEightAndIndicesPaddedWithZero) {
  std::vector<float> ten_coefficients;
  std::vector<std::uint32_t> ten_indices;
  for (std::uint32_t i = 0; i < 10; ++i) {
    ten_coefficients.push_back(static_cast<float>(i) + 0.5f);
    ten_indices.push_back(100 + i);
  }
  LinearLeafCoefficientsPayload payload;
  // Ten terms are cut to the first eight. Three coefficients with one index get their indices
  // padded with zero to {7, 0, 0}.
  payload.entries.push_back({0, leaf(1.0f, ten_coefficients, ten_indices), leaf(-1.0f, {1.0f, 2.0f, 3.0f}, {7})});
  payload.entries.push_back({9, leaf(4.0f, {}, {5, 6}), std::nullopt});
  const auto decoded = decode_linear_leaf_coefficients_payload(encode_linear_leaf_coefficients_payload(payload));
  ASSERT_EQ(decoded.entries.size(), 2u);
  expect_same_leaf(*decoded.entries[0].left,
                   leaf(1.0f, std::vector<float>(ten_coefficients.begin(), ten_coefficients.begin() + 8),
                        std::vector<std::uint32_t>(ten_indices.begin(), ten_indices.begin() + 8)));
  expect_same_leaf(*decoded.entries[0].right, leaf(-1.0f, {1.0f, 2.0f, 3.0f}, {7, 0, 0}));
  // k = 0: only the intercept; the surplus indices are dropped.
  expect_same_leaf(*decoded.entries[1].left, leaf(4.0f, {}, {}));
  EXPECT_FALSE(decoded.entries[1].right.has_value());
}

TEST(LinearLeafPayloadTest, UnknownSideBitsAreIgnoredAndTrailingBytesToo) {
  Bytes bytes = u32s({1, 1, 0});
  // The decoder ignores bit 7 and reads only the left side, with zero terms.
  put_u8(bytes, 0x81);  // bit 7 plus the left bit
  put_u8(bytes, 0);
  put_f32(bytes, 2.5f);
  bytes.insert(bytes.end(), {0xEE, 0xEE});
  const auto decoded = decode_linear_leaf_coefficients_payload(bytes);
  ASSERT_EQ(decoded.entries.size(), 1u);
  expect_same_leaf(*decoded.entries[0].left, leaf(2.5f, {}, {}));
  EXPECT_FALSE(decoded.entries[0].right.has_value());
  // A count of 0 decodes to no entries.
  EXPECT_TRUE(decode_linear_leaf_coefficients_payload(u32s({1, 0})).entries.empty());
}

TEST(LinearLeafPayloadTest, Errors) {
  Bytes k_last = u32s({1, 1, 0});
  put_u8(k_last, 1);
  put_u8(k_last, 0);  // k present, intercept missing
  Bytes no_k = u32s({1, 1, 0});
  put_u8(no_k, 1);
  Bytes right_k_missing = u32s({1, 1, 0});
  put_u8(right_k_missing, 3);
  put_u8(right_k_missing, 0);
  put_f32(right_k_missing, 1.0f);
  Bytes index_cut = u32s({1, 1, 0});
  put_u8(index_cut, 1);
  put_u8(index_cut, 1);
  put_f32(index_cut, 1.0f);
  put_f32(index_cut, 1.0f);
  put_u16(index_cut, 0);
  Bytes sides_missing = u32s({1, 1, 0});
  struct Case {
    Bytes payload;
    std::string message;
  };
  // Seven bytes cannot hold the 8-byte header. A count of 0xFFFFFFFF fails as missing data rather
  // than reserving space for it. A missing term count gives the "reading linear leaf" message, and
  // index_cut carries a u16 where a u32 index belongs.
  const Case cases[] = {
      {Bytes(7, 0), "linear leaf coefficients section too short"},
      {u32s({2, 0}), "unsupported linear leaf coefficients version: 2"},
      {u32s({1, 1}), "unexpected end of linear leaf coefficients data"},
      {u32s({1, 0xFFFFFFFFu}), "unexpected end of linear leaf coefficients data"},
      {sides_missing, "unexpected end of linear leaf coefficients data"},
      {k_last, "unexpected end of linear leaf coefficients data"},
      {no_k, "unexpected end reading linear leaf"},
      {right_k_missing, "unexpected end reading linear leaf"},
      {index_cut, "unexpected end of linear leaf coefficients data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_message([&] { decode_linear_leaf_coefficients_payload(c.payload); }), c.message);
  }
}

// Entries apply in order, so the second entry for stump 0 replaces only its right side. Index 2 is
// past the two stumps and is skipped, and stump 1 keeps its own left value.
TEST(LinearLeafPayloadTest, ApplyingEntriesReplacesPresentSidesAndDropsOutOfRange) {
  std::vector<TrainedStump> stumps(2);
  stumps[0].left_value = LeafValue::constant(1.0f);
  stumps[0].right_value = LeafValue::constant(2.0f);
  LinearLeafCoefficientsPayload payload;
  payload.entries.push_back({0, leaf(1.0f, {1.0f}, {0}), leaf(2.0f, {2.0f}, {1})});
  payload.entries.push_back({0, std::nullopt, leaf(3.0f, {3.0f}, {2})});  // later entry wins its side
  payload.entries.push_back({2, leaf(9.0f, {}, {}), std::nullopt});        // no stump 2: dropped
  apply_linear_leaf_entries(stumps, payload);
  ASSERT_TRUE(stumps[0].left_value.is_linear());
  expect_same_leaf(*stumps[0].left_value.as_linear(), leaf(1.0f, {1.0f}, {0}));
  expect_same_leaf(*stumps[0].right_value.as_linear(), leaf(3.0f, {3.0f}, {2}));
  EXPECT_TRUE(stumps[1].left_value.is_constant());
}

}  // namespace
}  // namespace quorlane
