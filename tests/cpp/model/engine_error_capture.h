// Captures the EngineError a call throws.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/error.h"

namespace quorlane::testing_errors {

template <typename Fn>
std::optional<EngineError> engine_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const EngineError& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected exception: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "expected an EngineError";
  return std::nullopt;
}

// The message of the ContractViolation fn throws.
template <typename Fn>
std::string contract_message(Fn&& fn) {
  const auto error = engine_error_of(fn);
  if (!error) return "<none>";
  EXPECT_EQ(error->kind(), EngineError::Kind::ContractViolation) << error->display();
  return error->message();
}

// The display text of the wrapped CoreError of the EngineError::Core fn throws.
template <typename Fn>
std::string wrapped_core_display(Fn&& fn) {
  const auto error = engine_error_of(fn);
  if (!error) return "<none>";
  EXPECT_EQ(error->kind(), EngineError::Kind::Core) << error->display();
  return error->core() ? error->core()->display() : "<not core>";
}

}  // namespace quorlane::testing_errors
