/*
 * Decides which features the Linear strategy bins by rank, and reads the two environment switches
 * that control this. derive_linear_tail_rank_plan flags features from their sorted values. The
 * switch and ratio parsers trim Unicode white space, fall back to off or to the default ratio on
 * anything unparsable, and call getenv on every read.
 */
#include "binning/linear_tail_rank.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/numeric.h"
#include "core/parallel.h"

namespace quorlane {
namespace {

constexpr const char* kRankSwitch = "QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK";
constexpr const char* kRatioSwitch = "QUORLANE_EXPERIMENT_LINEAR_TAIL_CORE_SPAN_RATIO";

// Decodes one UTF-8 code point at text[pos]; returns its length, 0 when the
// bytes are not valid UTF-8 (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Callers must pass pos < text.size(); only the continuation bytes are bounds-checked.
  const unsigned char lead = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // Continuation bytes 0x80–0xBF and bytes 0xF8–0xFF cannot start a code point.
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Rejects overlong forms such as 0xC0 0x80, values past U+10FFFF (lead bytes 0xF5–0xF7 reach
  // this point) and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_unicode_white_space(char32_t c) {
  // These are the code points of the Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The value with leading and trailing Unicode white space removed, or
// std::nullopt when it is not valid UTF-8.
std::optional<std::string_view> trim_unicode(std::string_view text) {
  // begin marks the first non-space code point and end the byte after the last one. Invalid UTF-8
  // anywhere fails the whole value, and an all-space value yields an empty view.
  std::size_t pos = 0, begin = std::string_view::npos, end = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, pos, cp);
    if (len == 0) return std::nullopt;
    if (!is_unicode_white_space(cp)) {
      if (begin == std::string_view::npos) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  if (begin == std::string_view::npos) return std::string_view{};
  return text.substr(begin, end - begin);
}

std::optional<std::string_view> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// A decimal f32 as a strict whole-text parse (optional sign, digits with an
// optional point and exponent); std::nullopt when the text is not one.
std::optional<float> parse_decimal_f32(std::string_view text) {
  // from_chars accepts no '+', so one is stripped here and a second, as in "++1", is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  float value = 0.0f;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ptr != text.data() + text.size()) return std::nullopt;
  // from_chars leaves value untouched on out-of-range input, so strtof supplies the saturated
  // result; "1e60" becomes infinity.
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as zero or a subnormal.
    return std::strtof(std::string(text).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<bool> derive_linear_tail_rank_plan(std::span<const std::vector<float>> sorted_values, float threshold) {
  const std::size_t features = sorted_values.size();
  // Uses char rather than bool because vector<bool> packs flags into shared words, so parallel
  // writes to neighbouring features would race.
  std::vector<char> flags(features, 0);
  parallel_for(features, region_threads(), [&](std::size_t f) {
    const std::vector<float>& s = sorted_values[f];
    const std::size_t n = s.size();
    // Features with at most 4 values or a near-zero range are never flagged.
    if (n <= 4) return;
    const float range = s[n - 1] - s[0];
    if (range <= 1e-6f) return;
    // The cut index is computed in f32, like the rest of the plan.
    std::size_t i = saturating_cast<std::size_t>(std::floor(static_cast<float>(n) * 0.1f));
    // Example: n = 20 gives i = 2. With values 0..18 followed by 1000, the ratio is (17 - 2) /
    // 1000 = 0.015, which is flagged under the default 0.1.
    if (i == 0) i = 1;
    if (2 * i >= n) return;
    const float ratio = (s[n - 1 - i] - s[i]) / range;
    // A non-finite ratio, which comes from an overflowing difference, leaves the feature
    // unflagged.
    flags[f] = std::isfinite(ratio) && ratio <= threshold;
  });
  return std::vector<bool>(flags.begin(), flags.end());
}

bool parse_linear_tail_rank_switch(std::optional<std::string_view> raw) {
  if (!raw) return false;
  const auto trimmed = trim_unicode(*raw);
  if (!trimmed) return false;
  std::string lowered(*trimmed);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only ASCII letters are lower-cased. Any other text, including invalid UTF-8, reads as off.
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

float parse_linear_tail_core_span_ratio(std::optional<std::string_view> raw) {
  if (!raw) return kDefaultLinearTailCoreSpanRatio;
  const auto trimmed = trim_unicode(*raw);
  if (!trimmed) return kDefaultLinearTailCoreSpanRatio;
  const auto value = parse_decimal_f32(*trimmed);
  if (!value || !std::isfinite(*value)) return kDefaultLinearTailCoreSpanRatio;
  // Finite values are clamped to [0, 1]. Unset, unparsable or infinite text gives the default.
  if (*value < 0.0f) return 0.0f;
  if (*value > 1.0f) return 1.0f;
  return *value;
}

bool linear_tail_rank_enabled_from_env() { return parse_linear_tail_rank_switch(read_env(kRankSwitch)); }

float linear_tail_core_span_ratio_threshold_from_env() {
  return parse_linear_tail_core_span_ratio(read_env(kRatioSwitch));
}

}  // namespace quorlane
