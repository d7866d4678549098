// The error value of the predictor: a wrapped CoreError from the container or
// a section decoder, or a bare message about the caller's input or the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorlane {

class PredictorError : public std::exception {
 public:
  enum class Kind { Core, InvalidInput, InvalidModel };

  PredictorError(Kind kind, std::string message);
  explicit PredictorError(CoreError core);

  static PredictorError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
  static PredictorError invalid_model(std::string message) { return {Kind::InvalidModel, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // The bare message; for Kind::Core the wrapped error's display text.
  const std::string& message() const noexcept { return message_; }
  const std::optional<CoreError>& core() const noexcept { return core_; }
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const PredictorError& other) const noexcept {
    return kind_ == other.kind_ && message_ == other.message_ && core_ == other.core_;
  }

 private:
  Kind kind_;
  std::string message_;
  std::optional<CoreError> core_;
};

}  // namespace quorlane
