// Captures the error a call throws so tests can compare kind and message.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/error.h"

namespace quorlane::testing_errors {

// The CoreError thrown by fn, or nothing (with a test failure) when fn
// returns normally or throws something else.
template <typename Fn>
std::optional<CoreError> core_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const CoreError& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected exception: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "expected a CoreError";
  return std::nullopt;
}

template <typename Fn>
std::string serialization_message(Fn&& fn) {
  const auto error = core_error_of(fn);
  if (!error) return "<none>";
  EXPECT_EQ(error->kind(), CoreError::Kind::Serialization) << error->display();
  return error->message();
}

template <typename Fn>
std::string validation_message(Fn&& fn) {
  const auto error = core_error_of(fn);
  if (!error) return "<none>";
  EXPECT_EQ(error->kind(), CoreError::Kind::Validation) << error->display();
  return error->message();
}

}  // namespace quorlane::testing_errors
