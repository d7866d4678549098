/*
 * Encodes, decodes and validates the two categorical sections of a model artifact. The state
 * section has a 16-byte header and an exact total length; decoding reports length and flag
 * problems as serialization errors, then reuses the content validator, which the section lookup
 * runs once more with bounds against the model's feature count. The native splits section is
 * length-prefixed throughout, and its decoder checks each declared length against the bytes
 * remaining before reading.
 */
#include "core/artifact/categorical_payloads.h"

#include <algorithm>
#include <string>

#include "core/error.h"

namespace quorlane {
namespace {

constexpr std::uint64_t kStateHeaderSize = 16;
constexpr std::uint32_t kStateVersion = 1;
constexpr std::uint32_t kTimeAwareFlag = 1;

}  // namespace

void validate_categorical_state_payload_v1(const CategoricalStatePayloadV1& state, bool check_bounds,
                                           std::size_t feature_count) {
  // Version is checked first, then emptiness, then strict increase, which also rejects duplicates:
  // [1,3,3] fails with "found 3 after 3".
  if (state.format_version != kStateVersion) {
    throw CoreError::validation("unsupported categorical state format_version " +
                                std::to_string(state.format_version) + ", expected " + std::to_string(kStateVersion));
  }
  const auto& indices = state.categorical_feature_indices;
  if (indices.empty()) {
    throw CoreError::validation("categorical state must include at least one categorical feature index");
  }
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] <= indices[i - 1]) {
      throw CoreError::validation("categorical state feature indices must be strictly increasing (found " +
                                  std::to_string(indices[i]) + " after " + std::to_string(indices[i - 1]) + ")");
    }
  }
  // Encoding and payload decoding pass check_bounds false because they have no feature count; only
  // the section decoder enforces the bound.
  if (!check_bounds) return;
  for (const std::uint32_t index : indices) {
    if (index >= feature_count) {
      throw CoreError::validation("categorical state feature index " + std::to_string(index) +
                                  " is out of bounds for feature_count " + std::to_string(feature_count));
    }
  }
}

ByteVector encode_categorical_state_payload_v1(const CategoricalStatePayloadV1& state) {
  validate_categorical_state_payload_v1(state, false, 0);
  const auto& indices = state.categorical_feature_indices;
  if (indices.size() > 0xFFFFFFFFull) throw CoreError::serialization("categorical feature count exceeds u32::MAX");
  ByteVector out;
  // Four u32 header fields plus four bytes per index: three indices make 28 bytes.
  out.reserve(kStateHeaderSize + 4 * indices.size());
  ByteWriter writer(out);
  writer.u32(state.format_version);
  writer.u32(state.time_aware ? kTimeAwareFlag : 0);
  writer.u32(static_cast<std::uint32_t>(indices.size()));
  writer.u32(0);
  for (const std::uint32_t index : indices) writer.u32(index);
  return out;
}

CategoricalStatePayloadV1 decode_categorical_state_payload_v1(ByteSpan payload) {
  // The header length is checked before any read, so a short payload gets this message instead of
  // the reader's generic one.
  if (payload.size() < kStateHeaderSize) {
    throw CoreError::serialization("categorical state payload length " + std::to_string(payload.size()) +
                                   " is smaller than header length " + std::to_string(kStateHeaderSize));
  }
  ByteReader reader(payload);
  CategoricalStatePayloadV1 state;
  state.format_version = reader.u32();
  const std::uint32_t flags = reader.u32();
  // Any set bit other than bit 0 is rejected: flags 3 reports unknown flags 2.
  if ((flags & ~kTimeAwareFlag) != 0) {
    throw CoreError::serialization("categorical state payload contains unknown flags: " +
                                   std::to_string(flags & ~kTimeAwareFlag));
  }
  const std::uint32_t count = reader.u32();
  reader.u32();  // reserved
  // count is at most 2^32 - 1, so 16 + 4*count fits in 64 bits; the exact comparison rejects
  // missing and trailing bytes alike.
  const std::uint64_t expected = kStateHeaderSize + 4ull * count;
  if (payload.size() != expected) {
    throw CoreError::serialization("categorical state payload length " + std::to_string(payload.size()) +
                                   " does not match expected " + std::to_string(expected));
  }
  state.time_aware = (flags & kTimeAwareFlag) != 0;
  state.categorical_feature_indices.reserve(count);  // bounded: the length matches exactly
  for (std::uint32_t i = 0; i < count; ++i) state.categorical_feature_indices.push_back(reader.u32());
  // Version and ordering are validated only after the length matches, so a bad length is reported
  // as a serialization error even when the version is also wrong.
  validate_categorical_state_payload_v1(state, false, 0);
  return state;
}

