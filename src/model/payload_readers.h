// Reading helpers shared by the model's payload codecs: bounded
// little-endian reads, the required-section lookup and the predictor layout.
// Every failure is EngineError::ContractViolation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/artifact/byte_io.h"
#include "core/artifact/container.h"

namespace quorlane {

// The value stored little-endian at `offset`; throws "unexpected end of
// payload when reading u32" (u16, f32) when it does not fit.
std::uint32_t read_u32_le(ByteSpan payload, std::size_t offset);
std::uint16_t read_u16_le(ByteSpan payload, std::size_t offset);
float read_f32_le(ByteSpan payload, std::size_t offset);

// The one section of `kind` (an unknown kind matches on its id): "model
// artifact missing required {} section" when there is none, "model artifact
// contains duplicate required {} sections" when there are more.
const ModelArtifactSection& required_single_section(ModelSections sections, ModelSectionKind kind);

// The layout payload of a PredictorLayout section (exactly 12 bytes):
//   u32 format_version (1), u32 feature_count, u32 threshold_mode (1)
inline constexpr std::size_t kPredictorLayoutPayloadSize = 12;

// The feature count the PredictorLayout section states. Without that
// section, an artifact made of one Trees section resolves to
// `metadata_feature_count` when `allow_trees_only` is set.
std::size_t resolve_predictor_layout(ModelSections sections, std::size_t metadata_feature_count,
                                     bool allow_trees_only);

}  // namespace quorlane
