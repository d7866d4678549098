// The error value of the categorical encoders.
//
// InvalidInput carries the encoder's own message ("invalid input: ...");
// Core wraps a data-model error unchanged ("core error: ...").
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace quorlane {

class CategoricalError : public std::exception {
 public:
  enum class Kind { InvalidInput, Core };

  static CategoricalError invalid_input(std::string message) {
    return CategoricalError(Kind::InvalidInput, std::move(message), std::nullopt);
  }
  explicit CategoricalError(CoreError core)
      : CategoricalError(Kind::Core, core.display(), std::optional<CoreError>(std::move(core))) {}

  Kind kind() const noexcept { return kind_; }
  // The own message; for Kind::Core the wrapped error's display text.
  const std::string& message() const noexcept { return message_; }
  const std::optional<CoreError>& core() const noexcept { return core_; }
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  CategoricalError(Kind kind, std::string message, std::optional<CoreError> core)
      : kind_(kind),
        message_(std::move(message)),
        core_(std::move(core)),
        display_((kind_ == Kind::InvalidInput ? "invalid input: " : "core error: ") + message_) {}

  Kind kind_;
  std::string message_;
  std::optional<CoreError> core_;
  std::string display_;
};

}  // namespace quorlane
