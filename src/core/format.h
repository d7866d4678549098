// Number formatting shared by every message that embeds a value.
#pragma once

#include <string>

namespace quorlane {

// The shortest decimal that reads back as the same f32, without exponent
// notation: 2.0f -> "2", 0.1f -> "0.1", 1e-7f -> "0.0000001", -0.0f -> "-0",
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_f32(float value);

// The same for f64.
std::string format_f64(double value);

}  // namespace quorlane
