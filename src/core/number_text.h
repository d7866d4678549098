// Numbers that arrive as text (environment switches, objective metadata):
// the literal grammar checked by hand and the correctly rounded conversion
// in the "C" locale, whatever locale the hosting process has set.
#pragma once

#include <string>
#include <string_view>

namespace quorlane {

char ascii_lower(char c) noexcept;

// Whether `text` equals `lower_word` (lower case) ignoring ASCII case.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) noexcept;

// Digits with an optional fraction (at least one mantissa digit before or
// after the point) and an optional exponent with digits; no sign.
bool is_decimal_literal(std::string_view body) noexcept;

// strtof of `text` with '.' as the decimal point (the process locale only
// when the "C" locale cannot be created); `end` as strtof's.
float strtof_c_locale(const std::string& text, char** end) noexcept;

}  // namespace quorlane
