/*
 * Text-to-number helpers: an ASCII-only case fold and comparison, a hand-written check of the
 * unsigned decimal literal grammar, and a strtof that reads '.' as the decimal point through a "C"
 * locale object made once per process.
 */
#include "core/number_text.h"

#include <locale.h>
#include <stdlib.h>

#include <cstdlib>

namespace quorlane {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

locale_t c_numeric_locale() noexcept {
  // Made on the first call and never freed. A null result from newlocale stays in the static, so
  // every later call falls back to the process locale.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) noexcept {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

bool is_decimal_literal(std::string_view body) noexcept {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  // Digits on both sides of the point count together, so ".5" and "5." pass and a lone "." fails.
  for (; i < body.size() && is_digit(body[i]); ++i) ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    for (; i < body.size() && is_digit(body[i]); ++i) ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  // An 'e' needs at least one digit after its optional sign: "1e" and "1e+" fail, and "1e-3"
  // passes.
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    for (; i < body.size() && is_digit(body[i]); ++i) ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over fails the literal, such as a leading sign or a trailing letter.
  return i == body.size();
}

float strtof_c_locale(const std::string& text, char** end) noexcept {
  const locale_t locale = c_numeric_locale();
  return locale != static_cast<locale_t>(nullptr) ? strtof_l(text.c_str(), end, locale)
                                                  : std::strtof(text.c_str(), end);
}

}  // namespace quorlane
