/*
 * Writes the artifact's metadata JSON in one compact form and reads it back. The reader first
 * removes whitespace outside strings. It then walks the compact text left to right, matching the
 * key literals the writer emits. Each helper takes the current index and returns the index after
 * what it consumed, and any mismatch throws with the failing index. The device label is converted
 * only after the whole text has parsed.
 */
#include "core/artifact/metadata_json.h"

#include <tuple>

#include "core/error.h"

namespace quorlane {
namespace {

// Every key literal after the first carries its leading comma, so writer and reader agree on
// separators as well as on key names.
constexpr std::string_view kOpen = "{\"format_version\":";
constexpr std::string_view kFeatureNames = ",\"feature_names\":";
constexpr std::string_view kTrainedDevice = ",\"trained_device\":";
constexpr std::string_view kObjective = ",\"objective\":";
constexpr std::string_view kNumClasses = ",\"num_classes\":";

// Length of the well-formed UTF-8 sequence starting at text[index], or 0 when
// the bytes there do not form one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t index) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(index);
  std::size_t length;
  // These ranges reject overlong forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as malformed and gives 0.
  if (text.size() - index < length) return 0;
  if (byte(index + 1) < low || byte(index + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(index + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Code point of a well-formed sequence of the given length.
char32_t decode_code_point(std::string_view text, std::size_t index, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[index + i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Compaction ahead of the parse: drops whitespace outside strings. Quote and
// backslash are ASCII and never occur inside a multi-byte sequence, so string
// tracking can run on bytes; only whitespace outside strings needs decoded
// code points.
std::string strip_whitespace_outside_strings(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  bool in_string = false;
  bool escape_pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      compact += c;
      // The byte after a backslash is copied unexamined, so an escaped quote inside a string does
      // not end it.
      if (escape_pending) {
        escape_pending = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escape_pending = true;
      }
      ++i;
      continue;
    }
    // Malformed bytes outside a string are kept as they are; the literal matching that follows
    // then rejects them.
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      compact += c;
      ++i;
      continue;
    }
    if (!is_unicode_white_space(decode_code_point(text, i, length))) {
      compact.append(text.substr(i, length));
      // Only an ASCII quote, a one-byte sequence, can open a string.
      if (c == '"') in_string = true;
    }
    i += length;
  }
  if (in_string || escape_pending) throw CoreError::serialization("metadata json has unterminated string");
  return compact;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  out += escape_json_string(text);
  out += '"';
}

}  // namespace

std::string escape_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Other control characters and non-ASCII bytes are copied unchanged. parse_quoted_string accepts
  // exactly these five escapes, so the two functions round-trip.
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string serialize_metadata_json(const ModelMetadata& metadata) {
  std::string out(kOpen);
  out += std::to_string(metadata.format_version);
  out += kFeatureNames;
  out += '[';
  for (std::size_t i = 0; i < metadata.feature_names.size(); ++i) {
    if (i > 0) out += ',';
    append_quoted(out, metadata.feature_names[i]);
  }
  // The opening quote is part of this literal, which matches the reader's kTrainedDevice followed
  // by parse_quoted_string.
  out += "],\"trained_device\":\"";
  out += device_metadata_label(metadata.trained_device);
  out += "\",\"objective\":";
  append_quoted(out, metadata.objective);
  // num_classes is written only when set, which matches the reader's optional last key.
  if (metadata.num_classes) {
    out += kNumClasses;
    out += std::to_string(*metadata.num_classes);
  }
  out += '}';
  return out;
}

std::size_t consume_literal(std::string_view text, std::size_t index, std::string_view literal) {
  // Testing index > size first makes an out-of-range start a serialization error instead of the
  // std::out_of_range that substr would throw.
  if (index > text.size() || text.substr(index, literal.size()) != literal) {
    throw CoreError::serialization("expected literal '" + std::string(literal) + "' at index " + std::to_string(index));
  }
  return index + literal.size();
}

std::pair<std::string, std::size_t> parse_quoted_string(std::string_view text, std::size_t index) {
  if (index >= text.size() || text[index] != '"') {
    throw CoreError::serialization("expected quoted string at index " + std::to_string(index));
  }
  std::string value;
  std::size_t i = index + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return {std::move(value), i + 1};
    if (c != '\\') {
      value += c;
      ++i;
      continue;
    }
    // A backslash as the last character leaves the string unterminated.
    if (i + 1 >= text.size()) break;
    const char escaped = text[i + 1];
    switch (escaped) {
      case '"': value += '"'; break;
      case '\\': value += '\\'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      default: {
        // The message shows the unsupported escape as its whole UTF-8 character, or as one byte
        // when the bytes there are malformed.
        const std::size_t length = utf8_sequence_length(text, i + 1);
        const std::string shown(text.substr(i + 1, length == 0 ? 1 : length));
        throw CoreError::serialization("unsupported escape sequence '\\" + shown + "'");
      }
    }
    i += 2;
  }
  throw CoreError::serialization("unterminated quoted string");
}

std::pair<std::uint32_t, std::size_t> parse_u32(std::string_view text, std::size_t index) {
  std::size_t end = index;
  std::uint64_t value = 0;
  bool too_large = false;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    // Once the limit is passed, digits are still skipped but no longer added, so "4294967296" is
    // reported as too large. value stays below 2^32 before each multiply, so it cannot overflow.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint64_t>(text[end] - '0');
      if (value > 0xFFFFFFFFull) too_large = true;
    }
    ++end;
  }
  if (end == index) throw CoreError::serialization("expected unsigned integer at index " + std::to_string(index));
  if (too_large) throw CoreError::serialization("invalid integer: number too large to fit in target type");
  return {static_cast<std::uint32_t>(value), end};
}

