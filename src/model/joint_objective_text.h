// The objective text of a joint multi-output model, "joint_multi_output[K]":
// the trainer writes it, and the joint predictor reads the output count K
// from it when the model holds no split to read K from.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane {

// "joint_multi_output[" + K in decimal + "]".
std::string joint_objective_text(std::size_t n_outputs);

// K of a text written by joint_objective_text (decimal digits only, no sign,
// no leading zero unless K is 0, and within std::size_t); none for any other
// text.
std::optional<std::size_t> joint_objective_output_count(std::string_view objective) noexcept;

}  // namespace quorlane
