// A failed allocation that says what could not be allocated and what to
// lower. It is a std::bad_alloc, so every handler of one handles it; the
// Python layer raises MemoryError with its text.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorlane {

class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(const std::string& message) : message_(message) {}
  const char* what() const noexcept override { return message_.what(); }

 private:
  std::runtime_error message_;  // a text whose copies share it and never throw
};

// Runs body() and returns what it returns. A std::bad_alloc it throws becomes
// an OutOfMemory with the text describe() returns (called only then); an
// OutOfMemory from deeper down, which names its own allocation, passes
// unchanged.
template <typename Describe, typename Body>
decltype(auto) naming_failed_allocations(Describe&& describe, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(std::forward<Describe>(describe)());
  }
}

}  // namespace quorlane
