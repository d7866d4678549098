// Helpers shared by the objective tests: error capture and small reference
// computations in f64.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/error.h"

namespace quorlane::testing {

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

}  // namespace quorlane::testing
