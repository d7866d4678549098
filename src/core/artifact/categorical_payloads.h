// The two categorical sections of a model artifact.
//
// CategoricalState (exactly 16 + 4n bytes):
//   u32 format_version (1), u32 flags (bit 0 time_aware, other bits 0),
//   u32 n, u32 reserved (0), n x u32 feature indices
// NativeCategoricalSplits (no version field):
//   u32 nf, u32 ne, nf x u32 feature indices,
//   ne x {u32 stump_index, u16 bitset length L, L bitset bytes}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/container.h"

namespace quorlane {

// Which feature columns training target-encoded as categorical.
struct CategoricalStatePayloadV1 {
  std::vector<std::uint32_t> categorical_feature_indices;  // strictly increasing, at least one
  std::uint32_t format_version = 1;
  bool time_aware = false;

  bool operator==(const CategoricalStatePayloadV1&) const = default;
};

struct NativeCategoricalSplitEntry {
  std::uint32_t stump_index = 0;
  // Bit (c mod 8) of byte (c div 8) set: category c goes left.
  std::vector<std::uint8_t> bitset;

  bool operator==(const NativeCategoricalSplitEntry&) const = default;
};

struct NativeCategoricalSplitsPayload {
  std::vector<std::uint32_t> categorical_feature_indices;
  std::vector<NativeCategoricalSplitEntry> entries;

  bool operator==(const NativeCategoricalSplitsPayload&) const = default;
};

// Content rules (CoreError::Validation): version 1, at least one index,
// strictly increasing, and, when `check_bounds`, every index below
// feature_count.
void validate_categorical_state_payload_v1(const CategoricalStatePayloadV1& state, bool check_bounds,
                                           std::size_t feature_count);

ByteVector encode_categorical_state_payload_v1(const CategoricalStatePayloadV1& state);
CategoricalStatePayloadV1 decode_categorical_state_payload_v1(ByteSpan payload);
// Looks the section up, decodes it and validates it against feature_count.
std::optional<CategoricalStatePayloadV1> decode_optional_categorical_state_section_v1(ModelSections sections,
                                                                                       std::size_t feature_count);

ByteVector encode_native_categorical_splits_payload(const NativeCategoricalSplitsPayload& payload);
NativeCategoricalSplitsPayload decode_native_categorical_splits_payload(ByteSpan payload);
std::optional<NativeCategoricalSplitsPayload> decode_optional_native_categorical_splits_section(
    ModelSections sections);

}  // namespace quorlane
