// Number formatting shared by every message that embeds a value.
#pragma once

#include <cstdint>
#include <string>

namespace quorlane {

// The shortest decimal that reads back as the same f32, without exponent
// notation: 2.0f -> "2", 0.1f -> "0.1", 1e-7f -> "0.0000001", -0.0f -> "-0",
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_f32(float value);

// The same for f64.
std::string format_f64(double value);

// Decimal text of a 128-bit unsigned value, for messages that print a product
// of two 64-bit counts exactly (std::to_string has no overload for it).
std::string format_u128(unsigned __int128 value);

// The exact product of two counts, for such messages.
inline std::string format_product(std::uint64_t a, std::uint64_t b) {
  return format_u128(static_cast<unsigned __int128>(a) * b);
}

// The hint a length message about f32 input appends when the input's length
// is what values of another width give where float32 ones are read (counted
// in bytes or in values, both alike): exactly twice the `expected` length
// (float64), half of it (float16, int16) or a quarter of it (uint8, int8,
// bool). Empty otherwise.
std::string float32_input_hint(unsigned __int128 given, unsigned __int128 expected);

}  // namespace quorlane
