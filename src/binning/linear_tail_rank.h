// The linear-tail rank plan: under the Linear strategy, a feature whose
// central values (about 10 % in from each end) span at most a fraction of its
// full range is binned by rank instead, since linear bins would crowd those
// values into a few bins. Switched on by QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorlane {

struct LinearTailRankPlan {
  std::vector<bool> flags;                         // true: bin this feature by rank
  std::vector<std::vector<float>> sorted_values;   // per feature, ascending
};

inline constexpr float kDefaultLinearTailCoreSpanRatio = 0.1f;

// One flag per sorted list (see the file comment); `threshold` is the largest
// central-span ratio that still flags a feature.
std::vector<bool> derive_linear_tail_rank_plan(std::span<const std::vector<float>> sorted_values, float threshold);

// Both read the environment on every call; nothing is cached.
bool linear_tail_rank_enabled_from_env();
float linear_tail_core_span_ratio_threshold_from_env();

// The parsers behind them; std::nullopt stands for an unset variable.
bool parse_linear_tail_rank_switch(std::optional<std::string_view> raw);
float parse_linear_tail_core_span_ratio(std::optional<std::string_view> raw);

}  // namespace quorlane
