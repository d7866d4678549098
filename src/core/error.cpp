/*
 * Builds the display text of each error from a per-kind prefix and the message. It also renders
 * the debug form Variant("message"), with debug_quote escaping the message.
 */
#include "core/error.h"

#include <cstdio>

namespace quorlane {

CoreError::CoreError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), display_(std::string(prefix(kind)) + message_) {}

std::string_view CoreError::prefix(Kind kind) noexcept {
  switch (kind) {
    case Kind::InvalidConfig: return "invalid config: ";
    case Kind::Validation: return "validation error: ";
    case Kind::Io: return "io error: ";
    case Kind::Serialization: return "serialization error: ";
    case Kind::NotImplemented: return "not implemented: ";
  }
  // A kind outside the enumerators gets an empty prefix.
  return "";
}

std::string_view CoreError::variant_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::InvalidConfig: return "InvalidConfig";
    case Kind::Validation: return "Validation";
    case Kind::Io: return "Io";
    case Kind::Serialization: return "Serialization";
    case Kind::NotImplemented: return "NotImplemented";
  }
  return "";
}

std::string CoreError::debug() const {
  std::string out(variant_name(kind_));
  out += '(';
  out += debug_quote(message_);
  out += ')';
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Reading bytes as unsigned char keeps bytes of 0x80 and above out of the control-character
  // test, so UTF-8 bytes are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quorlane
