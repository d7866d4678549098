/*
 * Tests the MultiOutputLeafValues payload: u32 version 1, u32 n_outputs, u32 stump count, then for
 * each stump a u32 value count and that many f32 values. It covers the exact bytes, the round
 * trip, and each length check in the decoder.
 */
#include "core/artifact/multi_output_payload.h"

#include <gtest/gtest.h>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/error_capture.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using testing_errors::validation_message;

TEST(MultiOutputLeafValuesTest, LayoutAndRoundTrip) {
  MultiOutputLeafValuesPayload payload;
  payload.n_outputs = 2;
  payload.per_stump_values = {{}, {1.0f, 2.0f, 3.0f, 4.0f}};
  const Bytes bytes = encode_multi_output_leaf_values_payload(payload);
  // Version 1, two outputs, two stumps of 0 and 4 values, then the floats: 5 × 4 + 4 × 4 = 36
  // bytes.
  Bytes expected = u32s({1, 2, 2, 0, 4});
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) put_f32(expected, v);
  EXPECT_EQ(bytes.size(), 36u);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(decode_multi_output_leaf_values_payload(bytes), payload);

  // n_outputs is not compared with the lists; trailing bytes are ignored.
  Bytes seven = bytes;
  // Byte 4 is the low byte of n_outputs.
  seven[4] = 7;
  seven.push_back(0xAB);
  const auto decoded = decode_multi_output_leaf_values_payload(seven);
  EXPECT_EQ(decoded.n_outputs, 7u);
  EXPECT_EQ(decoded.per_stump_values, payload.per_stump_values);
}

TEST(MultiOutputLeafValuesTest, Errors) {
  struct Case {
    Bytes payload;
    std::string message;
  };
  // Under 12 bytes fails the header, and the version must be 1. A stump whose count word is
  // missing, including a huge stump count with only one count present, fails at the stump length.
  // A value count larger than the remaining floats, up to 4294967295, fails at the leaf values.
  const Case cases[] = {
      {Bytes(11, 0), "MultiOutputLeafValues section too short for header"},
      {u32s({2, 1, 0}), "unsupported MultiOutputLeafValues version: 2"},
      {u32s({1, 1, 1}), "MultiOutputLeafValues: truncated stump length"},
      {u32s({1, 1, 0xFFFFFFFFu, 0}), "MultiOutputLeafValues: truncated stump length"},
      {u32s({1, 1, 1, 2, 0}), "MultiOutputLeafValues: truncated leaf values"},
      {u32s({1, 1, 1, 0xFFFFFFFFu}), "MultiOutputLeafValues: truncated leaf values"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_message([&] { decode_multi_output_leaf_values_payload(c.payload); }), c.message);
  }
}

}  // namespace
}  // namespace quorlane
