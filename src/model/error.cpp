/*
 * Builds EngineError values. Each constructor fixes the display text once, from the kind's prefix
 * and the message, so what() and display() return the same stored string. debug() puts the kind
 * name around either the wrapped error's debug form or the quoted message.
 */
#include "model/error.h"

namespace quorlane {

EngineError::EngineError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), display_(std::string(prefix(kind)) + message_) {}

// message_ is declared before core_, so it reads core.display() before core is moved from;
// reordering the members would read a moved-from value.
EngineError::EngineError(CoreError core)
    : kind_(Kind::Core), message_(core.display()), core_(std::move(core)),
      display_(std::string(prefix(Kind::Core)) + message_) {}

std::string_view EngineError::prefix(Kind kind) noexcept {
  switch (kind) {
    case Kind::Core: return "core error: ";
    case Kind::InvalidConfig: return "invalid config: ";
    case Kind::ContractViolation: return "contract violation: ";
    case Kind::BackendUnavailable: return "backend unavailable: ";
    case Kind::NotImplemented: return "not implemented: ";
  }
  return "";
}

std::string_view EngineError::variant_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Core: return "Core";
    case Kind::InvalidConfig: return "InvalidConfig";
    case Kind::ContractViolation: return "ContractViolation";
    case Kind::BackendUnavailable: return "BackendUnavailable";
    case Kind::NotImplemented: return "NotImplemented";
  }
  return "";
}

std::string EngineError::debug() const {
  std::string out(variant_name(kind_));
  out += '(';
  out += core_ ? core_->debug() : debug_quote(message_);
  out += ')';
  return out;
}

}  // namespace quorlane
