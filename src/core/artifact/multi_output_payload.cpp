/*
 * Encodes and decodes the MultiOutputLeafValues section. The layout is a u32 version, a u32
 * n_outputs and a u32 stump count, then for each stump a u32 value count followed by that many f32
 * values. The decoder checks the version and, before each read, that the declared bytes are
 * present; bytes after the last stump are ignored. Two stumps with 3 and 1 values take 12 + 4 × (2
 * + 4) = 36 bytes, the size the encoder reserves.
 */
#include "core/artifact/multi_output_payload.h"

#include <algorithm>
#include <string>

#include "core/error.h"

namespace quorlane {
namespace {

constexpr std::uint32_t kVersion = 1;
constexpr const char* kTooLong = "MultiOutputLeafValues list length exceeds u32::MAX";

}  // namespace

ByteVector encode_multi_output_leaf_values_payload(const MultiOutputLeafValuesPayload& payload) {
  std::size_t total = 0;
  for (const auto& values : payload.per_stump_values) total += values.size();
  ByteVector out;
  out.reserve(12 + 4 * (payload.per_stump_values.size() + total));
  ByteWriter writer(out);
  writer.u32(kVersion);
  writer.u32(payload.n_outputs);
  writer.u32(u32_count(payload.per_stump_values.size(), kTooLong));
  for (const auto& values : payload.per_stump_values) {
    writer.u32(u32_count(values.size(), kTooLong));
    for (const float value : values) writer.f32(value);
  }
  return out;
}

MultiOutputLeafValuesPayload decode_multi_output_leaf_values_payload(ByteSpan payload) {
  ByteReader reader(payload);
  if (!reader.has(12)) throw CoreError::validation("MultiOutputLeafValues section too short for header");
  const std::uint32_t version = reader.u32();
  if (version != kVersion) {
    throw CoreError::validation("unsupported MultiOutputLeafValues version: " + std::to_string(version));
  }
  MultiOutputLeafValuesPayload decoded;
  decoded.n_outputs = reader.u32();
  const std::uint32_t stump_count = reader.u32();
  // Every list takes at least its 4-byte count, which bounds the reserve by
  // the bytes present whatever the declared count.
  decoded.per_stump_values.reserve(std::min<std::uint64_t>(stump_count, reader.remaining() / 4));
  for (std::uint32_t i = 0; i < stump_count; ++i) {
    if (!reader.has(4)) throw CoreError::validation("MultiOutputLeafValues: truncated stump length");
    const std::uint32_t count = reader.u32();
    // 4ull keeps the product in 64 bits, because 4 × count no longer fits in a u32 once count
    // reaches 2^30.
    if (!reader.has(4ull * count)) throw CoreError::validation("MultiOutputLeafValues: truncated leaf values");
    std::vector<float> values;
    // This reserve is bounded by the input, because the check above proved that count values are
    // present.
    values.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) values.push_back(reader.f32());
    decoded.per_stump_values.push_back(std::move(values));
  }
  return decoded;
}

std::optional<MultiOutputLeafValuesPayload> decode_optional_multi_output_leaf_values_section(ModelSections sections) {
  const ModelArtifactSection* section = find_optional_section(sections, ModelSectionKind::MultiOutputLeafValues);
  // An absent section gives nullopt; a duplicate section throws inside find_optional_section
  // before any payload is decoded.
  if (section == nullptr) return std::nullopt;
  return decode_multi_output_leaf_values_payload(section->payload);
}

}  // namespace quorlane
