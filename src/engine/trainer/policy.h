// The training policy under which a fit's iteration controls are built.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorlane {

// Manual: the controls come straight from the parameters. Auto: the trainer
// tightens them from the size and spread of the data.
enum class TrainingPolicy : std::uint8_t { Manual = 0, Auto = 1 };

// "manual" / "auto".
std::string_view training_policy_name(TrainingPolicy policy) noexcept;

}  // namespace quorlane
