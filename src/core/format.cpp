#include "core/format.h"

#include <charconv>
#include <cmath>

namespace quorlane {
namespace {

template <typename T>
std::string format_shortest_fixed(T value) {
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

}  // namespace quorlane
