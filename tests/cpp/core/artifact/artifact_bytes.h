// Hand assembly of artifact bytes for tests: little-endian appenders and a
// raw container builder that writes whatever header values it is given, so
// tests can produce both valid and malformed artifacts without the writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::testing_bytes {

using Bytes = std::vector<std::uint8_t>;

inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int s = 0; s < 64; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_f32(Bytes& out, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_u32(out, bits);
}
// Byte by byte: GCC 12 misreads a range insert into an empty vector as an
// overflow.
inline void put_text(Bytes& out, std::string_view text) {
  for (const char c : text) out.push_back(static_cast<std::uint8_t>(c));
}

inline Bytes u32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values) put_u32(out, v);
  return out;
}

struct RawSection {
  std::uint32_t kind_id;
  Bytes payload;
};

inline constexpr std::string_view kMinimalMetadata =
    R"({"format_version":1,"feature_names":[],"trained_device":"cpu","objective":"squared_error"})";

inline std::string metadata_with_features(std::size_t count) {
  std::string text = R"({"format_version":1,"feature_names":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"f" + std::to_string(i) + "\"";
  }
  return text + R"(],"trained_device":"cpu","objective":"squared_error"})";
}

// A well-formed container around the given metadata text and sections, with
// contiguous offsets starting at the payload start.
inline Bytes raw_artifact(std::string_view metadata, const std::vector<RawSection>& sections) {
  Bytes out;
  put_text(out, "QRLN");
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(sections.size()));
  put_u32(out, static_cast<std::uint32_t>(metadata.size()));
  std::uint64_t offset = 16 + 20 * sections.size() + metadata.size();
  for (const auto& section : sections) {
    put_u32(out, section.kind_id);
    put_u64(out, offset);
    put_u64(out, section.payload.size());
    offset += section.payload.size();
  }
  put_text(out, metadata);
  for (const auto& section : sections) out.insert(out.end(), section.payload.begin(), section.payload.end());
  return out;
}

}  // namespace quorlane::testing_bytes
