/*
 * Tests the DRO and neutralization metadata payloads, each a little-endian u16 version followed by
 * fixed fields, checking byte layout, round trips and the order of validation errors. DRO metadata
 * holds a radius and a one-byte metric; neutralization metadata holds a one-byte kind, a ridge
 * lambda and a split penalty. Bytes past the fixed fields are ignored.
 */
#include "core/artifact/config_payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/error_capture.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using testing_errors::validation_message;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Seven bytes: u16 version, f32 radius, u8 metric.
Bytes dro_bytes(std::uint16_t version, float radius, std::uint8_t metric) {
  Bytes out;
  put_u16(out, version);
  put_f32(out, radius);
  put_u8(out, metric);
  return out;
}

// Eleven bytes: u16 version, u8 kind, f32 ridge lambda, f32 split penalty.
Bytes neutralization_bytes(std::uint16_t version, std::uint8_t kind, float ridge, float penalty) {
  Bytes out;
  put_u16(out, version);
  put_u8(out, kind);
  put_f32(out, ridge);
  put_f32(out, penalty);
  return out;
}

TEST(DroMetadataTest, LayoutRoundTripAndErrors) {
  const DroMetadata metadata{0.25f, DroMetric::Wasserstein};
  // Wasserstein is written as metric byte 0.
  EXPECT_EQ(encode_dro_metadata_payload(metadata), dro_bytes(1, 0.25f, 0));
  EXPECT_EQ(decode_dro_metadata_payload(dro_bytes(1, 0.25f, 0)), metadata);

  Bytes longer = dro_bytes(1, 3.0f, 0);
  longer.push_back(0xFF);
  EXPECT_EQ(decode_dro_metadata_payload(longer).radius, 3.0f);
  // -0.0 passes the >= 0 check and its sign bit survives decoding.
  EXPECT_TRUE(std::signbit(decode_dro_metadata_payload(dro_bytes(1, -0.0f, 0)).radius));

  struct Case {
    Bytes payload;
    std::string message;
  };
  // One byte short fails first, then the version; a radius as small as -1e-30 is still refused,
  // and the radius is checked before the metric, so NaN with metric 3 reports the radius.
  const Case cases[] = {
      {Bytes(6, 0), "dro metadata section too short"},
      {dro_bytes(2, 1.0f, 0), "unsupported dro metadata version: 2"},
      {dro_bytes(1, kNaN, 0), "dro metadata radius must be finite and >= 0"},
      {dro_bytes(1, kInf, 0), "dro metadata radius must be finite and >= 0"},
      {dro_bytes(1, -1e-30f, 0), "dro metadata radius must be finite and >= 0"},
      {dro_bytes(1, kNaN, 3), "dro metadata radius must be finite and >= 0"},
      {dro_bytes(1, 1.0f, 3), "unsupported dro metadata metric kind: 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_message([&] { decode_dro_metadata_payload(c.payload); }), c.message);
}

TEST(NeutralizationMetadataTest, LayoutRoundTripAndErrors) {
  const NeutralizationMetadata metadata{NeutralizationKind::SplitPenalty, 0.5f, 2.0f};
  // SplitPenalty is kind byte 3 and None is kind 0; with kind 0 a split penalty of -0.0 is
  // accepted.
  EXPECT_EQ(encode_neutralization_metadata_payload(metadata), neutralization_bytes(1, 3, 0.5f, 2.0f));
  EXPECT_EQ(decode_neutralization_metadata_payload(neutralization_bytes(1, 3, 0.5f, 2.0f)), metadata);
  EXPECT_EQ(decode_neutralization_metadata_payload(neutralization_bytes(1, 0, 0.0f, -0.0f)).kind,
            NeutralizationKind::None);

  struct Case {
    Bytes payload;
    std::string message;
  };
  // Ten bytes is one short; the kind is checked before the floats, so kind 4 with NaN values
  // reports the kind, and ridge_lambda is checked before split_penalty.
  const Case cases[] = {
      {Bytes(10, 0), "neutralization metadata section too short"},
      {neutralization_bytes(0, 1, 1, 1), "unsupported neutralization metadata version: 0"},
      {neutralization_bytes(1, 4, kNaN, kNaN), "unsupported neutralization metadata kind: 4"},
      {neutralization_bytes(1, 1, kInf, kNaN), "neutralization metadata ridge_lambda must be finite and >= 0"},
      {neutralization_bytes(1, 2, 0.0f, -2.0f), "neutralization metadata split_penalty must be finite and >= 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_message([&] { decode_neutralization_metadata_payload(c.payload); }), c.message);
  }
}

}  // namespace
}  // namespace quorlane
