/*
 * Writes and reads the optional NodeDebugStats section, a version-1 header and count followed by
 * fixed 40-byte records, one per split. The encoder emits every field in record order; the decoder
 * finds at most one matching section, checks the version and the exact length, then reads the
 * records back at fixed offsets.
 */
#include "model/node_debug_stats.h"

#include <string>

#include "model/error.h"

namespace quorlane {

ByteVector encode_node_debug_stats_payload(std::span<const NodeDebugStat> stats) {
  // The count is stored as a u32, so a larger span cannot be framed and is rejected before
  // anything is written.
  if (stats.size() > 0xFFFFFFFFull) throw EngineError::contract_violation("node debug stats count exceeds u32::MAX");
  ByteVector out;
  out.reserve(8 + kNodeDebugStatRecordSize * stats.size());
  ByteWriter writer(out);
  writer.u32(1);
  writer.u32(static_cast<std::uint32_t>(stats.size()));
  for (const auto& stat : stats) {
    writer.u32(stat.node_id);
    writer.u32(stat.feature_index);
    writer.u16(stat.threshold_bin);
    // Stored as a 16-bit 0 or 1, so the flag sits in byte 10 and byte 11 stays zero.
    writer.u16(stat.default_left ? 1 : 0);
    writer.f32(stat.gain);
    writer.f32(stat.left_stats.sum_gradient);
    writer.f32(stat.left_stats.sum_hessian);
    writer.u32(stat.left_stats.count);
    writer.f32(stat.right_stats.sum_gradient);
    writer.f32(stat.right_stats.sum_hessian);
    writer.u32(stat.right_stats.count);
  }
  return out;
}

std::optional<std::vector<NodeDebugStat>> decode_optional_node_debug_stats_section(ModelSections sections) {
  const ModelArtifactSection* section = nullptr;
  for (const auto& candidate : sections) {
    if (candidate.kind != ModelSectionKind::NodeDebugStats) continue;
    // A second NodeDebugStats section is an error rather than being ignored, so a payload is never
    // picked by position.
    if (section != nullptr) {
      throw EngineError::contract_violation("model artifact contains duplicate required " +
                                            section_kind_name(ModelSectionKind::NodeDebugStats) + " sections");
    }
    section = &candidate;
  }
  if (section == nullptr) return std::nullopt;

  const ByteSpan payload = section->payload;
  if (payload.size() < 8) throw EngineError::contract_violation("node debug stats payload too small");
  const std::uint32_t version = load_u32_le(payload.data());
  if (version != 1) {
    throw EngineError::contract_violation("unsupported node debug stats format version " + std::to_string(version));
  }
  const std::uint32_t count = load_u32_le(payload.data() + 4);
  // Computed in 64 bits: 40 times a u32 count can exceed 32 bits (count 2^32 - 1 gives about
  // 1.7e11 bytes), so the comparison cannot wrap.
  const std::uint64_t expected = 8 + static_cast<std::uint64_t>(kNodeDebugStatRecordSize) * count;
  if (payload.size() != expected) {
    throw EngineError::contract_violation("node debug stats payload length " + std::to_string(payload.size()) +
                                          " does not match expected " + std::to_string(expected));
  }
  std::vector<NodeDebugStat> stats;
  stats.reserve(count);  // bounded: the length matches exactly
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = payload.data() + 8 + kNodeDebugStatRecordSize * i;
    NodeDebugStat stat;
    stat.node_id = load_u32_le(r);
    stat.feature_index = load_u32_le(r + 4);
    stat.threshold_bin = load_u16_le(r + 8);
    stat.default_left = (r[10] & 1) != 0;
    stat.gain = load_f32_le(r + 12);
    // The third value is the gradient-square slot, which the payload does not carry, so it is zero
    // on every decoded record.
    stat.left_stats = {load_f32_le(r + 16), load_f32_le(r + 20), 0.0f, load_u32_le(r + 24)};
    stat.right_stats = {load_f32_le(r + 28), load_f32_le(r + 32), 0.0f, load_u32_le(r + 36)};
    stats.push_back(stat);
  }
  return stats;
}

}  // namespace quorlane
