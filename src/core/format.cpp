/*
 * Formats floats as the shortest fixed-notation decimal that reads back exactly, formats 128-bit
 * unsigned values in decimal, and picks a hint for f32 length mismatches. Both float widths share
 * one template over std::to_chars, and integers are written digit by digit from the end of a stack
 * buffer.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>

namespace quorlane {
namespace {

template <typename T>
std::string format_shortest_fixed(T value) {
  // Non-finite values return before to_chars runs, so the buffer only ever holds finite digits; a
  // NaN's sign is dropped.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision gives the shortest digits that round
  // trip; the largest f64 needs 309 integer digits.
  char buf[400];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

}  // namespace

std::string format_f32(float value) { return format_shortest_fixed(value); }

std::string format_f64(double value) { return format_shortest_fixed(value); }

std::string format_u128(unsigned __int128 value) {
  char digits[40];  // 2^128 - 1 has 39 digits
  char* first = digits + sizeof digits;
  // A do-while writes at least one digit, so 0 gives "0"; 105 writes '5', '0', '1' backwards and
  // returns "105".
  do {
    *--first = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(first, digits + sizeof digits);
}

std::string float32_input_hint(unsigned __int128 given, unsigned __int128 expected) {
  // Divisions rather than products: no count overflows.
  if (expected == 0 || given == 0) return {};
  // Testing evenness before halving keeps an odd length from matching: given 800 with expected 400
  // gives the float64 hint, and 801 gives none.
  if (given % 2 == 0 && given / 2 == expected) {
    return "; the values must be float32 (4 bytes each): this is twice the expected length, as float64 values would "
           "be";
  }
  if (expected % 2 == 0 && expected / 2 == given) {
    return "; the values must be float32 (4 bytes each): this is half the expected length, as float16 or int16 "
           "values would be";
  }
  // Expected 400 with given 100 gives the quarter hint; equal lengths match no case, since
  // expected is never 0 here.
  if (expected % 4 == 0 && expected / 4 == given) {
    return "; the values must be float32 (4 bytes each): this is a quarter of the expected length, as uint8, int8 "
           "or bool values would be";
  }
  return {};
}

}  // namespace quorlane
