/*
 * Writes and reads the model artifact container. The writer places payloads back to back after the
 * header, descriptor table and metadata JSON, runs the resulting contract through
 * validate_model_contract_v1, and then emits the bytes in that same order. The reader parses the
 * header and table, checks and parses the metadata text, runs the same validation, and only then
 * copies each payload out. Both directions therefore share one set of layout rules. The
 * compatibility report and find_optional_section work on the parsed section list to tell which
 * sections are present.
 */
#include "core/artifact/container.h"

#include <array>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace quorlane {
namespace {

// The entries must stay in enumeration order, because section_kind_name looks up this table with
// id minus one (Trees, id 1, is at index 0).
constexpr std::array<std::string_view, 14> kSectionKindNames = {
    "Trees",         "PredictorLayout",        "ShapAux",     "CategoricalState",      "NodeDebugStats",
    "MultiClassTrees", "NativeCategoricalSplits", "MorphMetadata", "LinearLeafCoefficients", "DroMetadata",
    "FeatureBaseline", "DartTreeWeights",       "MultiOutputLeafValues", "NeutralizationMetadata",
};

std::string version_mismatch(std::uint32_t found) {
  return "unsupported format_version " + std::to_string(found) + ", expected " + std::to_string(kArtifactFormatVersion);
}

// The first UTF-8 fault of `bytes` as text ("invalid utf-8 sequence of 1
// bytes from index 3", "incomplete utf-8 byte sequence from index 7"), or
// nothing when the bytes are well-formed UTF-8.
std::optional<std::string> utf8_error(ByteSpan bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    // The narrowed first-continuation ranges reject overlong forms after E0 and F0, surrogates
    // after ED and code points above U+10FFFF after F4. Lead bytes C0, C1, F5 to FF and stray
    // continuation bytes fail at once.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      // A sequence cut off by the end of the input gets the "incomplete" message; a wrong byte
      // inside the input gets "invalid".
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const std::uint8_t b = bytes[i + k];
      const bool ok = k == 1 ? (b >= low && b <= high) : ((b & 0xC0) == 0x80);
      // k is the number of bytes accepted before the bad one, lead byte included. For example, E2
      // followed by 28 fails at k = 1 and reads "invalid utf-8 sequence of 1 bytes from index i".
      if (!ok) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace

std::string section_kind_name(ModelSectionKind kind) {
  // Unknown ids are handled first, so the table index below stays between 0 and 13; id 0 gives
  // "Unknown(0)".
  if (is_unknown_section_kind(kind)) return "Unknown(" + std::to_string(section_kind_id(kind)) + ")";
  return std::string(kSectionKindNames[section_kind_id(kind) - 1]);
}

void validate_model_contract_v1(const ModelIoContractV1& contract) {
  if (contract.magic != kArtifactMagic) throw CoreError::serialization("model contract magic mismatch");
  if (contract.format_version != kArtifactFormatVersion) {
    throw CoreError::serialization(version_mismatch(contract.format_version));
  }
  // The metadata carries its own format_version, so a writer given metadata with any version other
  // than 1 fails here.
  if (contract.metadata.format_version != kArtifactFormatVersion) {
    throw CoreError::serialization("metadata format_version " + std::to_string(contract.metadata.format_version) +
                                   ", expected " + std::to_string(kArtifactFormatVersion));
  }
  if (contract.sections.size() != contract.section_count) {
    throw CoreError::serialization("section table length " + std::to_string(contract.sections.size()) +
                                   " does not match header section_count " + std::to_string(contract.section_count));
  }
  // Cannot overflow: both counts are u32.
  const std::uint64_t payload_start = kArtifactHeaderSize + kSectionDescriptorSize * contract.section_count +
                                      static_cast<std::uint64_t>(contract.metadata_json_len);
  // Payloads must start right after the metadata text and follow one another with no gaps: with 2
  // sections and 40 bytes of JSON, payload_start is 16 + 40 + 40 = 96, the first offset must be 96
  // and, if its length is 10, the second must be 106.
  std::uint64_t expected = payload_start;
  for (const auto& section : contract.sections) {
    if (section.length == 0) throw CoreError::serialization("section length must be greater than 0");
    // The contiguity check below would also catch this case, because expected never drops below
    // payload_start; testing it first gives the more specific message.
    if (section.offset < payload_start) {
      throw CoreError::serialization("section offset " + std::to_string(section.offset) + " precedes payload start " +
                                     std::to_string(payload_start));
    }
    if (section.offset != expected) {
      throw CoreError::serialization("section offsets must be contiguous and ordered (expected " +
                                     std::to_string(expected) + ", found " + std::to_string(section.offset) + ")");
    }
    const auto next = checked_add(section.offset, section.length);
    if (!next) throw CoreError::serialization("section offset overflow");
    expected = *next;
  }
}

ByteVector serialize_model_artifact_v1(const ModelMetadata& metadata, std::span<const ModelSectionInput> sections) {
  if (sections.empty()) throw CoreError::serialization("model artifact requires at least one section");
  const std::string metadata_json = serialize_metadata_json(metadata);
  if (metadata_json.size() > 0xFFFFFFFFull) throw CoreError::serialization("metadata json length exceeds u32::MAX");
  if (sections.size() > 0xFFFFFFFFull) throw CoreError::serialization("section count exceeds u32::MAX");

  ModelIoContractV1 contract;
  contract.section_count = static_cast<std::uint32_t>(sections.size());
  contract.metadata_json_len = static_cast<std::uint32_t>(metadata_json.size());
  contract.metadata = metadata;
  contract.sections.reserve(sections.size());
  // running starts at the payload start and ends as the total artifact size, which is why the
  // output is reserved with it below.
  std::uint64_t running = kArtifactHeaderSize + kSectionDescriptorSize * sections.size() + metadata_json.size();
  for (const auto& [kind, payload] : sections) {
    if (payload.empty()) throw CoreError::serialization("section payload cannot be empty");
    contract.sections.push_back({kind, running, payload.size()});
    const auto next = checked_add(running, payload.size());
    if (!next) throw CoreError::serialization("section offset overflow");
    running = *next;
  }
  // Applies the reader's rules to the freshly built contract, so a bad layout or metadata version
  // is refused before any byte is written.
  validate_model_contract_v1(contract);

  ByteVector out;
  out.reserve(static_cast<std::size_t>(running));
  ByteWriter writer(out);
  // The write order must match the offsets computed above: header, descriptors, metadata text,
  // then the payloads in list order.
  writer.u32(kArtifactMagic);
  writer.u32(kArtifactFormatVersion);
  writer.u32(contract.section_count);
  writer.u32(contract.metadata_json_len);
  for (const auto& descriptor : contract.sections) {
    writer.u32(section_kind_id(descriptor.kind));
    writer.u64(descriptor.offset);
    writer.u64(descriptor.length);
  }
  out.insert(out.end(), metadata_json.begin(), metadata_json.end());
  for (const auto& section : sections) writer.bytes(section.second);
  return out;
}

ParsedModelArtifactV1 deserialize_model_artifact_v1(ByteSpan bytes) {
  if (bytes.size() < kArtifactHeaderSize) throw CoreError::serialization("artifact too small to contain model header");
  // The magic is compared as four ASCII bytes, so no byte order is involved; header reading then
  // starts at offset 4.
  if (!(bytes[0] == 'Q' && bytes[1] == 'R' && bytes[2] == 'L' && bytes[3] == 'N')) {
    throw CoreError::serialization("model header magic mismatch");
  }
  ByteReader header(bytes, 4);
  const std::uint32_t format_version = header.u32();
  if (format_version != kArtifactFormatVersion) throw CoreError::serialization(version_mismatch(format_version));
  const std::uint32_t section_count = header.u32();
  const std::uint32_t metadata_json_len = header.u32();

  // Both sums stay far below 2^64: the counts are u32.
  const std::uint64_t table_end = kArtifactHeaderSize + kSectionDescriptorSize * section_count;
  // The whole table must be present before any descriptor is read, so the table reads below cannot
  // run past the input.
  if (bytes.size() < table_end) throw CoreError::serialization("artifact truncated in section descriptor table");

  ParsedModelArtifactV1 parsed;
  auto& contract = parsed.contract;
  contract.magic = kArtifactMagic;
  contract.format_version = format_version;
  contract.section_count = section_count;
  contract.metadata_json_len = metadata_json_len;
  // The table is proven present, so this reserve is bounded by the input size.
  contract.sections.reserve(section_count);
  ByteReader table(bytes, kArtifactHeaderSize);
  for (std::uint32_t i = 0; i < section_count; ++i) {
    ModelSectionDescriptor descriptor;
    // Ids outside 1 to 14 become unknown kinds that keep their id.
    descriptor.kind = section_kind_from_id(table.u32());
    descriptor.offset = table.u64();
    descriptor.length = table.u64();
    contract.sections.push_back(descriptor);
  }

  const std::uint64_t metadata_end = table_end + metadata_json_len;
  if (bytes.size() < metadata_end) throw CoreError::serialization("artifact truncated in metadata payload");
  const ByteSpan metadata_bytes = bytes.subspan(static_cast<std::size_t>(table_end), metadata_json_len);
  // The bytes are checked before parsing, so invalid text is reported as a UTF-8 fault with its
  // index rather than as a parse error.
  if (auto fault = utf8_error(metadata_bytes)) {
    throw CoreError::serialization("metadata json is not valid UTF-8: " + *fault);
  }
  parsed.metadata_json.assign(metadata_bytes.begin(), metadata_bytes.end());
  contract.metadata = deserialize_metadata_json(parsed.metadata_json);
  // Validation waits until after the metadata parse because the contract includes the metadata's
  // own format_version.
  validate_model_contract_v1(contract);

  parsed.sections.reserve(contract.sections.size());
  for (const auto& descriptor : contract.sections) {
    // Validation proves the offsets are contiguous but not that they lie within the input, so each
    // payload end is checked against the real size here.
    const auto end = checked_add(descriptor.offset, descriptor.length);
    if (!end) throw CoreError::serialization("section range overflow");
    if (*end > bytes.size()) throw CoreError::serialization("artifact truncated in section payload");
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(descriptor.offset);
    parsed.sections.push_back({descriptor.kind, descriptor.offset, descriptor.length,
                               ByteVector(first, first + static_cast<std::ptrdiff_t>(descriptor.length))});
  }
  return parsed;
}

RequiredSectionCompatibilityReport required_section_compatibility_report(ModelSections sections) {
  RequiredSectionCompatibilityReport report;
  for (const auto& section : sections) {
    if (section.kind == ModelSectionKind::Trees) ++report.trees_count;
    if (section.kind == ModelSectionKind::PredictorLayout) ++report.predictor_layout_count;
  }
  // With zero Trees sections or more than one, every flag stays false. Trees, PredictorLayout and
  // ShapAux together are strict compatible; Trees alone is legacy Trees-only; Trees plus ShapAux
  // is neither.
  if (report.trees_count == 1) {
    report.strict_compatible = report.predictor_layout_count == 1;
    report.legacy_trees_only = report.predictor_layout_count == 0 && sections.size() == 1;
    report.legacy_compatible = report.strict_compatible || report.legacy_trees_only;
  }
  return report;
}

std::string format_required_section_mode_error(const RequiredSectionCompatibilityReport& report,
                                               ArtifactCompatibilityMode mode) {
  const std::string found = "(found Trees=" + std::to_string(report.trees_count) +
                            ", PredictorLayout=" + std::to_string(report.predictor_layout_count) + ")";
  if (mode == ArtifactCompatibilityMode::Strict) {
    return "strict compatibility mode requires exactly one Trees and one PredictorLayout section " + found;
  }
  return "legacy-compatible mode only supports strict dual-section artifacts or legacy Trees-only artifacts " + found;
}

// The scan keeps going after a match, so a duplicate anywhere in the list throws. The returned
// pointer points into the caller's span.
const ModelArtifactSection* find_optional_section(ModelSections sections, ModelSectionKind kind) {
  const ModelArtifactSection* found = nullptr;
  for (const auto& section : sections) {
    if (section.kind != kind) continue;
    if (found != nullptr) {
      throw CoreError::serialization("model artifact contains duplicate " + section_kind_name(kind) + " sections");
    }
    found = &section;
  }
  return found;
}

}  // namespace quorlane
