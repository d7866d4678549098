/*
 * Reads experiment settings from the process environment: a value counts only when it is strict
 * UTF-8, is trimmed of Unicode white space, and is then either matched against a switch's on-words
 * or parsed as a non-negative f32. The number grammar is checked here before strtof_c_locale
 * converts, so the conversion only rounds. Switches never throw; a malformed number throws
 * InvalidConfig, and read_split_env_overrides reads its four numbers in a fixed order, stopping at
 * the first error.
 */
#include "engine/trainer/switches.h"

#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/number_text.h"
#include "model/error.h"

namespace quorlane {
namespace {

// One decoded code point and the byte range [begin, end) it occupies, so trimming can cut the
// original bytes at code-point boundaries.
struct DecodedChar {
  std::size_t begin;
  std::size_t end;
  char32_t code;
};

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above
// U+10FFFF. Absent when the bytes are not valid UTF-8.
std::optional<std::vector<DecodedChar>> decode_utf8(std::string_view text) {
  std::vector<DecodedChar> out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t code = 0;
    // minimum is the smallest code point that needs this length, and anything below it is an
    // overlong form; E0 80 80 decodes to 0, which is below 0x800, so it is rejected.
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
      minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is invalid.
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = byte(i + k);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    // Leads up to F4 can still overshoot: F4 90 80 80 decodes to 0x110000 and is rejected.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    out.push_back({i, i + length, code});
    i += length;
  }
  return out;
}

// The White_Space property of Unicode.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::string> read_env_utf8(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!decode_utf8(value)) return std::nullopt;
  return value;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto decoded = decode_utf8(text);
  if (!decoded) return text;
  const auto& chars = *decoded;
  std::size_t first = 0;
  while (first < chars.size() && is_unicode_whitespace(chars[first].code)) ++first;
  if (first == chars.size()) return text.substr(0, 0);
  std::size_t last = chars.size();
  while (last > first && is_unicode_whitespace(chars[last - 1].code)) --last;
  const std::size_t begin = chars[first].begin;
  // Indices count code points and offsets count bytes: for NBSP, space, '5', space (bytes C2 A0 20
  // 35 20), first is 2 and last is 3, which gives bytes 3..4, "5".
  return text.substr(begin, chars[last - 1].end - begin);
}

bool toggle_text_enabled(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  std::string lowered(trimmed);
  for (char& c : lowered) c = ascii_lower(c);
  // Only whole words match: " on " is true, while "enabled" and "2" are false.
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

std::optional<float> parse_env_f32_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  // A sign is dropped for NaN: "-nan" gives a quiet NaN.
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  if (!is_decimal_literal(body)) return std::nullopt;
  // The grammar is checked above; strtof only does the correctly rounded
  // conversion (overflow gives infinity, underflow zero or a subnormal).
  const std::string owned(text);
  char* end = nullptr;
  const float value = strtof_c_locale(owned, &end);
  // Text that the conversion did not consume makes the value absent.
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return value;
}

bool env_toggle_enabled(const char* name) {
  const auto value = read_env_utf8(name);
  return value && toggle_text_enabled(*value);
}

float parse_nonnegative_env_f32(const char* name) {
  const auto value = read_env_utf8(name);
  if (!value) return 0.0f;
  const std::string_view trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return 0.0f;
  const auto parsed = parse_env_f32_text(trimmed);
  if (!parsed) throw EngineError::invalid_config(std::string(name) + " must be a finite, non-negative f32 value");
  const float v = *parsed;
  // -0.0 is not below 0.0, so it passes and is returned as -0.0.
  if (!std::isfinite(v) || v < 0.0f) throw EngineError::invalid_config(std::string(name) + " must be finite and >= 0");
  return v;
}

SplitEnvOverrides read_split_env_overrides() {
  SplitEnvOverrides out;
  // The order matters: a throw here leaves the later three variables unread.
  out.lambda_l2 = parse_nonnegative_env_f32(kEnvSplitL2);
  out.lambda_l1 = parse_nonnegative_env_f32(kEnvSplitL1);
  out.min_child_hessian = parse_nonnegative_env_f32(kEnvMinChildHess);
  out.min_abs_leaf_value = parse_nonnegative_env_f32(kEnvSplitMinLeafMagnitude);
  return out;
}

bool experiment_leaf_refinement_enabled() { return env_toggle_enabled(kEnvEnableLeafRefinement); }

bool experiment_force_manual_policy_enabled() { return env_toggle_enabled(kEnvForceManualPolicy); }

}  // namespace quorlane
