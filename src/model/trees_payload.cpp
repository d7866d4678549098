/*
 * Encodes and decodes the Trees payload, a 16-byte header followed by one 32-byte record per
 * stump, and writes the PredictorLayout payload. Counts are checked to fit in a u32 before they
 * are written. On reading, the version and the exact payload length are checked before any record
 * is decoded.
 */
#include <string>

#include "model/error.h"
#include "model/payload_readers.h"
#include "model/stump_record.h"
#include "model/trained_model.h"

namespace quorlane {
namespace {

constexpr std::uint32_t kTreesVersion = 1;
constexpr std::uint64_t kTreesHeaderSize = 16;

std::uint32_t checked_feature_count(std::size_t feature_count) {
  // Values above 2^32 - 1 throw rather than wrap when stored as a u32.
  if (feature_count > 0xFFFFFFFFull) throw EngineError::contract_violation("feature_count exceeds u32::MAX");
  return static_cast<std::uint32_t>(feature_count);
}

}  // namespace

// 3 features give "f0", "f1", "f2"; 0 features give an empty list.
std::vector<std::string> default_feature_names(std::size_t feature_count) {
  std::vector<std::string> names;
  names.reserve(feature_count);
  for (std::size_t i = 0; i < feature_count; ++i) {
    // Appended, not "f" + ...: GCC 12 misreads that insert as overlapping (-Wrestrict).
    std::string name = "f";
    name += std::to_string(i);
    names.push_back(std::move(name));
  }
  return names;
}

bool stump_weights_need_section(std::span<const TrainedStump> stumps) noexcept {
  // Returns at the first weight that needs the section.
  for (const auto& stump : stumps) {
    if (weight_needs_section(stump.weight)) return true;
  }
  return false;
}

ByteVector encode_trained_model_payload(const TrainedModel& model) {
  const std::uint32_t feature_count = checked_feature_count(model.feature_count);
  // Checked before the cast below, so the stored count cannot wrap.
  if (model.stumps.size() > 0xFFFFFFFFull) throw EngineError::contract_violation("stump count exceeds u32::MAX");
  ByteVector out;
  out.reserve(kTreesHeaderSize + kStumpRecordSize * model.stumps.size());
  ByteWriter writer(out);
  writer.u32(kTreesVersion);
  writer.u32(feature_count);
  writer.u32(static_cast<std::uint32_t>(model.stumps.size()));
  writer.f32(model.base_score);
  // Records follow stump order, which the position-keyed optional sections depend on.
  for (const auto& stump : model.stumps) write_stump_record(writer, stump_record_from_stump(stump));
  return out;
}

TrainedModel decode_trained_model_payload(ByteSpan payload) {
  if (payload.size() < kTreesHeaderSize) throw EngineError::contract_violation("model payload too small");
  const std::uint32_t version = read_u32_le(payload, 0);
  if (version != kTreesVersion) {
    throw EngineError::contract_violation("unsupported model payload format version " + std::to_string(version));
  }
  TrainedModel model;
  model.feature_count = read_u32_le(payload, 4);
  const std::uint32_t count = read_u32_le(payload, 8);
  model.base_score = read_f32_le(payload, 12);
  // Computed in 64 bits, so a count near 2^32 cannot overflow. A count of 2 needs exactly 16 + 64
  // = 80 bytes, and any extra or missing bytes are rejected.
  const std::uint64_t expected = kTreesHeaderSize + static_cast<std::uint64_t>(kStumpRecordSize) * count;
  if (payload.size() != expected) {
    throw EngineError::contract_violation("model payload length " + std::to_string(payload.size()) +
                                          " does not match expected " + std::to_string(expected));
  }
  model.stumps.reserve(count);  // bounded: the length matches exactly
  for (std::uint32_t i = 0; i < count; ++i) {
    // Record i starts at 16 + 32i; the exact length check proves all 32 bytes are present.
    fill_stump_from_record(model.stumps.emplace_back(),
                           read_stump_record(payload.data() + kTreesHeaderSize + kStumpRecordSize * i));
  }
  return model;
}

ByteVector encode_predictor_layout_payload(std::size_t feature_count) {
  const std::uint32_t count = checked_feature_count(feature_count);
  ByteVector out;
  out.reserve(kPredictorLayoutPayloadSize);
  ByteWriter writer(out);
  writer.u32(1);
  writer.u32(count);
  writer.u32(1);
  return out;
}

ByteVector encode_predictor_layout_payload(const TrainedModel& model) {
  return encode_predictor_layout_payload(model.feature_count);
}

}  // namespace quorlane
