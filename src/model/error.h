// The error value of the engine (tree building, objectives, trainer), also
// raised by the model codecs, the backend kernels and binning.
//
// EngineError either wraps a CoreError unchanged (Kind::Core) or carries its
// own message. what() is the display text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quorlane {

class EngineError : public std::exception {
 public:
  enum class Kind { Core, InvalidConfig, ContractViolation, BackendUnavailable, NotImplemented };

  EngineError(Kind kind, std::string message);
  explicit EngineError(CoreError core);

  static EngineError invalid_config(std::string message) { return {Kind::InvalidConfig, std::move(message)}; }
  static EngineError contract_violation(std::string message) { return {Kind::ContractViolation, std::move(message)}; }
  static EngineError backend_unavailable(std::string message) { return {Kind::BackendUnavailable, std::move(message)}; }
  static EngineError not_implemented(std::string message) { return {Kind::NotImplemented, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // The own message; for Kind::Core the wrapped error's display text.
  const std::string& message() const noexcept { return message_; }
  // The wrapped error, present exactly for Kind::Core.
  const std::optional<CoreError>& core() const noexcept { return core_; }
  // "core error: validation error: ..." / "contract violation: ..."
  const std::string& display() const noexcept { return display_; }
  // Core(Validation("...")) / ContractViolation("...")
  std::string debug() const;
  const char* what() const noexcept override { return display_.c_str(); }

  static std::string_view prefix(Kind kind) noexcept;
  static std::string_view variant_name(Kind kind) noexcept;

  bool operator==(const EngineError& other) const noexcept {
    return kind_ == other.kind_ && message_ == other.message_ && core_ == other.core_;
  }

 private:
  Kind kind_;
  std::string message_;
  std::optional<CoreError> core_;
  std::string display_;
};

// Throws EngineError::invalid_config with the message of a parameter's check
// (core/parameter_checks.h) when `value` fails it.
template <class Check, class T>
void require_config(const Check& check, const T& value) {
  if (std::optional<std::string> fault = check.fault(value)) throw EngineError::invalid_config(std::move(*fault));
}

}  // namespace quorlane
