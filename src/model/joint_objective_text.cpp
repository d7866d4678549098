/*
 * Writes and parses the joint multi-output objective text. Parsing strips the fixed prefix and
 * suffix and reads the count from the digits between them.
 */
#include "model/joint_objective_text.h"

#include <limits>

namespace quorlane {
namespace {

constexpr std::string_view kPrefix = "joint_multi_output[";
constexpr std::string_view kSuffix = "]";

}  // namespace

std::string joint_objective_text(std::size_t n_outputs) {
  return std::string(kPrefix) + std::to_string(n_outputs) + std::string(kSuffix);
}

std::optional<std::size_t> joint_objective_output_count(std::string_view objective) noexcept {
  if (!objective.starts_with(kPrefix) || !objective.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = objective.substr(kPrefix.size(), objective.size() - kPrefix.size() - kSuffix.size());
  // An empty count, or one like "07", is refused; "0" on its own is accepted.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::size_t count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Stops before count * 10 + digit could wrap past the largest std::size_t.
    if (count > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  return count;
}

}  // namespace quorlane
