/*
 * Tests the byte layout of the Trees, PredictorLayout and NodeDebugStats payloads and the bounded
 * readers behind them. The Trees payload is a 16-byte header (version, feature count, stump count,
 * base score) followed by one 32-byte record per stump. The decoder rebuilds stumps from these
 * records alone, so anything kept in other sections comes back at its default.
 * resolve_predictor_layout and required_single_section pick a single required section out of a
 * parsed section list. The node-stats codec uses an 8-byte header with 40-byte records, and every
 * fault tested here surfaces as a contract message.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/artifact/artifact_bytes.h"
#include "model/engine_error_capture.h"
#include "model/node_debug_stats.h"
#include "model/payload_readers.h"
#include "model/stump_record.h"
#include "model/trained_model.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using testing_errors::contract_message;

// Builds a stump with every record field set to a distinct value, including a linear right leaf.
TrainedStump sample_stump() {
  TrainedStump stump;
  stump.node_id = (3u << 20) | 2u;
  stump.feature_index = 7;
  stump.threshold_bin = 300;
  stump.default_left = true;
  stump.is_categorical = false;
  stump.gain = 1.25f;
  stump.left_value = LeafValue::constant(-0.5f);
  stump.right_value = LeafValue::linear(LinearLeaf{{1.0f}, {0}, 0.75f});
  stump.left_stats = {3.0f, 4.0f, 5.0f, 10};
  stump.right_stats = {-1.0f, 2.0f, 6.0f, 20};
  return stump;
}

// Writes one 32-byte stump record in field order: the two u32 ids, the u16 bin and flags, three
// floats, then the two side counts.
Bytes record_bytes(std::uint32_t node_id, std::uint32_t feature, std::uint16_t threshold, std::uint16_t flags,
                   float gain, float left, float right, std::uint32_t left_count, std::uint32_t right_count) {
  Bytes out;
  put_u32(out, node_id);
  put_u32(out, feature);
  put_u16(out, threshold);
  put_u16(out, flags);
  put_f32(out, gain);
  put_f32(out, left);
  put_f32(out, right);
  put_u32(out, left_count);
  put_u32(out, right_count);
  return out;
}

// Writes the 16-byte Trees header, with the base score stored as f32 bits.
Bytes trees_header(std::uint32_t version, std::uint32_t features, std::uint32_t count, float base) {
  Bytes out = u32s({version, features, count});
  put_f32(out, base);
  return out;
}

TEST(TreesPayloadTest, EmptyModelIsSixteenBytes) {
  TrainedModel model;
  model.feature_count = 4;
  model.base_score = 0.25f;
  // With no stumps, the payload is only the header.
  const Bytes bytes = encode_trained_model_payload(model);
  EXPECT_EQ(bytes, trees_header(1, 4, 0, 0.25f));
  const TrainedModel decoded = decode_trained_model_payload(bytes);
  EXPECT_TRUE(decoded.stumps.empty());
  EXPECT_EQ(decoded.feature_count, 4u);
  EXPECT_EQ(decoded.base_score, 0.25f);
  // The Trees payload carries no objective, so the decoder fills in "squared_error".
  EXPECT_EQ(decoded.objective, "squared_error");
}

TEST(TreesPayloadTest, StumpRecordLayoutAndDecoding) {
  TrainedModel model;
  model.feature_count = 8;
  model.base_score = -1.0f;
  TrainedStump categorical;
  categorical.node_id = 1;
  categorical.is_categorical = true;
  categorical.categorical_bitset = std::vector<std::uint8_t>{0xFF};
  // The weight and bitset are not part of the record, so they come back at their defaults.
  categorical.weight = 0.5f;
  model.stumps = {sample_stump(), categorical};

  Bytes expected = trees_header(1, 8, 2, -1.0f);
  // Flags 1 is default_left. The linear right leaf is written as its intercept 0.75, and only the
  // count of each side is stored.
  const Bytes first = record_bytes((3u << 20) | 2u, 7, 300, 1, 1.25f, -0.5f, 0.75f, 10, 20);
  // Flags 2 marks the categorical stump, whose other fields are all zero.
  const Bytes second = record_bytes(1, 0, 0, 2, 0.0f, 0.0f, 0.0f, 0, 0);
  expected.insert(expected.end(), first.begin(), first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(encode_trained_model_payload(model), expected);

  const TrainedModel decoded = decode_trained_model_payload(expected);
  ASSERT_EQ(decoded.stumps.size(), 2u);
  const TrainedStump& s = decoded.stumps[0];
  EXPECT_EQ(s.node_id, (3u << 20) | 2u);
  EXPECT_EQ(s.feature_index, 7u);
  EXPECT_EQ(s.threshold_bin, 300);
  EXPECT_TRUE(s.default_left);
  EXPECT_FALSE(s.is_categorical);
  EXPECT_EQ(s.gain, 1.25f);
  ASSERT_TRUE(s.left_value.is_constant());
  EXPECT_EQ(*s.left_value.as_constant(), -0.5f);
  ASSERT_TRUE(s.right_value.is_constant());  // the linear terms live in another section
  EXPECT_EQ(*s.right_value.as_constant(), 0.75f);
  EXPECT_EQ(s.left_stats.count, 10u);
  // Hessian sums come back as the count converted to float and gradient sums as zero, since the
  // record holds only counts.
  EXPECT_EQ(s.left_stats.sum_hessian, 10.0f);
  EXPECT_EQ(s.left_stats.sum_gradient, 0.0f);
  EXPECT_EQ(s.left_stats.sum_gradient_sq, 0.0f);
  EXPECT_EQ(s.right_stats.count, 20u);
  EXPECT_EQ(s.weight, 1.0f);
  EXPECT_FALSE(s.categorical_bitset.has_value());
  EXPECT_FALSE(s.multi_output_values.has_value());
  EXPECT_TRUE(decoded.stumps[1].is_categorical);
  EXPECT_FALSE(decoded.stumps[1].categorical_bitset.has_value());
  EXPECT_EQ(decoded.stumps[1].weight, 1.0f);
}

TEST(TreesPayloadTest, FlagsAndLargeCounts) {
  struct Case {
    std::uint16_t flags;
    bool default_left;
    bool categorical;
  };
  // Bit 0 is default_left and bit 1 is categorical. All other bits are ignored, so 0xFFFC reads as
  // neither and 0x0103 as both.
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true},
                        {0xFFFC, false, false}, {0x0103, true, true}, {0x0100, false, false}};
  for (const auto& c : cases) {
    Bytes bytes = trees_header(1, 1, 1, 0.0f);
    // The counts sit near the float limits: 2^24 + 1 has no exact f32.
    const Bytes record = record_bytes(0, 0, 0, c.flags, 0, 0, 0, 16777217u, 0xFFFFFFFFu);
    bytes.insert(bytes.end(), record.begin(), record.end());
    const TrainedStump stump = decode_trained_model_payload(bytes).stumps.at(0);
    EXPECT_EQ(stump.default_left, c.default_left) << c.flags;
    EXPECT_EQ(stump.is_categorical, c.categorical) << c.flags;
    EXPECT_EQ(stump.left_stats.sum_hessian, 16777216.0f);  // nearest f32 to 2^24 + 1
    // 2^32 - 1 rounds up to 2^32 as an f32, while the count itself stays exact.
    EXPECT_EQ(stump.right_stats.sum_hessian, 4294967296.0f);
    EXPECT_EQ(stump.right_stats.count, 0xFFFFFFFFu);
  }
}

TEST(TreesPayloadTest, DecoderErrors) {
  struct Case {
    Bytes payload;
    std::string message;
  };
  Bytes one_extra = trees_header(1, 1, 0, 0.0f);
  one_extra.push_back(0);
  // Records are 32 bytes after a 16-byte header, so one stump needs 48 bytes and 0xFFFFFFFF stumps
  // need 16 + 32 × 4294967295 = 137438953456, computed without 32-bit overflow. A trailing byte
  // also fails the exact-length check.
  const Case cases[] = {
      {Bytes(15, 0), "model payload too small"},
      {trees_header(2, 1, 0, 0.0f), "unsupported model payload format version 2"},
      {trees_header(1, 1, 1, 0.0f), "model payload length 16 does not match expected 48"},
      {trees_header(1, 1, 0xFFFFFFFFu, 0.0f), "model payload length 16 does not match expected 137438953456"},
      {one_extra, "model payload length 17 does not match expected 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(contract_message([&] { decode_trained_model_payload(c.payload); }), c.message);
}

TEST(TreesPayloadTest, EncoderRejectsFeatureCountsBeyondU32) {
  TrainedModel model;
  model.feature_count = 0x100000000ull;
  // Both encoders check the count before writing it as a u32.
  EXPECT_EQ(contract_message([&] { encode_trained_model_payload(model); }), "feature_count exceeds u32::MAX");
  EXPECT_EQ(contract_message([&] { encode_predictor_layout_payload(model); }), "feature_count exceeds u32::MAX");
}

// Builds parsed sections with offset 0 and a length equal to the payload size.
std::vector<ModelArtifactSection> sections_with(std::vector<std::pair<ModelSectionKind, Bytes>> list) {
  std::vector<ModelArtifactSection> sections;
  for (auto& [kind, payload] : list) sections.push_back({kind, 0, payload.size(), payload});
  return sections;
}

TEST(PredictorLayoutTest, EncodeAndResolve) {
  TrainedModel model;
  model.feature_count = 6;
  const Bytes layout = encode_predictor_layout_payload(model);
  // Version 1, the feature count, and threshold mode 1.
  EXPECT_EQ(layout, u32s({1, 6, 1}));
  using K = ModelSectionKind;
  // The layout's count of 6 wins over the 3 passed in. With no layout and Trees-only allowed, the
  // passed count is returned.
  EXPECT_EQ(resolve_predictor_layout(sections_with({{K::Trees, {1}}, {K::PredictorLayout, layout}}), 3, false), 6u);
  EXPECT_EQ(resolve_predictor_layout(sections_with({{K::Trees, {1}}}), 3, true), 3u);

  Bytes thirteen = layout;
  thirteen.push_back(0);
  struct Case {
    std::vector<ModelArtifactSection> sections;
    bool allow_trees_only;
    std::string message;
  };
  // The Trees-only fallback needs Trees to be the only section. Adding CategoricalState, or having
  // MultiClassTrees instead, reports the layout missing even when the fallback is allowed.
  const Case cases[] = {
      {sections_with({{K::PredictorLayout, thirteen}}), true, "predictor layout payload length 13 does not match expected 12"},
      {sections_with({{K::PredictorLayout, u32s({2, 6, 1})}}), true, "unsupported predictor layout format version 2"},
      {sections_with({{K::PredictorLayout, u32s({1, 6, 2})}}), true, "unsupported predictor layout threshold mode 2"},
      {sections_with({{K::PredictorLayout, layout}, {K::PredictorLayout, layout}}), true,
       "model artifact contains duplicate required PredictorLayout sections"},
      {sections_with({{K::Trees, {1}}}), false, "model artifact missing required PredictorLayout section"},
      {sections_with({{K::Trees, {1}}, {K::CategoricalState, {1}}}), true,
       "model artifact missing required PredictorLayout section"},
      {sections_with({{K::MultiClassTrees, {1}}}), true, "model artifact missing required PredictorLayout section"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contract_message([&] { resolve_predictor_layout(c.sections, 6, c.allow_trees_only); }), c.message);
  }
}

TEST(PayloadReadersTest, BoundedReadsAndRequiredSections) {
  const Bytes data = {1, 2, 3, 4, 5};
  // Reads are little-endian at the given offset: bytes 2, 3, 4 and 5 from offset 1 give
  // 0x05040302.
  EXPECT_EQ(read_u32_le(data, 1), 0x05040302u);
  EXPECT_EQ(read_u16_le(data, 3), 0x0504u);
  // Offset 2 leaves three bytes, one short of a u32.
  EXPECT_EQ(contract_message([&] { read_u32_le(data, 2); }), "unexpected end of payload when reading u32");
  EXPECT_EQ(contract_message([&] { read_u16_le(data, 4); }), "unexpected end of payload when reading u16");
  EXPECT_EQ(contract_message([&] { read_f32_le(data, 99); }), "unexpected end of payload when reading f32");
  // An offset near SIZE_MAX fails the bounds check too, so offset plus width does not wrap around
  // to a small value that would pass.
  EXPECT_EQ(contract_message([&] { read_u32_le(data, static_cast<std::size_t>(-2)); }),
            "unexpected end of payload when reading u32");

  using K = ModelSectionKind;
  // Unknown ids 20 and 21 act as kinds of their own, so a lookup by id finds the right one.
  const auto sections = sections_with({{K::Trees, {1}}, {section_kind_from_id(20), {2}}, {section_kind_from_id(21), {3}}});
  EXPECT_EQ(required_single_section(sections, K::Trees).payload, Bytes{1});
  EXPECT_EQ(required_single_section(sections, section_kind_from_id(21)).payload, Bytes{3});
  EXPECT_EQ(contract_message([&] { required_single_section(sections, K::MultiClassTrees); }),
            "model artifact missing required MultiClassTrees section");
  // Unknown ids are named Unknown(n) in messages.
  EXPECT_EQ(contract_message([&] { required_single_section(sections, section_kind_from_id(22)); }),
            "model artifact missing required Unknown(22) section");
  // A required kind must appear only once.
  const auto doubled = sections_with({{K::Trees, {1}}, {K::Trees, {1}}});
  EXPECT_EQ(contract_message([&] { required_single_section(doubled, K::Trees); }),
            "model artifact contains duplicate required Trees sections");
}

TEST(NodeDebugStatsTest, RoundTripDropsTheSquaredGradientSums) {
  const std::vector<NodeDebugStat> stats = {
      {(1u << 20) | 5u, 3, 0.75f, {1.0f, 2.0f, 3.0f, 4}, {-5.0f, 6.0f, 7.0f, 8}, 42, true},
      {9, 0, -1.0f, {}, {}, 0, false},
  };
  const Bytes bytes = encode_node_debug_stats_payload(stats);
  // The header is version 1 and count 2. Each record is a u32 node id and feature, a u16 bin and
  // flags, an f32 gain, then per side an f32 sum_gradient, f32 sum_hessian and u32 count: 40
  // bytes, with sum_gradient_sq left out.
  Bytes expected = u32s({1, 2, (1u << 20) | 5u, 3});
  put_u16(expected, 42);
  put_u16(expected, 1);
  for (float v : {0.75f, 1.0f, 2.0f}) put_f32(expected, v);
  put_u32(expected, 4);
  put_f32(expected, -5.0f);
  put_f32(expected, 6.0f);
  put_u32(expected, 8);
  // The second stat is all zeros apart from its id 9 and gain -1.
  put_u32(expected, 9);
  put_u32(expected, 0);
  put_u16(expected, 0);
  put_u16(expected, 0);
  put_f32(expected, -1.0f);
  for (int side = 0; side < 2; ++side) {
    put_f32(expected, 0.0f);
    put_f32(expected, 0.0f);
    put_u32(expected, 0);
  }
  EXPECT_EQ(bytes, expected);

  const auto decoded = decode_optional_node_debug_stats_section(sections_with({{ModelSectionKind::NodeDebugStats, bytes}}));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 2u);
  const NodeDebugStat& first = (*decoded)[0];
  EXPECT_EQ(first.node_id, (1u << 20) | 5u);
  EXPECT_EQ(first.feature_index, 3u);
  EXPECT_EQ(first.threshold_bin, 42);
  EXPECT_TRUE(first.default_left);
  EXPECT_EQ(first.gain, 0.75f);
  EXPECT_EQ(first.left_stats.sum_gradient, 1.0f);
  EXPECT_EQ(first.left_stats.sum_hessian, 2.0f);
  // sum_gradient_sq was 3.0 when encoded and reads back as zero.
  EXPECT_EQ(first.left_stats.sum_gradient_sq, 0.0f);
  EXPECT_EQ(first.left_stats.count, 4u);
  EXPECT_EQ(first.right_stats.sum_gradient, -5.0f);
  EXPECT_EQ(first.right_stats.sum_gradient_sq, 0.0f);
  EXPECT_EQ(first.right_stats.count, 8u);
  EXPECT_FALSE((*decoded)[1].default_left);
}

TEST(NodeDebugStatsTest, EmptyListIsPresentAndDefaultLeftReadsBitZeroOfByteTen) {
  const Bytes empty = encode_node_debug_stats_payload({});
  // An empty list still writes the 8-byte header.
  EXPECT_EQ(empty, u32s({1, 0}));
  const auto decoded = decode_optional_node_debug_stats_section(sections_with({{ModelSectionKind::NodeDebugStats, empty}}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());
  // No section at all yields nullopt, unlike an empty list, which yields an empty vector.
  EXPECT_FALSE(decode_optional_node_debug_stats_section({}).has_value());

  // Only bit 0 of the flags sets default_left: 3 reads true, while 0x0100 and 0xFFFE read false.
  for (const auto& [flag, expected] : std::vector<std::pair<std::uint16_t, bool>>{{3, true}, {0x0100, false}, {0xFFFE, false}}) {
    Bytes bytes = encode_node_debug_stats_payload(std::vector<NodeDebugStat>(1));
    // Offset 8 skips the header, and 10 more skip the node id, feature and bin of the first
    // record, landing on the low flags byte.
    bytes[8 + 10] = static_cast<std::uint8_t>(flag);
    bytes[8 + 11] = static_cast<std::uint8_t>(flag >> 8);
    const auto stats = decode_optional_node_debug_stats_section(sections_with({{ModelSectionKind::NodeDebugStats, bytes}}));
    EXPECT_EQ(stats->at(0).default_left, expected) << flag;
  }
}

TEST(NodeDebugStatsTest, Errors) {
  struct Case {
    std::vector<ModelArtifactSection> sections;
    std::string message;
  };
  using K = ModelSectionKind;
  // The expected length is 8 + 40 per record, so one record needs 48 bytes and 0xFFFFFFFF records
  // need 8 + 40 × 4294967295 = 171798691808. Fewer than 8 bytes count as too small, and two
  // NodeDebugStats sections are rejected as duplicates.
  const Case cases[] = {
      {sections_with({{K::NodeDebugStats, Bytes(7, 0)}}), "node debug stats payload too small"},
      {sections_with({{K::NodeDebugStats, u32s({2, 0})}}), "unsupported node debug stats format version 2"},
      {sections_with({{K::NodeDebugStats, u32s({1, 1})}}), "node debug stats payload length 8 does not match expected 48"},
      {sections_with({{K::NodeDebugStats, u32s({1, 0xFFFFFFFFu})}}),
       "node debug stats payload length 8 does not match expected 171798691808"},
      {sections_with({{K::NodeDebugStats, u32s({1, 0})}, {K::NodeDebugStats, u32s({1, 0})}}),
       "model artifact contains duplicate required NodeDebugStats sections"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contract_message([&] { decode_optional_node_debug_stats_section(c.sections); }), c.message);
  }
}

}  // namespace
}  // namespace quorlane
