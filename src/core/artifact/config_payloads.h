// Training-setting sections of a model artifact that hold plain core values:
//   DroMetadata (7 bytes):             u16 version (1), f32 radius, u8 metric (0)
//   NeutralizationMetadata (11 bytes): u16 version (1), u8 kind, f32 ridge_lambda, f32 split_penalty
// Bytes after the fixed fields are ignored by the readers.
#pragma once

#include <cstdint>
#include <optional>

#include "core/artifact/byte_io.h"
#include "core/artifact/container.h"
#include "core/train_params.h"

namespace quorlane {

// The uncertainty metric of the robust leaf solver; Wasserstein is the only one.
enum class DroMetric : std::uint8_t { Wasserstein = 0 };

struct DroMetadata {
  float radius = 0.0f;  // finite, not negative
  DroMetric metric = DroMetric::Wasserstein;

  bool operator==(const DroMetadata&) const = default;
};

struct NeutralizationMetadata {
  NeutralizationKind kind = NeutralizationKind::None;
  float ridge_lambda = 0.0f;   // finite, not negative
  float split_penalty = 0.0f;  // finite, not negative

  bool operator==(const NeutralizationMetadata&) const = default;
};

// The writers copy the fields unchecked; the readers check them.
ByteVector encode_dro_metadata_payload(const DroMetadata& metadata);
DroMetadata decode_dro_metadata_payload(ByteSpan payload);
std::optional<DroMetadata> decode_optional_dro_metadata_artifact_section(ModelSections sections);

ByteVector encode_neutralization_metadata_payload(const NeutralizationMetadata& metadata);
NeutralizationMetadata decode_neutralization_metadata_payload(ByteSpan payload);
std::optional<NeutralizationMetadata> decode_optional_neutralization_metadata_artifact_section(
    ModelSections sections);

}  // namespace quorlane
