// The text of the EngineError a call throws, for the training library tests.
#pragma once

#include <functional>
#include <string>

#include "model/error.h"

namespace quorlane::testing {

// The error's display text (its variant prefix and message), or "no error".
inline std::string engine_error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "no error";
}

// The error's message alone, or "no error".
inline std::string engine_error_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& e) {
    return e.message();
  }
  return "no error";
}

}  // namespace quorlane::testing