std::optional<CategoricalStatePayloadV1> decode_optional_categorical_state_section_v1(ModelSections sections,
                                                                                       std::size_t feature_count) {
  const ModelArtifactSection* section = find_optional_section(sections, ModelSectionKind::CategoricalState);
  if (section == nullptr) return std::nullopt;
  CategoricalStatePayloadV1 state = decode_categorical_state_payload_v1(section->payload);
  validate_categorical_state_payload_v1(state, true, feature_count);
  return state;
}

ByteVector encode_native_categorical_splits_payload(const NativeCategoricalSplitsPayload& payload) {
  if (payload.categorical_feature_indices.size() > 0xFFFFFFFFull) {
    throw CoreError::serialization("native cat feature count exceeds u32::MAX");
  }
  if (payload.entries.size() > 0xFFFFFFFFull) {
    throw CoreError::serialization("native cat stump count exceeds u32::MAX");
  }
  ByteVector out;
  ByteWriter writer(out);
  writer.u32(static_cast<std::uint32_t>(payload.categorical_feature_indices.size()));
  writer.u32(static_cast<std::uint32_t>(payload.entries.size()));
  for (const std::uint32_t index : payload.categorical_feature_indices) writer.u32(index);
  for (const auto& entry : payload.entries) {
    // The length is written as u16, so a bitset longer than 65535 bytes throws before any of its
    // entry is written.
    if (entry.bitset.size() > 0xFFFF) throw CoreError::serialization("bitset length exceeds u16::MAX");
    writer.u32(entry.stump_index);
    writer.u16(static_cast<std::uint16_t>(entry.bitset.size()));
    writer.bytes(entry.bitset);
  }
  return out;
}

NativeCategoricalSplitsPayload decode_native_categorical_splits_payload(ByteSpan payload) {
  ByteReader reader(payload);
  if (!reader.has(8)) throw CoreError::serialization("native categorical splits payload too small for header");
  const std::uint32_t feature_count = reader.u32();
  const std::uint32_t entry_count = reader.u32();
  // 4ull widens before multiplying, so the largest declared count still yields a correct
  // comparison.
  if (!reader.has(4ull * feature_count)) {
    throw CoreError::serialization("native categorical splits payload too small for feature indices");
  }
  NativeCategoricalSplitsPayload decoded;
  decoded.categorical_feature_indices.reserve(feature_count);  // bounded: the indices are present
  for (std::uint32_t i = 0; i < feature_count; ++i) decoded.categorical_feature_indices.push_back(reader.u32());
  // Every entry takes at least 6 bytes, which bounds the reserve by the bytes
  // present whatever the declared count.
  decoded.entries.reserve(std::min<std::uint64_t>(entry_count, reader.remaining() / 6));
  // Each entry is checked twice, for its 6-byte header and then for its declared bitset length.
  // Example: stump 4 with a 2-byte bitset takes 8 bytes.
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    if (!reader.has(6)) {
      throw CoreError::serialization("native categorical splits payload truncated in stump bitset header");
    }
    NativeCategoricalSplitEntry entry;
    entry.stump_index = reader.u32();
    const std::uint16_t length = reader.u16();
    if (!reader.has(length)) {
      throw CoreError::serialization("native categorical splits payload truncated in bitset data");
    }
    const ByteSpan bitset = reader.bytes(length);
    entry.bitset.assign(bitset.begin(), bitset.end());
    decoded.entries.push_back(std::move(entry));
  }
  return decoded;
}

std::optional<NativeCategoricalSplitsPayload> decode_optional_native_categorical_splits_section(
    ModelSections sections) {
  // An absent section yields nullopt; unlike the state section, no feature-count check follows the
  // decode.
  const ModelArtifactSection* section = find_optional_section(sections, ModelSectionKind::NativeCategoricalSplits);
  if (section == nullptr) return std::nullopt;
  return decode_native_categorical_splits_payload(section->payload);
}

}  // namespace quorlane
