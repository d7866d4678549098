/*
 * Writes and reads the fixed-layout DRO and neutralization metadata sections. Each payload starts
 * with a u16 version 1; DRO follows it with an f32 radius and a u8 metric (7 bytes),
 * neutralization with a u8 kind and two f32 values (11 bytes). Encoders write the fields as given
 * without checks; decoders check the minimum length, the version, each enum byte and that every
 * float is finite and non-negative, throwing validation errors.
 */
#include "core/artifact/config_payloads.h"

#include <cmath>
#include <string>

#include "core/error.h"

namespace quorlane {
namespace {

constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kDroPayloadSize = 7;
constexpr std::size_t kNeutralizationPayloadSize = 11;

// NaN, infinities and values below zero fail; negative zero passes.
bool finite_non_negative(float value) { return std::isfinite(value) && value >= 0.0f; }

}  // namespace

ByteVector encode_dro_metadata_payload(const DroMetadata& metadata) {
  ByteVector out;
  out.reserve(kDroPayloadSize);
  ByteWriter writer(out);
  writer.u16(kVersion);
  writer.f32(metadata.radius);
  writer.u8(static_cast<std::uint8_t>(metadata.metric));
  return out;
}

DroMetadata decode_dro_metadata_payload(ByteSpan payload) {
  // Only a minimum length is required; bytes past the seventh are not read.
  if (payload.size() < kDroPayloadSize) throw CoreError::validation("dro metadata section too short");
  ByteReader reader(payload);
  const std::uint16_t version = reader.u16();
  if (version != kVersion) throw CoreError::validation("unsupported dro metadata version: " + std::to_string(version));
  DroMetadata metadata;
  metadata.radius = reader.f32();
  if (!finite_non_negative(metadata.radius)) throw CoreError::validation("dro metadata radius must be finite and >= 0");
  const std::uint8_t metric = reader.u8();
  // The metric byte must equal Wasserstein's value exactly; any other byte is rejected.
  if (metric != static_cast<std::uint8_t>(DroMetric::Wasserstein)) {
    throw CoreError::validation("unsupported dro metadata metric kind: " + std::to_string(metric));
  }
  return metadata;
}

std::optional<DroMetadata> decode_optional_dro_metadata_artifact_section(ModelSections sections) {
  const ModelArtifactSection* section = find_optional_section(sections, ModelSectionKind::DroMetadata);
  if (section == nullptr) return std::nullopt;
  return decode_dro_metadata_payload(section->payload);
}

ByteVector encode_neutralization_metadata_payload(const NeutralizationMetadata& metadata) {
  ByteVector out;
  out.reserve(kNeutralizationPayloadSize);
  ByteWriter writer(out);
  writer.u16(kVersion);
  writer.u8(static_cast<std::uint8_t>(metadata.kind));
  writer.f32(metadata.ridge_lambda);
  writer.f32(metadata.split_penalty);
  return out;
}

NeutralizationMetadata decode_neutralization_metadata_payload(ByteSpan payload) {
  // As with DRO, any payload of 11 bytes or more passes; fields are read in the order the encoder
  // writes them: kind, ridge_lambda, split_penalty.
  if (payload.size() < kNeutralizationPayloadSize) {
    throw CoreError::validation("neutralization metadata section too short");
  }
  ByteReader reader(payload);
  const std::uint16_t version = reader.u16();
  if (version != kVersion) {
    throw CoreError::validation("unsupported neutralization metadata version: " + std::to_string(version));
  }
  const std::uint8_t kind = reader.u8();
  // A kind byte above SplitPenalty's value is rejected before the cast, so the cast only ever
  // receives bytes up to that value.
  if (kind > static_cast<std::uint8_t>(NeutralizationKind::SplitPenalty)) {
    throw CoreError::validation("unsupported neutralization metadata kind: " + std::to_string(kind));
  }
  NeutralizationMetadata metadata;
  metadata.kind = static_cast<NeutralizationKind>(kind);
  metadata.ridge_lambda = reader.f32();
  if (!finite_non_negative(metadata.ridge_lambda)) {
    throw CoreError::validation("neutralization metadata ridge_lambda must be finite and >= 0");
  }
  metadata.split_penalty = reader.f32();
  if (!finite_non_negative(metadata.split_penalty)) {
    throw CoreError::validation("neutralization metadata split_penalty must be finite and >= 0");
  }
  return metadata;
}

std::optional<NeutralizationMetadata> decode_optional_neutralization_metadata_artifact_section(
    ModelSections sections) {
  // A missing section gives nullopt rather than an error.
  const ModelArtifactSection* section = find_optional_section(sections, ModelSectionKind::NeutralizationMetadata);
  if (section == nullptr) return std::nullopt;
  return decode_neutralization_metadata_payload(section->payload);
}

}  // namespace quorlane
