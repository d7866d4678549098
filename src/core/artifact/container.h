// The model artifact container: a 16-byte header, a directory of 20-byte
// section descriptors, the metadata JSON text and the section payloads, laid
// out back to back without gaps.
//
//   0  "QRLN"            8  section_count n     16        n x {u32 kind, u64 offset, u64 length}
//   4  format_version 1  12 metadata_json_len m 16 + 20n  metadata JSON, then the payloads
//
// The container never interprets a payload; each payload has its own codec.
// All errors are CoreError::Serialization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/metadata_json.h"

namespace quorlane {

// Section kinds by on-disk id. Any other id (0, or 15 and above) is an
// unknown kind that is kept with its id and written back unchanged, so the
// enumeration holds every u32 value.
enum class ModelSectionKind : std::uint32_t {
  Trees = 1,
  PredictorLayout = 2,
  ShapAux = 3,
  CategoricalState = 4,
  NodeDebugStats = 5,
  MultiClassTrees = 6,
  NativeCategoricalSplits = 7,
  MorphMetadata = 8,
  LinearLeafCoefficients = 9,
  DroMetadata = 10,
  FeatureBaseline = 11,
  DartTreeWeights = 12,
  MultiOutputLeafValues = 13,
  NeutralizationMetadata = 14,
};

constexpr std::uint32_t section_kind_id(ModelSectionKind kind) noexcept { return static_cast<std::uint32_t>(kind); }
constexpr ModelSectionKind section_kind_from_id(std::uint32_t id) noexcept { return static_cast<ModelSectionKind>(id); }
constexpr bool is_unknown_section_kind(ModelSectionKind kind) noexcept {
  return section_kind_id(kind) == 0 || section_kind_id(kind) > 14;
}

// The variant name ("Trees", "PredictorLayout", ...) or "Unknown(15)".
std::string section_kind_name(ModelSectionKind kind);

inline constexpr std::uint32_t kArtifactMagic = 0x4E4C5251;  // "QRLN" read as a little-endian u32
inline constexpr std::uint32_t kArtifactFormatVersion = 1;
inline constexpr std::uint64_t kArtifactHeaderSize = 16;
inline constexpr std::uint64_t kSectionDescriptorSize = 20;

struct ModelArtifactSection {
  ModelSectionKind kind;
  std::uint64_t offset = 0;  // absolute, from the start of the artifact
  std::uint64_t length = 0;
  ByteVector payload;  // exactly `length` bytes
};

struct ModelSectionDescriptor {
  ModelSectionKind kind;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const ModelSectionDescriptor&) const = default;
};

// What validate_model_contract_v1 checks: the header values, the parsed
// metadata and the descriptor table.
struct ModelIoContractV1 {
  std::uint32_t magic = kArtifactMagic;
  std::uint32_t format_version = kArtifactFormatVersion;
  std::uint32_t section_count = 0;  // as stated by the header
  std::uint32_t metadata_json_len = 0;
  ModelMetadata metadata;
  std::vector<ModelSectionDescriptor> sections;
};

struct ParsedModelArtifactV1 {
  ModelIoContractV1 contract;
  std::string metadata_json;  // exactly as stored, whitespace included
  std::vector<ModelArtifactSection> sections;  // descriptor order, unknown kinds included
};

using ModelSections = std::span<const ModelArtifactSection>;

struct RequiredSectionCompatibilityReport {
  std::size_t trees_count = 0;
  std::size_t predictor_layout_count = 0;
  bool strict_compatible = false;   // exactly one Trees and one PredictorLayout
  bool legacy_trees_only = false;   // the only section is one Trees section
  bool legacy_compatible = false;   // either of the two

  bool operator==(const RequiredSectionCompatibilityReport&) const = default;
};

enum class ArtifactCompatibilityMode : std::uint8_t { Strict = 0, LegacyCompatible = 1 };

// One section to write: its kind and its payload (never empty).
using ModelSectionInput = std::pair<ModelSectionKind, ByteVector>;

// Lays out and writes the artifact; offsets are assigned in list order.
ByteVector serialize_model_artifact_v1(const ModelMetadata& metadata, std::span<const ModelSectionInput> sections);

// Parses and checks the artifact. Bytes after the last payload are ignored.
ParsedModelArtifactV1 deserialize_model_artifact_v1(ByteSpan bytes);

void validate_model_contract_v1(const ModelIoContractV1& contract);

RequiredSectionCompatibilityReport required_section_compatibility_report(ModelSections sections);

std::string format_required_section_mode_error(const RequiredSectionCompatibilityReport& report,
                                               ArtifactCompatibilityMode mode);

// The lookup rule shared by every optional section: the one section of the
// kind, nullptr when there is none; a second one throws "model artifact
// contains duplicate {} sections" before any payload is decoded.
const ModelArtifactSection* find_optional_section(ModelSections sections, ModelSectionKind kind);

}  // namespace quorlane
