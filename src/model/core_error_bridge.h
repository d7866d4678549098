// Runs a core codec or the container and passes its CoreError on unchanged
// inside EngineError::Core; engine errors go through as they are.
#pragma once

#include <utility>

#include "core/error.h"
#include "model/error.h"

namespace quorlane {

template <typename Fn>
auto with_core_errors_wrapped(Fn&& fn) -> decltype(std::forward<Fn>(fn)()) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const CoreError& error) {
    throw EngineError(error);
  }
}

// fn(args...) with the same wrapping, for calls of a core decoder.
template <typename Fn, typename... Args>
auto call_wrapping_core(Fn&& fn, Args&&... args) {
  return with_core_errors_wrapped([&] { return std::forward<Fn>(fn)(std::forward<Args>(args)...); });
}

}  // namespace quorlane
