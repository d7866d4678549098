/*
 * Tests the two float-vector payloads, FeatureBaseline and DartTreeWeights, which share one
 * layout: u32 version 1, u32 count, then count f32 values. The encoders produce identical bytes
 * and the values keep their exact bits. The two decoders differ in their length rules and
 * messages, and the optional section lookups find at most one section of their kind.
 */
#include "core/artifact/vector_payloads.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/error_capture.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using testing_errors::validation_message;

// Compares bit patterns, because NaN never equals itself under float comparison.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

TEST(VectorPayloadsTest, LayoutAndBothReaders) {
  const std::vector<float> values = {0.5f, 2.0f};
  const Bytes bytes = encode_feature_baseline_payload(values);
  // Version 1 and count 2, then two floats: 16 bytes.
  Bytes expected = u32s({1, 2});
  put_f32(expected, 0.5f);
  put_f32(expected, 2.0f);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(encode_dart_tree_weights_payload(values), expected);
  EXPECT_EQ(decode_feature_baseline_payload(bytes), values);
  EXPECT_EQ(decode_dart_tree_weights_payload(bytes), values);

  const Bytes empty = encode_feature_baseline_payload({});
  EXPECT_EQ(empty, u32s({1, 0}));
  EXPECT_TRUE(decode_feature_baseline_payload(empty).empty());
  EXPECT_TRUE(decode_dart_tree_weights_payload(empty).empty());
}

TEST(VectorPayloadsTest, ValuesAreNotCheckedAndKeepTheirBits) {
  const std::vector<float> odd = {std::numeric_limits<float>::quiet_NaN(), -0.0f,
                                  std::numeric_limits<float>::infinity(), std::bit_cast<float>(0x7FC01234u)};
  EXPECT_EQ(bits_of(decode_feature_baseline_payload(encode_feature_baseline_payload(odd))), bits_of(odd));
  EXPECT_EQ(bits_of(decode_dart_tree_weights_payload(encode_dart_tree_weights_payload(odd))), bits_of(odd));
}

TEST(VectorPayloadsTest, ReaderLengthRules) {
  // Four extra bytes after the values.
  Bytes extra = encode_feature_baseline_payload(std::vector<float>{0.5f, 2.0f});
  put_u32(extra, 0xDEADBEEF);
  EXPECT_EQ(decode_feature_baseline_payload(extra), (std::vector<float>{0.5f, 2.0f}));

  struct Case {
    bool dart;
    Bytes payload;
    std::string message;
  };
  Bytes short_by_one = encode_feature_baseline_payload(std::vector<float>{1.0f, 2.0f});
  // Byte 4 is the low byte of the count.
  short_by_one[4] = 3;  // declares 3 values, holds 2
  // The feature baseline decoder needs at least 8 + 4 × count bytes and ignores more, while
  // DartTreeWeights needs exactly that many. The need is computed without 32-bit wrap: a count of
  // 4294967295 needs 8 + 4 × 4294967295 = 17179869188 bytes. DartTreeWeights also rejects version
  // 0.
  const Case cases[] = {
      {false, Bytes(7, 0), "feature baseline section too short"},
      {false, u32s({2, 0}), "unsupported feature baseline version: 2"},
      {false, short_by_one, "feature baseline section too short: need 20 bytes, got 16"},
      {false, u32s({1, 0xFFFFFFFFu}), "feature baseline section too short: need 17179869188 bytes, got 8"},
      {true, Bytes(7, 0), "DartTreeWeights section too short for header"},
      {true, u32s({0, 0}), "unsupported DartTreeWeights version: 0"},
      {true, extra, "DartTreeWeights payload length 20 != expected 16 (2 weights)"},
      {true, short_by_one, "DartTreeWeights payload length 16 != expected 20 (3 weights)"},
      {true, u32s({1, 0xFFFFFFFFu}), "DartTreeWeights payload length 8 != expected 17179869188 (4294967295 weights)"},
  };
  for (const auto& c : cases) {
    const auto run = [&] {
      if (c.dart) {
        decode_dart_tree_weights_payload(c.payload);
      } else {
        decode_feature_baseline_payload(c.payload);
      }
    };
    EXPECT_EQ(validation_message(run), c.message);
  }
}

TEST(VectorPayloadsTest, SectionLookups) {
  const Bytes payload = encode_feature_baseline_payload(std::vector<float>{1.5f});
  // The second section's length equals its payload size.
  std::vector<ModelArtifactSection> sections = {{ModelSectionKind::Trees, 0, 1, {0}},
                                                {ModelSectionKind::DartTreeWeights, 0, payload.size(), payload}};
  // A kind with no section gives an empty optional.
  EXPECT_FALSE(decode_optional_feature_baseline_section(sections).has_value());
  EXPECT_EQ(decode_optional_dart_tree_weights_section(sections), std::vector<float>{1.5f});
  // A second DartTreeWeights section is a serialization error, unlike the validation errors from
  // decoding a payload.
  sections.push_back(sections[1]);
  EXPECT_EQ(testing_errors::serialization_message([&] { decode_optional_dart_tree_weights_section(sections); }),
            "model artifact contains duplicate DartTreeWeights sections");
}

}  // namespace
}  // namespace quorlane