ModelMetadata deserialize_metadata_json(std::string_view text) {
  const std::string compact = strip_whitespace_outside_strings(text);
  const std::string_view s = compact;
  const auto next_is = [&](std::size_t index, char c) { return index < s.size() && s[index] == c; };

  ModelMetadata metadata;
  std::size_t i = consume_literal(s, 0, kOpen);
  std::tie(metadata.format_version, i) = parse_u32(s, i);
  i = consume_literal(s, i, kFeatureNames);
  i = consume_literal(s, i, "[");
  // An empty list is "[]". Otherwise names are separated by single commas, and a trailing comma
  // fails in parse_quoted_string.
  if (next_is(i, ']')) {
    ++i;
  } else {
    while (true) {
      auto [name, after] = parse_quoted_string(s, i);
      metadata.feature_names.push_back(std::move(name));
      if (next_is(after, ',')) {
        i = after + 1;
      } else if (next_is(after, ']')) {
        i = after + 1;
        break;
      } else {
        throw CoreError::serialization("expected ',' or ']' at index " + std::to_string(after));
      }
    }
  }
  i = consume_literal(s, i, kTrainedDevice);
  std::string device_label;
  std::tie(device_label, i) = parse_quoted_string(s, i);
  // A comma after the device label must begin the objective key, so num_classes is accepted only
  // after objective; when objective is absent, the default stays.
  if (next_is(i, ',')) {
    i = consume_literal(s, i, kObjective);
    std::tie(metadata.objective, i) = parse_quoted_string(s, i);
  }
  if (next_is(i, ',')) {
    i = consume_literal(s, i, kNumClasses);
    std::uint32_t num_classes;
    std::tie(num_classes, i) = parse_u32(s, i);
    metadata.num_classes = num_classes;
  }
  i = consume_literal(s, i, "}");
  if (i != s.size()) throw CoreError::serialization("unexpected trailing content in metadata json");
  // This is done last, so a structural fault is always reported as a serialization error before an
  // unsupported label raises a validation error.
  metadata.trained_device = parse_device_metadata_label(device_label);
  return metadata;
}

}  // namespace quorlane
