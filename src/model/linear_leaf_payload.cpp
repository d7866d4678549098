/*
 * Encodes and decodes the linear-leaf section and lays decoded entries onto stumps. Encoding
 * writes a version and an entry count, then for each entry the stump index, a sides byte and each
 * present side's leaf. Decoding reads them back in that order, checks the remaining bytes before
 * each read, and throws CoreError::Validation when the data runs short or the version differs.
 * Entries are decoded without a stump list; apply_linear_leaf_entries later matches them to stumps
 * and drops indices that fall outside the list.
 */
#include "model/linear_leaf_payload.h"

#include <algorithm>
#include <string>

#include "core/error.h"

namespace quorlane {
namespace {

constexpr std::uint32_t kVersion = 1;
constexpr std::uint8_t kLeftSide = 1;
constexpr std::uint8_t kRightSide = 2;
// stump_index and the sides byte.
constexpr std::uint64_t kEntryHeaderSize = 5;

CoreError end_of_data() { return CoreError::validation("unexpected end of linear leaf coefficients data"); }

void write_leaf(ByteWriter& writer, const LinearLeaf& leaf) {
  // A leaf with 10 coefficients writes k = 8; the cap of 8 keeps the count within the u8.
  const std::size_t terms = std::min(leaf.coefficients.size(), kMaxStoredLinearTerms);
  writer.u8(static_cast<std::uint8_t>(terms));
  writer.f32(leaf.intercept);
  for (std::size_t i = 0; i < terms; ++i) writer.f32(leaf.coefficients[i]);
  // Every written term gets an index: with 3 coefficients and 1 feature index, the indices written
  // are that index, then 0, then 0.
  for (std::size_t i = 0; i < terms; ++i) writer.u32(i < leaf.feature_indices.size() ? leaf.feature_indices[i] : 0);
}

LinearLeaf read_leaf(ByteReader& reader) {
  if (!reader.has(1)) throw CoreError::validation("unexpected end reading linear leaf");
  // k is at most 255, so the check below, 4 + 8k bytes, stays small; for k = 2 it asks for 20
  // bytes.
  const std::uint8_t terms = reader.u8();
  // intercept, then the coefficients and the feature indices (4 bytes each).
  if (!reader.has(4 + 8ull * terms)) throw end_of_data();
  LinearLeaf leaf;
  leaf.intercept = reader.f32();
  leaf.coefficients.reserve(terms);
  leaf.feature_indices.reserve(terms);
  for (std::uint8_t i = 0; i < terms; ++i) leaf.coefficients.push_back(reader.f32());
  for (std::uint8_t i = 0; i < terms; ++i) leaf.feature_indices.push_back(reader.u32());
  return leaf;
}

}  // namespace

ByteVector encode_linear_leaf_coefficients_payload(const LinearLeafCoefficientsPayload& payload) {
  ByteVector out;
  ByteWriter writer(out);
  writer.u32(kVersion);
  // u32_count refuses a list longer than a u32 can count.
  writer.u32(u32_count(payload.entries.size(), "linear leaf entry count exceeds u32::MAX"));
  for (const auto& entry : payload.entries) {
    writer.u32(entry.stump_index);
    writer.u8(static_cast<std::uint8_t>((entry.left ? kLeftSide : 0) | (entry.right ? kRightSide : 0)));
    if (entry.left) write_leaf(writer, *entry.left);
    if (entry.right) write_leaf(writer, *entry.right);
  }
  return out;
}

LinearLeafCoefficientsPayload decode_linear_leaf_coefficients_payload(ByteSpan payload) {
  ByteReader reader(payload);
  if (!reader.has(8)) throw CoreError::validation("linear leaf coefficients section too short");
  const std::uint32_t version = reader.u32();
  if (version != kVersion) {
    throw CoreError::validation("unsupported linear leaf coefficients version: " + std::to_string(version));
  }
  const std::uint32_t count = reader.u32();
  LinearLeafCoefficientsPayload decoded;
  // Every entry takes at least its 5-byte header, which bounds the reserve by
  // the bytes present whatever the declared count.
  decoded.entries.reserve(std::min<std::uint64_t>(count, reader.remaining() / kEntryHeaderSize));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!reader.has(kEntryHeaderSize)) throw end_of_data();
    LinearLeafEntry entry;
    entry.stump_index = reader.u32();
    const std::uint8_t sides = reader.u8();  // bits other than 0 and 1 carry nothing
    // read_leaf checks its own bytes, so a truncated side fails inside it rather than here.
    if (sides & kLeftSide) entry.left = read_leaf(reader);
    if (sides & kRightSide) entry.right = read_leaf(reader);
    decoded.entries.push_back(std::move(entry));
  }
  return decoded;
}

std::optional<LinearLeafCoefficientsPayload> decode_optional_linear_leaf_coefficients_section(
    ModelSections sections) {
  const ModelArtifactSection* section = find_optional_section(sections, ModelSectionKind::LinearLeafCoefficients);
  if (section == nullptr) return std::nullopt;
  return decode_linear_leaf_coefficients_payload(section->payload);
}

void apply_linear_leaf_entries(std::span<TrainedStump> stumps, LinearLeafCoefficientsPayload payload) {
  for (auto& entry : payload.entries) {
    if (entry.stump_index >= stumps.size()) continue;
    TrainedStump& stump = stumps[entry.stump_index];
    // The side's previous value is replaced whatever it held; a side absent from the entry keeps
    // its value.
    if (entry.left) stump.left_value = LeafValue::linear(std::move(*entry.left));
    if (entry.right) stump.right_value = LeafValue::linear(std::move(*entry.right));
  }
}

}  // namespace quorlane
