// The documentation texts of the five training functions: what each takes and
// returns, and every default, including the four that the text signatures
// print as "..." (rounds and the three constraint lists).
#pragma once

#include <span>
#include <string>

#include "python/module/training_parameters.h"
#include "training/training_arguments.h"

namespace quorlane::module {

// The text after the signature line: a paragraph on the form, the required
// parameters, then one line per parameter with a default, in order:
// "name=default: meaning" (the parameter table's default and meaning).
std::string training_function_doc(TrainingForm form, std::span<const FunctionParameter> parameters);

}  // namespace quorlane::module
