// Runs a callable and hands back the CoreError it throws, if any.
#pragma once

#include <optional>

#include "core/error.h"

namespace quorlane::testing {

template <class Fn>
std::optional<CoreError> capture_core_error(Fn&& fn) {
  try {
    fn();
  } catch (const CoreError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace quorlane::testing
