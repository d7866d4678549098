/*
 * Checks the three text forms of EngineError. what() gives the display text, and a wrapped
 * CoreError adds a "core error: " prefix that message() leaves out. debug() nests the kind name
 * around the quoted message, as in Core(Validation("...")), and the table covers the remaining
 * kinds' displays.
 */
#include <gtest/gtest.h>

#include "model/error.h"

namespace quorlane {
namespace {

TEST(EngineErrorTest, DisplayAndDebugForms) {
  const EngineError wrapped(CoreError::validation("row_count must be greater than 0"));
  EXPECT_STREQ(wrapped.what(), "core error: validation error: row_count must be greater than 0");
  EXPECT_EQ(wrapped.message(), "validation error: row_count must be greater than 0");
  EXPECT_EQ(wrapped.debug(), "Core(Validation(\"row_count must be greater than 0\"))");

  // Each factory kind with its expected display prefix and debug form.
  struct Case {
    EngineError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {EngineError::invalid_config("rounds must be greater than 0"), "invalid config: rounds must be greater than 0",
       "InvalidConfig(\"rounds must be greater than 0\")"},
      {EngineError::contract_violation("c"), "contract violation: c", "ContractViolation(\"c\")"},
      {EngineError::backend_unavailable("b"), "backend unavailable: b", "BackendUnavailable(\"b\")"},
      {EngineError::not_implemented("n"), "not implemented: n", "NotImplemented(\"n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace quorlane
