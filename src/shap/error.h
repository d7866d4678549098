// The error value of the SHAP library.
//
// InvalidInput covers problems with the caller's input (rows, binning-context
// lengths and arguments); Runtime covers problems with the model and failures
// inside the algorithms. what() is the message unchanged: it is the text the
// Python layer raises (ValueError for InvalidInput, RuntimeError otherwise).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quorlane {

class ShapError : public std::exception {
 public:
  enum class Kind { InvalidInput, Runtime };

  ShapError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static ShapError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
  static ShapError runtime(std::string message) { return {Kind::Runtime, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // "InvalidInput" / "Runtime"
  static std::string_view variant_name(Kind kind) noexcept {
    return kind == Kind::InvalidInput ? "InvalidInput" : "Runtime";
  }

  bool operator==(const ShapError& other) const noexcept {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace quorlane
