// The texts of allocations that fail in a training call, beyond the fit's
// own (engine/trainer/boosting_fit.h): what could not be allocated and what
// to lower.
#pragma once

#include <cstddef>
#include <string>

namespace quorlane {

// "could not allocate the binned training data ({rows} rows x {features}
// features); pass fewer rows or features", with ", or a
// continuous_binning_max_bins of 255 or less (8-bit bins)" above 255 bins.
std::string binned_data_shortage_text(std::size_t rows, std::size_t features, std::size_t max_bins);

// "could not allocate the trained model's artifact; lower rounds, max_depth
// or max_leaves".
std::string model_shortage_text();

}  // namespace quorlane
