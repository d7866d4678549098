// Runs a callable and hands back the EngineError it throws, if any.
#pragma once

#include <optional>

#include "model/error.h"

namespace quorlane::testing {

template <class Fn>
std::optional<EngineError> capture_engine_error(Fn&& fn) {
  try {
    fn();
  } catch (const EngineError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace quorlane::testing
