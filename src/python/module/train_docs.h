// The documentation texts of the five training functions: what each takes and
// returns, and every default, including the four that the text signatures
// print as "..." (rounds and the three constraint lists).
#pragma once

#include <string>
#include <vector>

#include "python/binding/arguments.h"
#include "training/training_arguments.h"

namespace quorlane::module {

// The text after the signature line: a paragraph on the form, then one line
// per parameter with a default, in `params` order: "name=default: meaning".
std::string training_function_doc(TrainingForm form, const std::vector<py::Param>& params);

}  // namespace quorlane::module
