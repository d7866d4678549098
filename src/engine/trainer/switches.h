// Experiment switches read from the process environment.
//
// Two kinds of variables change the trainer without touching the Python
// parameters: on/off switches and non-negative numbers. Every accessor reads
// the environment anew; nothing is cached, so a change between two training
// calls takes effect at the next fit. The trainer only reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlane {

inline constexpr const char* kEnvSplitL2 = "QUORLANE_EXPERIMENT_SPLIT_L2";
inline constexpr const char* kEnvSplitL1 = "QUORLANE_EXPERIMENT_SPLIT_L1";
inline constexpr const char* kEnvMinChildHess = "QUORLANE_EXPERIMENT_MIN_CHILD_HESS";
inline constexpr const char* kEnvSplitMinLeafMagnitude = "QUORLANE_EXPERIMENT_SPLIT_MIN_LEAF_MAGNITUDE";
inline constexpr const char* kEnvEnableLeafRefinement = "QUORLANE_EXPERIMENT_ENABLE_LEAF_REFINEMENT";
inline constexpr const char* kEnvForceManualPolicy = "QUORLANE_EXPERIMENT_FORCE_MANUAL_POLICY";

// The value of an environment variable when it is set and valid UTF-8;
// absent otherwise (an undecodable value counts as unset).
std::optional<std::string> read_env_utf8(const char* name);

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when `text`, trimmed and with A-Z lower-cased, is "1", "on", "yes" or
// "true". Exposed for testing; env_toggle_enabled applies it to the variable.
bool toggle_text_enabled(std::string_view text);

// Parses a trimmed number: optional sign, then digits with an optional
// fraction (".5" and "5." accepted, a lone "." not) and an optional exponent
// with at least one digit, or "inf" / "infinity" / "nan" in any case. Rounds to
// the nearest f32 (out-of-range magnitudes become infinity or zero). Absent
// when the text does not follow that grammar.
std::optional<float> parse_env_f32_text(std::string_view text);

// On/off switch: unset or undecodable is off; never fails.
bool env_toggle_enabled(const char* name);

// Non-negative number: unset, undecodable or blank gives 0.0. Throws
// EngineError::InvalidConfig "<name> must be a finite, non-negative f32 value"
// when the text is not a number, "<name> must be finite and >= 0" for NaN,
// infinities and negatives other than -0.0 (returned as it is).
float parse_nonnegative_env_f32(const char* name);

// The four split-search overrides in their read order. Reading stops at the
// first malformed variable, whose error is thrown.
struct SplitEnvOverrides {
  float lambda_l2 = 0.0f;
  float lambda_l1 = 0.0f;
  float min_child_hessian = 0.0f;
  float min_abs_leaf_value = 0.0f;
};
SplitEnvOverrides read_split_env_overrides();

// QUORLANE_EXPERIMENT_ENABLE_LEAF_REFINEMENT.
bool experiment_leaf_refinement_enabled();

// QUORLANE_EXPERIMENT_FORCE_MANUAL_POLICY.
bool experiment_force_manual_policy_enabled();

}  // namespace quorlane
