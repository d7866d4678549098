// The error value of the data model and the artifact container.
//
// Every fallible core operation throws a CoreError; what() is the display
// text: the variant's prefix followed by the message.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorlane {

class CoreError : public std::exception {
 public:
  enum class Kind { InvalidConfig, Validation, Io, Serialization, NotImplemented };

  CoreError(Kind kind, std::string message);

  static CoreError invalid_config(std::string message) { return {Kind::InvalidConfig, std::move(message)}; }
  static CoreError validation(std::string message) { return {Kind::Validation, std::move(message)}; }
  static CoreError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static CoreError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  static CoreError not_implemented(std::string message) { return {Kind::NotImplemented, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // "validation error: row_count must be greater than 0"
  const std::string& display() const noexcept { return display_; }
  // Validation("row_count must be greater than 0")
  std::string debug() const;
  const char* what() const noexcept override { return display_.c_str(); }

  static std::string_view prefix(Kind kind) noexcept;
  static std::string_view variant_name(Kind kind) noexcept;

  bool operator==(const CoreError& other) const noexcept {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  Kind kind_;
  std::string message_;
  std::string display_;
};

// The message as a quoted string with its special characters escaped, the
// way a derived debug form prints a string payload.
std::string debug_quote(std::string_view text);

}  // namespace quorlane
