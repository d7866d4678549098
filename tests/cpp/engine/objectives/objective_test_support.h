// Helpers shared by the objective tests: error capture, special values,
// random inputs and group layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/error.h"

namespace quorlane::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// The display text of the EngineError the callable throws, or "<no error>".
template <class Fn>
std::string engine_error_text(Fn&& fn) {
  try {
    fn();
  } catch (const EngineError& error) {
    return error.what();
  }
  return "<no error>";
}

inline std::string contract(const std::string& message) { return "contract violation: " + message; }
inline std::string core_validation(const std::string& message) {
  return "core error: validation error: " + message;
}
inline std::string invalid_config(const std::string& message) { return "invalid config: " + message; }

inline std::vector<float> uniform_values(std::size_t count, float lo, float hi, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

inline std::vector<float> integer_values(std::size_t count, int lo, int hi, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(dist(rng));
  return values;
}

// Group ids giving consecutive groups of the given sizes.
inline std::vector<std::uint32_t> ids_for_sizes(const std::vector<std::size_t>& sizes) {
  std::vector<std::uint32_t> ids;
  for (std::size_t g = 0; g < sizes.size(); ++g) ids.insert(ids.end(), sizes[g], static_cast<std::uint32_t>(g));
  return ids;
}

}  // namespace quorlane::testing
