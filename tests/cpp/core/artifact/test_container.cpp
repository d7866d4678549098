/*
 * Tests the versioned model artifact container: the writer's byte layout, how the reader rebuilds
 * metadata and sections from those bytes, and the reader's error messages. The layout is a 16-byte
 * header (magic, format version, section count, metadata length), one 20-byte descriptor per
 * section (u32 kind id, u64 absolute offset, u64 length), the metadata JSON text, and then the
 * payloads back to back. The tests also cover contract validation as its own call, the
 * Trees/PredictorLayout compatibility report with its error text, and lookup of optional sections
 * by kind, where a second section of the same kind is an error.
 */
#include "core/artifact/container.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/artifact/artifact_bytes.h"
#include "core/artifact/error_capture.h"

namespace quorlane {
namespace {

using namespace testing_bytes;
using testing_errors::serialization_message;

// A default ModelMetadata; the tests expect the writer to turn it into the kMinimalMetadata text
// and the reader to turn that text back into it.
ModelMetadata minimal_metadata() { return ModelMetadata{}; }

// Overwrites the u64 at `at` (little-endian).
void patch_u64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  // The caller must make sure bytes reaches at + 8. The low byte goes first, so 0x0102 puts 0x02
  // at at and 0x01 at at + 1.
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Same little-endian write for a 4-byte field, used for the header counts and lengths.
void patch_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(ContainerTest, WriterProducesTheDocumentedLayout) {
  const std::vector<ModelSectionInput> sections = {
      {ModelSectionKind::Trees, {1, 2, 3}},
      {ModelSectionKind::DroMetadata, {9}},
  };
  const Bytes written = serialize_model_artifact_v1(minimal_metadata(), sections);

  // Expected bytes assembled field by field.
  const std::uint64_t payload_start = 16 + 2 * 20 + kMinimalMetadata.size();
  Bytes expected;
  put_text(expected, "QRLN");
  // Format version, then section count, then metadata byte length.
  put_u32(expected, 1);
  put_u32(expected, 2);
  put_u32(expected, static_cast<std::uint32_t>(kMinimalMetadata.size()));
  // First descriptor: kind id 1 (Trees), its absolute offset, then its length.
  put_u32(expected, 1);
  put_u64(expected, payload_start);
  put_u64(expected, 3);
  // DroMetadata is written with id 10.
  put_u32(expected, 10);
  put_u64(expected, payload_start + 3);
  put_u64(expected, 1);
  put_text(expected, kMinimalMetadata);
  expected.insert(expected.end(), {1, 2, 3, 9});
  EXPECT_EQ(written, expected);

  // The reader returns the stored metadata text, the parsed contract, and for each section its
  // kind, its absolute offset and its payload bytes.
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(written);
  EXPECT_EQ(parsed.metadata_json, kMinimalMetadata);
  EXPECT_EQ(parsed.contract.metadata, minimal_metadata());
  ASSERT_EQ(parsed.sections.size(), 2u);
  EXPECT_EQ(parsed.sections[0].kind, ModelSectionKind::Trees);
  EXPECT_EQ(parsed.sections[0].offset, payload_start);
  EXPECT_EQ(parsed.sections[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(parsed.sections[1].kind, ModelSectionKind::DroMetadata);
  EXPECT_EQ(parsed.sections[1].offset, payload_start + 3);
  EXPECT_EQ(parsed.sections[1].payload, (Bytes{9}));
}

TEST(ContainerTest, UnknownKindsKeepTheirIdsThroughReadAndWrite) {
  // raw_artifact writes any ids. 0, 15 and 4000000000 match no known kind, while 1 is Trees, so
  // known and unknown ids are mixed in one table.
  const Bytes original = raw_artifact(kMinimalMetadata, {{0, {7}}, {15, {8, 8}}, {1, {5}}, {4000000000u, {6}}});
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(original);
  ASSERT_EQ(parsed.sections.size(), 4u);
  EXPECT_TRUE(is_unknown_section_kind(parsed.sections[0].kind));
  EXPECT_EQ(section_kind_name(parsed.sections[0].kind), "Unknown(0)");
  EXPECT_EQ(section_kind_name(parsed.sections[1].kind), "Unknown(15)");
  EXPECT_EQ(section_kind_name(parsed.sections[2].kind), "Trees");
  EXPECT_EQ(section_kind_name(parsed.sections[3].kind), "Unknown(4000000000)");

  std::vector<ModelSectionInput> again;
  // Writing the parsed kinds again must give the original bytes exactly, so an unknown kind keeps
  // its numeric id through the round trip.
  for (const auto& section : parsed.sections) again.emplace_back(section.kind, section.payload);
  EXPECT_EQ(serialize_model_artifact_v1(parsed.contract.metadata, again), original);
}

TEST(ContainerTest, KindNamesFollowTheIdTable) {
  const char* names[] = {"Trees",           "PredictorLayout",         "ShapAux",       "CategoricalState",
                         "NodeDebugStats",  "MultiClassTrees",         "NativeCategoricalSplits",
                         "MorphMetadata",   "LinearLeafCoefficients",  "DroMetadata",   "FeatureBaseline",
                         "DartTreeWeights", "MultiOutputLeafValues",   "NeutralizationMetadata"};
  // Ids 1 through 14 map in order onto the names table, so names[id - 1] is the expected name.
  for (std::uint32_t id = 1; id <= 14; ++id) {
    EXPECT_FALSE(is_unknown_section_kind(section_kind_from_id(id)));
    EXPECT_EQ(section_kind_name(section_kind_from_id(id)), names[id - 1]);
  }
}

TEST(ContainerTest, WriterErrors) {
  const std::vector<ModelSectionInput> none;
  // The writer needs at least one section, although the reader accepts an artifact with none.
  EXPECT_EQ(serialization_message([&] { serialize_model_artifact_v1(minimal_metadata(), none); }),
            "model artifact requires at least one section");
  const std::vector<ModelSectionInput> empty_payload = {{ModelSectionKind::Trees, {1}}, {ModelSectionKind::ShapAux, {}}};
  EXPECT_EQ(serialization_message([&] { serialize_model_artifact_v1(minimal_metadata(), empty_payload); }),
            "section payload cannot be empty");
  // The writer also checks the metadata's own format_version and accepts only 1.
  ModelMetadata version_two;
  version_two.format_version = 2;
  const std::vector<ModelSectionInput> one = {{ModelSectionKind::Trees, {1}}};
  EXPECT_EQ(serialization_message([&] { serialize_model_artifact_v1(version_two, one); }),
            "metadata format_version 2, expected 1");
}

TEST(ContainerTest, ReaderErrors) {
  const Bytes valid = raw_artifact(kMinimalMetadata, {{1, {1, 2, 3, 4}}});
  // One section, so payloads start after 16 + 20 bytes and the metadata. In valid, the
  // descriptor's kind sits at 16, its offset at 20 and its length at 28, and the metadata text
  // starts at 36.
  const std::size_t payload_start = 16 + 20 + kMinimalMetadata.size();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    std::string message;
  };
  // Each case mutates a copy of valid. 15 bytes is one short of the header, and 35 cuts the
  // descriptor that ends at 36. A huge section count or metadata length is reported as truncation,
  // not as an arithmetic fault. UTF-8 indices count from the metadata start. For the overflow
  // case, the offset payload_start plus the length max - payload_start + 1 wraps to zero, so the
  // sum is caught before any bounds check.
  const Case cases[] = {
      {"fifteen bytes", [](Bytes& b) { b.resize(15); }, "artifact too small to contain model header"},
      {"magic", [](Bytes& b) { b[3] = 'X'; }, "model header magic mismatch"},
      {"format version", [](Bytes& b) { patch_u32(b, 4, 2); }, "unsupported format_version 2, expected 1"},
      {"descriptor table cut", [](Bytes& b) { b.resize(35); }, "artifact truncated in section descriptor table"},
      {"huge section count", [](Bytes& b) { patch_u32(b, 8, 0xFFFFFFFFu); },
       "artifact truncated in section descriptor table"},
      {"metadata cut", [](Bytes& b) { b.resize(40); }, "artifact truncated in metadata payload"},
      {"huge metadata length", [](Bytes& b) { patch_u32(b, 12, 0xFFFFFFFFu); }, "artifact truncated in metadata payload"},
      {"metadata not utf8", [](Bytes& b) { b[36 + 2] = 0xFF; },
       "metadata json is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"metadata cut utf8", [](Bytes& b) { b[36 + 2] = 0xE2; b[36 + 3] = 0x82; b[36 + 4] = 'x'; },
       "metadata json is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 2"},
      {"zero length", [](Bytes& b) { patch_u64(b, 28, 0); }, "section length must be greater than 0"},
      {"offset before start", [=](Bytes& b) { patch_u64(b, 20, payload_start - 1); },
       "section offset " + std::to_string(payload_start - 1) + " precedes payload start " +
           std::to_string(payload_start)},
      {"offset gap", [=](Bytes& b) { patch_u64(b, 20, payload_start + 1); },
       "section offsets must be contiguous and ordered (expected " + std::to_string(payload_start) + ", found " +
           std::to_string(payload_start + 1) + ")"},
      {"offset overflow", [=](Bytes& b) { patch_u64(b, 28, std::numeric_limits<std::uint64_t>::max() - payload_start + 1); },
       "section offset overflow"},
      {"payload past end", [](Bytes& b) { b.pop_back(); }, "artifact truncated in section payload"},
      {"length past end", [](Bytes& b) { patch_u64(b, 28, 1ull << 40); }, "artifact truncated in section payload"},
  };
  for (const auto& c : cases) {
    Bytes bytes = valid;
    c.mutate(bytes);
    // The streamed name shows which case failed.
    EXPECT_EQ(serialization_message([&] { deserialize_model_artifact_v1(bytes); }), c.message) << c.name;
  }
}

TEST(ContainerTest, MetadataErrorsPassThroughAndComeBeforeTheContract) {
  // 16 bytes, no sections, no metadata: the empty text fails in the parser.
  Bytes header;
  put_text(header, "QRLN");
  put_u32(header, 1);
  put_u32(header, 0);
  put_u32(header, 0);
  EXPECT_EQ(serialization_message([&] { deserialize_model_artifact_v1(header); }),
            "expected literal '{\"format_version\":' at index 0");

  // The container header says version 1 but the metadata says 2. The metadata's own check produces
  // the error, with its own wording, before the contract is validated.
  const Bytes version_two = raw_artifact(
      R"({"format_version":2,"feature_names":[],"trained_device":"cpu"})", {{1, {1}}});
  EXPECT_EQ(serialization_message([&] { deserialize_model_artifact_v1(version_two); }),
            "metadata format_version 2, expected 1");
}

TEST(ContainerTest, ZeroSectionsAndTrailingBytesAreAccepted) {
  // Zero sections are accepted when reading.
  const ParsedModelArtifactV1 empty = deserialize_model_artifact_v1(raw_artifact(kMinimalMetadata, {}));
  EXPECT_TRUE(empty.sections.empty());

  Bytes padded = raw_artifact(kMinimalMetadata, {{2, {4, 5}}});
  // Bytes after the last payload are ignored and do not change the parsed section.
  padded.insert(padded.end(), {0xAA, 0xBB, 0xCC});
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(padded);
  ASSERT_EQ(parsed.sections.size(), 1u);
  EXPECT_EQ(parsed.sections[0].payload, (Bytes{4, 5}));
}

TEST(ContainerTest, MetadataTextIsKeptAsStored) {
  // Spaces around tokens, a space inside a name, and a leading space and trailing newline around
  // the object.
  const std::string spaced = " { \"format_version\" : 1 , \"feature_names\" : [ \"a b\" ] , \"trained_device\" : \"cpu\" }\n";
  const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(raw_artifact(spaced, {{1, {1}}}));
  EXPECT_EQ(parsed.metadata_json, spaced);
  EXPECT_EQ(parsed.contract.metadata.feature_names, std::vector<std::string>{"a b"});
  // metadata_json_len counts the stored bytes, whitespace included.
  EXPECT_EQ(parsed.contract.metadata_json_len, spaced.size());
}

TEST(ContainerTest, ContractChecksInOrder) {
  ModelIoContractV1 contract;
  contract.section_count = 1;
  contract.metadata_json_len = 10;
  // Offset 46 is 16 header bytes plus one 20-byte descriptor plus 10 metadata bytes, so the only
  // section starts exactly at the payload start.
  contract.sections = {{ModelSectionKind::Trees, 46, 4}};
  EXPECT_NO_THROW(validate_model_contract_v1(contract));

  struct Case {
    std::function<void(ModelIoContractV1&)> mutate;
    std::string message;
  };
  // Each case breaks one rule of the otherwise valid contract. The last one adds a second
  // descriptor and raises section_count to match, so the table grows to 40 bytes. That moves the
  // payload start to 16 + 40 + 10 = 66 and leaves the first section's offset 46 before it.
  const Case cases[] = {
      {[](ModelIoContractV1& c) { c.magic = 0; }, "model contract magic mismatch"},
      {[](ModelIoContractV1& c) { c.format_version = 3; }, "unsupported format_version 3, expected 1"},
      {[](ModelIoContractV1& c) { c.section_count = 2; }, "section table length 1 does not match header section_count 2"},
      {[](ModelIoContractV1& c) { c.sections.push_back({ModelSectionKind::ShapAux, 40, 1}); c.section_count = 2; },
       "section offset 46 precedes payload start 66"},
  };
  for (const auto& c : cases) {
    ModelIoContractV1 broken = contract;
    c.mutate(broken);
    EXPECT_EQ(serialization_message([&] { validate_model_contract_v1(broken); }), c.message);
  }
  ModelIoContractV1 none;
  // A default-constructed contract also validates.
  EXPECT_NO_THROW(validate_model_contract_v1(none));
}

// Each section gets offset 0, length 1 and payload {0}. The report and lookup tests below differ
// only in the kinds.
std::vector<ModelArtifactSection> sections_of(std::initializer_list<ModelSectionKind> kinds) {
  std::vector<ModelArtifactSection> sections;
  for (auto kind : kinds) sections.push_back({kind, 0, 1, {0}});
  return sections;
}

TEST(ContainerTest, CompatibilityReport) {
  using K = ModelSectionKind;
  struct Case {
    std::vector<ModelArtifactSection> sections;
    RequiredSectionCompatibilityReport report;
  };
  // The report holds the Trees count, the PredictorLayout count and three flags. Exactly one of
  // each sets the first and third flags, whatever their order or other sections. A lone Trees sets
  // the second and third flags. Trees with another section but no PredictorLayout sets none. A
  // duplicate of either clears all three. MultiClassTrees does not count as Trees, and an empty
  // list gives all zeros.
  const Case cases[] = {
      {sections_of({K::Trees, K::PredictorLayout}), {1, 1, true, false, true}},
      {sections_of({K::PredictorLayout, K::CategoricalState, K::Trees, K::ShapAux}), {1, 1, true, false, true}},
      {sections_of({K::Trees}), {1, 0, false, true, true}},
      {sections_of({K::Trees, K::CategoricalState}), {1, 0, false, false, false}},
      {sections_of({K::Trees, K::PredictorLayout, K::Trees}), {2, 1, false, false, false}},
      {sections_of({K::Trees, K::PredictorLayout, K::PredictorLayout}), {1, 2, false, false, false}},
      {sections_of({K::MultiClassTrees, K::PredictorLayout}), {0, 1, false, false, false}},
      {{}, {0, 0, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(required_section_compatibility_report(c.sections), c.report);

  // Both mode messages end with the two counts from the report.
  const RequiredSectionCompatibilityReport report{2, 0, false, false, false};
  EXPECT_EQ(format_required_section_mode_error(report, ArtifactCompatibilityMode::Strict),
            "strict compatibility mode requires exactly one Trees and one PredictorLayout section (found Trees=2, "
            "PredictorLayout=0)");
  EXPECT_EQ(format_required_section_mode_error(report, ArtifactCompatibilityMode::LegacyCompatible),
            "legacy-compatible mode only supports strict dual-section artifacts or legacy Trees-only artifacts "
            "(found Trees=2, PredictorLayout=0)");
}

TEST(ContainerTest, OptionalLookupFindsOneAndRejectsADuplicate) {
  using K = ModelSectionKind;
  const auto sections = sections_of({K::Trees, K::FeatureBaseline, K::PredictorLayout});
  // The match is returned as a pointer into the given vector, and a missing kind gives nullptr.
  EXPECT_EQ(find_optional_section(sections, K::FeatureBaseline), &sections[1]);
  EXPECT_EQ(find_optional_section(sections, K::DroMetadata), nullptr);
  const auto doubled = sections_of({K::FeatureBaseline, K::Trees, K::FeatureBaseline});
  EXPECT_EQ(serialization_message([&] { find_optional_section(doubled, K::FeatureBaseline); }),
            "model artifact contains duplicate FeatureBaseline sections");
  // Unknown kinds with equal ids count as duplicates, and the message names them by id.
  const auto unknown = sections_of({section_kind_from_id(99), section_kind_from_id(99)});
  EXPECT_EQ(serialization_message([&] { find_optional_section(unknown, section_kind_from_id(99)); }),
            "model artifact contains duplicate Unknown(99) sections");
}

}  // namespace
}  // namespace quorlane
