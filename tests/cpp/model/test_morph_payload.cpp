/*
 * Tests the morph metadata payload codec. Version 1 is a 36-byte header of config fields and round
 * counters, and version 2 appends a u32 count and 12 bytes per EMA entry. Decoding accepts
 * versions 1 and 2 and tolerates a version-2 header too short for the count, as well as trailing
 * bytes. Bad versions, unknown schedule kinds and truncated tails are reported as validation
 * errors. Artifact lookup returns nothing when there is no MorphMetadata section and fails on
 * duplicates.
 */
#include "model/morph_payload.h"

#include <gtest/gtest.h>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/error_capture.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using testing_errors::validation_message;

// Fills every encoded field with a distinct value, so a misplaced field changes the bytes or the
// decoded result.
MorphMetadata sample_metadata() {
  MorphMetadata metadata;
  metadata.config.morph_rate = 0.1f;
  metadata.config.evolution_pressure = 0.2f;
  metadata.config.morph_warmup_iters = 5;
  metadata.config.info_score_weight = 0.3f;
  metadata.config.depth_penalty_base = 0.9f;
  metadata.config.balance_penalty = true;
  metadata.config.lr_schedule = LrSchedule::WarmupCosine{0.25f};
  metadata.rounds_completed = 17;
  metadata.total_rounds = 40;
  metadata.ema_stats = {{0.5f, 1.5f, 0.05f}};
  return metadata;
}

// The version-1 part of the layout, field by field.
Bytes header_bytes(std::uint16_t version, std::uint8_t balance, std::uint8_t schedule, float warmup) {
  // Widths 2+4+4+4+4+4+1+1+4+4+4 give 36 bytes, and the schedule float lands at offset 24.
  Bytes out;
  put_u16(out, version);
  put_f32(out, 0.1f);
  put_f32(out, 0.2f);
  put_u32(out, 5);
  put_f32(out, 0.3f);
  put_f32(out, 0.9f);
  put_u8(out, balance);
  put_u8(out, schedule);
  put_f32(out, warmup);
  put_u32(out, 17);
  put_u32(out, 40);
  return out;
}

TEST(MorphPayloadTest, WritesVersionTwoLayout) {
  const Bytes bytes = encode_morph_metadata_payload(sample_metadata());
  Bytes expected = header_bytes(2, 1, 1, 0.25f);
  put_u32(expected, 1);
  put_f32(expected, 0.5f);
  put_f32(expected, 1.5f);
  put_f32(expected, 0.05f);
  // 36 header bytes, 4 for the count and one 12-byte EMA triple make 52.
  EXPECT_EQ(bytes.size(), 52u);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(decode_optional_morph_metadata_section(bytes), sample_metadata());

  MorphMetadata constant = sample_metadata();
  constant.config.lr_schedule = LrSchedule::Constant{};
  constant.ema_stats.clear();
  // A constant schedule writes kind 0 and a zero float where the warmup fraction goes, and an
  // empty EMA list still writes a count of 0.
  Bytes constant_expected = header_bytes(2, 1, 0, 0.0f);
  put_u32(constant_expected, 0);
  EXPECT_EQ(encode_morph_metadata_payload(constant), constant_expected);
}

TEST(MorphPayloadTest, ReadsVersionOneAndShortVersionTwoWithoutEma) {
  MorphMetadata expected = sample_metadata();
  expected.ema_stats.clear();
  EXPECT_EQ(decode_optional_morph_metadata_section(header_bytes(1, 1, 1, 0.25f)), expected);
  Bytes v2_short = header_bytes(2, 1, 1, 0.25f);
  v2_short.insert(v2_short.end(), {9, 9});  // 38 bytes: no room for the count
  EXPECT_EQ(decode_optional_morph_metadata_section(v2_short), expected);
  // Version 1 ignores everything after 36 bytes, even a plausible EMA tail.
  Bytes v1_long = header_bytes(1, 1, 1, 0.25f);
  put_u32(v1_long, 1);
  EXPECT_TRUE(decode_optional_morph_metadata_section(v1_long).ema_stats.empty());
}

TEST(MorphPayloadTest, FieldRules) {
  // Constant schedule: offset 24 is not interpreted.
  const MorphMetadata constant = decode_optional_morph_metadata_section(header_bytes(1, 7, 0, 123.0f));
  EXPECT_TRUE(constant.config.lr_schedule.is_constant());
  EXPECT_TRUE(constant.config.balance_penalty);  // any non-zero byte
  EXPECT_FALSE(decode_optional_morph_metadata_section(header_bytes(1, 0, 0, 0.0f)).config.balance_penalty);

  Bytes trailing = encode_morph_metadata_payload(sample_metadata());
  trailing.insert(trailing.end(), {1, 2, 3});
  // Bytes past the declared EMA entries are ignored, so the decode equals that of the payload
  // without them.
  EXPECT_EQ(decode_optional_morph_metadata_section(trailing), sample_metadata());
}

TEST(MorphPayloadTest, Errors) {
  Bytes tail_missing = header_bytes(2, 1, 1, 0.25f);
  put_u32(tail_missing, 1);
  Bytes tail_huge = header_bytes(2, 1, 1, 0.25f);
  // A count of 0xFFFFFFFF needs 12 * 4294967295 = 51539607540 bytes, and the message shows that
  // product is not truncated; the extra u32 is the 4 bytes actually present.
  put_u32(tail_huge, 0xFFFFFFFFu);
  put_u32(tail_huge, 0);
  struct Case {
    Bytes payload;
    std::string message;
  };
  // Each payload is decoded alone and must fail with exactly this validation message; 35 bytes is
  // one short of the version-1 header.
  const Case cases[] = {
      {Bytes(35, 0), "morph metadata section too short"},
      {header_bytes(3, 1, 1, 0.25f), "unsupported morph metadata version: 3"},
      {header_bytes(0, 1, 1, 0.25f), "unsupported morph metadata version: 0"},
      {header_bytes(2, 1, 2, 0.25f), "unknown lr_schedule kind: 2"},
      {tail_missing, "morph metadata ema tail truncated: expected 12 bytes after header, got 0"},
      {tail_huge, "morph metadata ema tail truncated: expected 51539607540 bytes after header, got 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_message([&] { decode_optional_morph_metadata_section(c.payload); }), c.message);
  }
}

TEST(MorphPayloadTest, SectionLookup) {
  const Bytes payload = encode_morph_metadata_payload(sample_metadata());
  // One section that holds the whole payload starting at offset 0.
  std::vector<ModelArtifactSection> sections = {{ModelSectionKind::MorphMetadata, 0, payload.size(), payload}};
  EXPECT_EQ(decode_optional_morph_metadata_artifact_section(sections), sample_metadata());
  sections.push_back(sections[0]);
  EXPECT_EQ(testing_errors::serialization_message([&] { decode_optional_morph_metadata_artifact_section(sections); }),
            "model artifact contains duplicate MorphMetadata sections");
  // With no sections at all the lookup yields an empty optional instead of failing.
  EXPECT_FALSE(decode_optional_morph_metadata_artifact_section({}).has_value());
}

}  // namespace
}  // namespace quorlane
