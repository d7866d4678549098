/*
 * Tests two binary payloads built from little-endian u32 words. The categorical state payload is a
 * 16-byte header of format version, flags (bit 0 is time_aware), index count and an unread
 * reserved word, followed by the feature indices. Its decoder checks length and flags first as
 * serialization errors, then runs the same validation as the encoder, while bounds against
 * feature_count apply only when the state is looked up from a model section. The native
 * categorical splits payload lists feature indices and entries each carrying a u16-length bitset,
 * and its decoder reports truncation at each stage.
 */
#include "core/artifact/categorical_payloads.h"

#include <gtest/gtest.h>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/error_capture.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using testing_errors::serialization_message;
using testing_errors::validation_message;

// format_version keeps its default, which the encoder writes as 1.
CategoricalStatePayloadV1 state_of(std::vector<std::uint32_t> indices, bool time_aware = false) {
  CategoricalStatePayloadV1 state;
  state.categorical_feature_indices = std::move(indices);
  state.time_aware = time_aware;
  return state;
}

// Wraps the payload in one section of the given kind; the two numeric fields are 0 and the payload
// size.
std::vector<ModelArtifactSection> one_section(ModelSectionKind kind, Bytes payload) {
  std::vector<ModelArtifactSection> sections;
  sections.push_back({kind, 0, payload.size(), std::move(payload)});
  return sections;
}

TEST(CategoricalStateTest, EncodesTheDocumentedBytesAndReadsThemBack) {
  const auto state = state_of({2, 5, 9}, true);
  const Bytes bytes = encode_categorical_state_payload_v1(state);
  // Words are version 1, flags 1 for time_aware, count 3, reserved 0, then indices 2, 5, 9.
  EXPECT_EQ(bytes, u32s({1, 1, 3, 0, 2, 5, 9}));
  EXPECT_EQ(decode_categorical_state_payload_v1(bytes), state);

  const auto plain = state_of({0});
  EXPECT_EQ(encode_categorical_state_payload_v1(plain), u32s({1, 0, 1, 0, 0}));
  // A nonzero reserved word is accepted and leaves the decoded state unchanged.
  EXPECT_EQ(decode_categorical_state_payload_v1(u32s({1, 0, 1, 77, 0})), plain);  // reserved word not read
}

TEST(CategoricalStateTest, ValidationRules) {
  struct Case {
    CategoricalStatePayloadV1 state;
    bool bounds;
    std::string message;
  };
  auto version_two = state_of({1});
  version_two.format_version = 2;
  // The bool is whether bounds are checked against feature_count 5; an index must be below it, so
  // 5 fails.
  const Case cases[] = {
      {version_two, false, "unsupported categorical state format_version 2, expected 1"},
      {state_of({}), false, "categorical state must include at least one categorical feature index"},
      {state_of({3, 3}), false, "categorical state feature indices must be strictly increasing (found 3 after 3)"},
      {state_of({4, 1}), false, "categorical state feature indices must be strictly increasing (found 1 after 4)"},
      // Ordering is checked over the whole list before any bound.
      {state_of({9, 2, 1}), true, "categorical state feature indices must be strictly increasing (found 2 after 9)"},
      {state_of({1, 5}), true, "categorical state feature index 5 is out of bounds for feature_count 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_message([&] { validate_categorical_state_payload_v1(c.state, c.bounds, 5); }), c.message);
  }
  // With bounds off, index 5 passes; with bounds on, 4 is the largest accepted.
  EXPECT_NO_THROW(validate_categorical_state_payload_v1(state_of({1, 5}), false, 5));
  EXPECT_NO_THROW(validate_categorical_state_payload_v1(state_of({0, 4}), true, 5));
  // Encoding runs the same validation and refuses unsorted indices.
  EXPECT_EQ(validation_message([&] { encode_categorical_state_payload_v1(state_of({2, 1})); }),
            "categorical state feature indices must be strictly increasing (found 1 after 2)");
}

TEST(CategoricalStateTest, DecoderErrors) {
  struct Case {
    Bytes payload;
    bool serialization;
    std::string message;
  };
  // The bool picks the error kind: length and flag problems are serialization errors found before
  // any validation error. Flags 3 reports 2 because bit 0 is allowed; the expected length 16 + 4 *
  // count does not wrap at 32 bits, so count 0xFFFFFFFF expects 17179869196. Version 2 is only
  // reported once the length fits.
  const Case cases[] = {
      {u32s({1, 0, 0}), true, "categorical state payload length 12 is smaller than header length 16"},
      {u32s({1, 3, 1, 0, 4}), true, "categorical state payload contains unknown flags: 2"},
      {u32s({1, 0x80000001u, 1, 0, 4}), true, "categorical state payload contains unknown flags: 2147483648"},
      {u32s({1, 0, 2, 0, 4}), true, "categorical state payload length 20 does not match expected 24"},
      {u32s({1, 0, 0xFFFFFFFFu, 0}), true, "categorical state payload length 16 does not match expected 17179869196"},
      {u32s({2, 0, 2, 0, 4}), true, "categorical state payload length 20 does not match expected 24"},
      {u32s({2, 0, 1, 0, 4}), false, "unsupported categorical state format_version 2, expected 1"},
      {u32s({1, 0, 0, 0}), false, "categorical state must include at least one categorical feature index"},
      {u32s({1, 0, 2, 0, 4, 4}), false, "categorical state feature indices must be strictly increasing (found 4 after 4)"},
  };
  for (const auto& c : cases) {
    const auto run = [&] { decode_categorical_state_payload_v1(c.payload); };
    EXPECT_EQ(c.serialization ? serialization_message(run) : validation_message(run), c.message);
  }
  // Flag bit 0 alone decodes to time_aware set.
  EXPECT_TRUE(decode_categorical_state_payload_v1(u32s({1, 1, 1, 0, 4})).time_aware);
}

TEST(CategoricalStateTest, SectionLookupChecksBoundsOnlyThere) {
  const Bytes index_five = u32s({1, 0, 1, 0, 5});
  // Decoding the payload alone accepts index 5; only the section lookup with feature_count 5
  // rejects it.
  EXPECT_NO_THROW(decode_categorical_state_payload_v1(index_five));
  EXPECT_EQ(validation_message([&] {
              decode_optional_categorical_state_section_v1(one_section(ModelSectionKind::CategoricalState, index_five), 5);
            }),
            "categorical state feature index 5 is out of bounds for feature_count 5");
  const auto accepted =
      decode_optional_categorical_state_section_v1(one_section(ModelSectionKind::CategoricalState, u32s({1, 0, 1, 0, 4})), 5);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->categorical_feature_indices, std::vector<std::uint32_t>{4});
  // With no CategoricalState section the lookup returns nullopt instead of throwing.
  EXPECT_FALSE(decode_optional_categorical_state_section_v1(one_section(ModelSectionKind::Trees, {1}), 5).has_value());
}

