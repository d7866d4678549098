// The metadata JSON text of a model artifact.
//
// This is not general JSON: the writer produces one fixed compact form and
// the reader accepts exactly that form (keys in a fixed order, two optional
// trailing keys, five string escapes), with any whitespace outside strings.
// A general JSON library would accept and emit different text, so both
// directions are written by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dataset.h"

namespace quorlane {

struct ModelMetadata {
  std::uint32_t format_version = 1;
  // One name per model feature; loaders take the feature count from its length.
  std::vector<std::string> feature_names;
  Device trained_device = Device::Cpu;
  // "squared_error" when the key is absent from the text.
  std::string objective = "squared_error";
  // Present only for multi-class models.
  std::optional<std::uint32_t> num_classes;

  bool operator==(const ModelMetadata&) const = default;
};

// The fixed compact form: no whitespace, keys in the order format_version,
// feature_names, trained_device, objective, num_classes (only when set).
std::string serialize_metadata_json(const ModelMetadata& metadata);

// Reads the form above, with whitespace (Unicode White_Space) allowed outside
// strings. Throws CoreError::Serialization for structural faults and
// CoreError::Validation for an unsupported device label.
ModelMetadata deserialize_metadata_json(std::string_view text);

// Replaces backslash, double quote, line feed, carriage return and tab with
// their two-character escapes; everything else is copied.
std::string escape_json_string(std::string_view text);

// The string starting with a double quote at `index`, unescaped, and the
// index just after its closing quote.
std::pair<std::string, std::size_t> parse_quoted_string(std::string_view text, std::size_t index);

// The index just after `literal`, which must stand at `index`.
std::size_t consume_literal(std::string_view text, std::size_t index, std::string_view literal);

// The decimal number starting at `index` and the index after its last digit.
std::pair<std::uint32_t, std::size_t> parse_u32(std::string_view text, std::size_t index);

}  // namespace quorlane
