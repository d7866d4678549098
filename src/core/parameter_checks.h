// The range checks of the training parameters: a predicate and the exact
// message of its failure. Each parameter's check is stated once, in the
// parameter table (training_parameters.h); the record's validator, the
// iteration controls, the parsers and the joint trainer run the same check
// and raise its message as their own error.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace quorlane {

// The value tests the checks use; plain f32 comparisons throughout.
namespace parameter_ranges {

// 0 < v <= 1; NaN fails.
inline bool in_unit_interval_open_closed(float v) noexcept { return v > 0.0f && v <= 1.0f; }
// Finite and not below zero; -0.0 passes.
inline bool finite_non_negative(float v) noexcept { return std::isfinite(v) && v >= 0.0f; }
// Finite and 0 < v < 1.
inline bool in_open_unit_interval(float v) noexcept { return std::isfinite(v) && v > 0.0f && v < 1.0f; }
// Finite and 0 <= v <= 1.
inline bool in_closed_unit_interval(float v) noexcept { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }
// Finite and 0 < v <= 1.
inline bool in_finite_unit_interval_open_closed(float v) noexcept {
  return std::isfinite(v) && v > 0.0f && v <= 1.0f;
}

template <class T>
bool positive(T v) noexcept {
  return v > 0;
}

// An absent value passes.
template <class T>
bool positive_when_set(const std::optional<T>& v) noexcept {
  return !v.has_value() || *v > 0;
}

template <class T>
bool at_least_two_when_set(const std::optional<T>& v) noexcept {
  return !v.has_value() || *v >= 2;
}

inline bool each_monotone_direction(const std::vector<std::int8_t>& values) noexcept {
  for (const std::int8_t c : values) {
    if (c < -1 || c > 1) return false;
  }
  return true;
}

inline bool each_finite_non_negative(const std::vector<float>& values) noexcept {
  for (const float w : values) {
    if (!finite_non_negative(w)) return false;
  }
  return true;
}

// The joint trainer's builders read 8-bit bins with 255 as the missing bin.
inline bool at_most_255(std::uint64_t v) noexcept { return v <= 255; }

}  // namespace parameter_ranges

// One parameter's check. `message` is the failure's text; "{}" in it stands
// for the value (floats in their shortest f32 form).
template <class Valid>
struct ParameterCheck {
  Valid valid;
  std::string_view message;

  // The failure message for `value`, or none when it passes.
  template <class T>
  std::optional<std::string> fault(const T& value) const {
    if (valid(value)) return std::nullopt;
    std::string text(message);
    // Only the messages of number checks print the value.
    if constexpr (std::is_arithmetic_v<T>) {
      if (const std::size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value_text(value));
    }
    return text;
  }

 private:
  template <class T>
  static std::string value_text(T value) {
    if constexpr (std::is_floating_point_v<T>) {
      return format_f32(static_cast<float>(value));
    } else {
      return std::to_string(value);
    }
  }
};

template <class Valid>
ParameterCheck(Valid, std::string_view) -> ParameterCheck<Valid>;

// A check whose failure message depends on what fails: `faults` gives the
// message, or none when the value passes.
template <class Faults>
struct ParameterFaults {
  Faults faults;

  template <class T>
  std::optional<std::string> fault(const T& value) const {
    return faults(value);
  }
};

template <class Faults>
ParameterFaults(Faults) -> ParameterFaults<Faults>;

// Interaction groups: at most 64, none empty, no index twice in one group
// (the same index may stand in several groups). The message names the first
// fault: the group count, the empty group, or the group and its first
// repeated index.
std::optional<std::string> interaction_constraints_fault(const std::vector<std::vector<std::uint32_t>>& groups);

// Throws CoreError::invalid_config with the check's message when `value`
// fails it; callers that raise another error read check.fault(value).
template <class Check, class T>
void require(const Check& check, const T& value) {
  if (std::optional<std::string> fault = check.fault(value)) throw CoreError::invalid_config(std::move(*fault));
}

}  // namespace quorlane
