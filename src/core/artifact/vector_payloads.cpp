/*
 * Encodes and decodes the two f32-list sections that share the layout of a u32 version, a u32
 * count and that many floats. Both encoders write the same bytes. Each decoder checks that the
 * 8-byte header is present, then the version, then the payload length against 8 + 4n, and only
 * then reads the values. The feature baseline reader accepts trailing bytes, while the
 * DartTreeWeights reader requires the exact length. The optional-section wrappers look up a
 * section by kind and decode it only when it is present.
 */
#include "core/artifact/vector_payloads.h"

#include <string>

#include "core/error.h"

namespace quorlane {
namespace {

constexpr std::uint32_t kVersion = 1;

std::vector<float> read_values(ByteReader& reader, std::uint32_t count) {
  std::vector<float> values;
  values.reserve(count);  // callers prove the values present first
  for (std::uint32_t i = 0; i < count; ++i) values.push_back(reader.f32());
  return values;
}

}  // namespace

ByteVector encode_feature_baseline_payload(std::span<const float> values) {
  ByteVector out;
  // Two u32 header fields plus four bytes per float, so three values need 20 bytes.
  out.reserve(8 + 4 * values.size());
  ByteWriter writer(out);
  writer.u32(kVersion);
  writer.u32(u32_count(values.size(), "f32 list length exceeds u32::MAX"));
  for (const float value : values) writer.f32(value);
  return out;
}

std::vector<float> decode_feature_baseline_payload(ByteSpan payload) {
  ByteReader reader(payload);
  // Both header fields must be present before either u32 is read.
  if (!reader.has(8)) throw CoreError::validation("feature baseline section too short");
  const std::uint32_t version = reader.u32();
  if (version != kVersion) {
    throw CoreError::validation("unsupported feature baseline version: " + std::to_string(version));
  }
  const std::uint32_t count = reader.u32();
  // This is computed in 64 bits, so a count near u32::MAX cannot wrap to a small byte total and
  // pass the check. A count of 3 needs 20 bytes.
  const std::uint64_t needed = 8 + 4ull * count;
  // Only a short payload is rejected: a 24-byte payload with count 3 passes, and its last 4 bytes
  // are never read.
  if (payload.size() < needed) {
    throw CoreError::validation("feature baseline section too short: need " + std::to_string(needed) + " bytes, got " +
                                std::to_string(payload.size()));
  }
  return read_values(reader, count);
}

std::vector<float> decode_dart_tree_weights_payload(ByteSpan payload) {
  ByteReader reader(payload);
  if (!reader.has(8)) throw CoreError::validation("DartTreeWeights section too short for header");
  const std::uint32_t version = reader.u32();
  if (version != kVersion) {
    throw CoreError::validation("unsupported DartTreeWeights version: " + std::to_string(version));
  }
  const std::uint32_t count = reader.u32();
  const std::uint64_t expected = 8 + 4ull * count;
  // The same 24-byte payload with count 3 throws here, because any extra byte is an error.
  if (payload.size() != expected) {
    throw CoreError::validation("DartTreeWeights payload length " + std::to_string(payload.size()) + " != expected " +
                                std::to_string(expected) + " (" + std::to_string(count) + " weights)");
  }
  return read_values(reader, count);
}

std::optional<std::vector<float>> decode_optional_feature_baseline_section(ModelSections sections) {
  const ModelArtifactSection* section = find_optional_section(sections, ModelSectionKind::FeatureBaseline);
  // An absent section is not an error and yields no list. A present one must decode or throw.
  if (section == nullptr) return std::nullopt;
  return decode_feature_baseline_payload(section->payload);
}

std::optional<std::vector<float>> decode_optional_dart_tree_weights_section(ModelSections sections) {
  const ModelArtifactSection* section = find_optional_section(sections, ModelSectionKind::DartTreeWeights);
  if (section == nullptr) return std::nullopt;
  return decode_dart_tree_weights_payload(section->payload);
}

}  // namespace quorlane
