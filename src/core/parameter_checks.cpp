/*
 * Checks the interaction-constraint groups and returns the message of the first fault found, in
 * this order: too many groups, then an empty group or a repeated index, group by group.
 */
#include "core/parameter_checks.h"

namespace quorlane {

std::optional<std::string> interaction_constraints_fault(const std::vector<std::vector<std::uint32_t>>& groups) {
  if (groups.size() > 64) {
    return "interaction_constraints supports at most 64 groups (got " + std::to_string(groups.size()) + ")";
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    if (group.empty()) {
      return "interaction_constraints group " + std::to_string(g) +
             " is empty; groups must contain at least one feature index";
    }
    // Groups are short: a quadratic scan finds the first repeated index in
    // order without allocating.
    for (std::size_t i = 1; i < group.size(); ++i) {
      // Each entry is compared only with earlier positions, so in {3, 5, 3} the fault is reported
      // at the third entry and names 3.
      for (std::size_t j = 0; j < i; ++j) {
        if (group[j] == group[i]) {
          return "interaction_constraints group " + std::to_string(g) + " contains duplicate feature index " +
                 std::to_string(group[i]);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace quorlane