TEST(NativeCategoricalSplitsTest, RoundTripAndLayout) {
  NativeCategoricalSplitsPayload payload;
  payload.categorical_feature_indices = {7, 3};
  payload.entries = {{5, {0x0F, 0x01}}, {2, {}}, {5, {0x80}}};
  const Bytes bytes = encode_native_categorical_splits_payload(payload);
  // Layout: feature count 2, entry count 3, the feature indices in their given order, then per
  // entry its u32 value, a u16 bitset length and the bitset bytes; an empty bitset has length 0
  // and no bytes.
  Bytes expected = u32s({2, 3, 7, 3});
  put_u32(expected, 5);
  put_u16(expected, 2);
  expected.insert(expected.end(), {0x0F, 0x01});
  put_u32(expected, 2);
  put_u16(expected, 0);
  put_u32(expected, 5);
  put_u16(expected, 1);
  expected.push_back(0x80);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(decode_native_categorical_splits_payload(bytes), payload);

  Bytes trailing = bytes;
  // Trailing bytes after the last entry are ignored.
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(decode_native_categorical_splits_payload(trailing), payload);
  // Eight zero bytes mean no features and no entries, which decodes to the empty payload.
  EXPECT_EQ(decode_native_categorical_splits_payload(Bytes(8, 0)), NativeCategoricalSplitsPayload{});
}

TEST(NativeCategoricalSplitsTest, Errors) {
  NativeCategoricalSplitsPayload too_long;
  too_long.entries = {{0, std::vector<std::uint8_t>(65536, 1)}};
  // Bitset length is written as u16, so 65536 bytes is refused at encoding while 65535 still
  // round-trips.
  EXPECT_EQ(serialization_message([&] { encode_native_categorical_splits_payload(too_long); }),
            "bitset length exceeds u16::MAX");
  too_long.entries[0].bitset.resize(65535);
  EXPECT_EQ(decode_native_categorical_splits_payload(encode_native_categorical_splits_payload(too_long)), too_long);

  // The header declares no features and one entry; that entry's u32 and u16 take 6 bytes, and
  // dropping the last leaves 5.
  Bytes entry_cut = u32s({0, 1, 9});  // an entry header one byte short
  put_u16(entry_cut, 1);
  entry_cut.pop_back();
  Bytes bitset_cut = u32s({0, 1, 9});
  // Declares a 3-byte bitset but supplies only 2 bytes.
  put_u16(bitset_cut, 3);
  bitset_cut.insert(bitset_cut.end(), {1, 2});
  struct Case {
    Bytes payload;
    std::string message;
  };
  // Fewer than 8 bytes fail the header; a feature count whose indices do not fit fails next,
  // including 0xFFFFFFFF, and an entry count with no room for a 6-byte entry header fails after
  // that.
  const Case cases[] = {
      {Bytes(7, 0), "native categorical splits payload too small for header"},
      {u32s({2, 0, 1}), "native categorical splits payload too small for feature indices"},
      {u32s({0xFFFFFFFFu, 0}), "native categorical splits payload too small for feature indices"},
      {u32s({0, 1}), "native categorical splits payload truncated in stump bitset header"},
      {u32s({0, 0xFFFFFFFFu}), "native categorical splits payload truncated in stump bitset header"},
      {entry_cut, "native categorical splits payload truncated in stump bitset header"},
      {bitset_cut, "native categorical splits payload truncated in bitset data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialization_message([&] { decode_native_categorical_splits_payload(c.payload); }), c.message);
  }
}

}  // namespace
}  // namespace quorlane
