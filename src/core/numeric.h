// Small numeric helpers shared across the engine.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace quorlane {

// Float to integer conversion that saturates at the integer type's bounds and
// maps NaN to 0 (a plain static_cast is undefined outside the range).
template <std::integral Int, std::floating_point Float>
constexpr Int saturating_cast(Float value) noexcept {
  if (std::isnan(value)) return 0;
  constexpr auto lo = static_cast<long double>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<long double>(std::numeric_limits<Int>::max());
  const auto v = static_cast<long double>(value);
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);  // truncates toward zero
}

// max/min that ignore a NaN operand (fmaxf semantics): NaN only when both are.
inline float max_ignoring_nan(float a, float b) noexcept { return std::fmax(a, b); }
inline float min_ignoring_nan(float a, float b) noexcept { return std::fmin(a, b); }

}  // namespace quorlane
