/*
 * Bounds-checked little-endian readers and section lookups used by the model's payload decoders.
 * Each lookup walks every section so that duplicates are caught, not just the first match
 * returned.
 */
#include "model/payload_readers.h"

#include <string>

#include "model/error.h"

namespace quorlane {
namespace {

bool fits(ByteSpan payload, std::size_t offset, std::size_t width) {
  // Comparing the offset with the size first keeps payload.size() - offset from underflowing when
  // the offset lies past the end.
  return offset <= payload.size() && payload.size() - offset >= width;
}

std::string duplicate_required(ModelSectionKind kind) {
  return "model artifact contains duplicate required " + section_kind_name(kind) + " sections";
}

}  // namespace

std::uint32_t read_u32_le(ByteSpan payload, std::size_t offset) {
  if (!fits(payload, offset, 4)) throw EngineError::contract_violation("unexpected end of payload when reading u32");
  return load_u32_le(payload.data() + offset);
}

std::uint16_t read_u16_le(ByteSpan payload, std::size_t offset) {
  if (!fits(payload, offset, 2)) throw EngineError::contract_violation("unexpected end of payload when reading u16");
  return load_u16_le(payload.data() + offset);
}

float read_f32_le(ByteSpan payload, std::size_t offset) {
  if (!fits(payload, offset, 4)) throw EngineError::contract_violation("unexpected end of payload when reading f32");
  return load_f32_le(payload.data() + offset);
}

const ModelArtifactSection& required_single_section(ModelSections sections, ModelSectionKind kind) {
  const ModelArtifactSection* found = nullptr;
  for (const auto& section : sections) {
    if (section.kind != kind) continue;  // the enumeration holds the id, so unknown kinds match by id
    // The scan continues after the first match so that a second section of the same kind is
    // reported instead of silently shadowed.
    if (found != nullptr) throw EngineError::contract_violation(duplicate_required(kind));
    found = &section;
  }
  if (found == nullptr) {
    throw EngineError::contract_violation("model artifact missing required " + section_kind_name(kind) + " section");
  }
  return *found;
}

std::size_t resolve_predictor_layout(ModelSections sections, std::size_t metadata_feature_count,
                                     bool allow_trees_only) {
  const ModelArtifactSection* layout = nullptr;
  for (const auto& section : sections) {
    if (section.kind != ModelSectionKind::PredictorLayout) continue;
    if (layout != nullptr) throw EngineError::contract_violation(duplicate_required(ModelSectionKind::PredictorLayout));
    layout = &section;
  }
  if (layout == nullptr) {
    // The fallback applies only when the artifact holds exactly one section and it is Trees; any
    // other artifact without a layout is rejected, even with allow_trees_only set.
    if (allow_trees_only && sections.size() == 1 && sections[0].kind == ModelSectionKind::Trees) {
      return metadata_feature_count;
    }
    throw EngineError::contract_violation("model artifact missing required PredictorLayout section");
  }
  const ByteSpan payload = layout->payload;
  // The exact-length check comes first, so the three reads below are all in range and cannot throw
  // the end-of-payload error.
  if (payload.size() != kPredictorLayoutPayloadSize) {
    throw EngineError::contract_violation("predictor layout payload length " + std::to_string(payload.size()) +
                                          " does not match expected " + std::to_string(kPredictorLayoutPayloadSize));
  }
  const std::uint32_t version = read_u32_le(payload, 0);
  if (version != 1) {
    throw EngineError::contract_violation("unsupported predictor layout format version " + std::to_string(version));
  }
  // Only threshold mode 1 is accepted; the mode is checked but not returned, so callers get just
  // the feature count.
  const std::uint32_t threshold_mode = read_u32_le(payload, 8);
  if (threshold_mode != 1) {
    throw EngineError::contract_violation("unsupported predictor layout threshold mode " +
                                          std::to_string(threshold_mode));
  }
  // The feature count sits between the version and the threshold mode, at offset 4.
  return read_u32_le(payload, 4);
}

}  // namespace quorlane
