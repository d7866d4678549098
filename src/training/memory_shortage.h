// The texts of allocations that fail in a training call, beyond the fit's
// own (engine/trainer/boosting_fit.h): what could not be allocated and what
// to lower.
#pragma once

#include <cstddef>
#include <string>

namespace quorlane {

// "could not allocate the binned training data ({rows} rows x {features}
// features); pass fewer rows or features", with ", or a
// continuous_binning_max_bins of 255 or less (8-bit bins)" where that lowers
// the memory: above 255 bins (16-bit bins), unless a natively split
// categorical column has more categories than 8-bit bins hold below their
// missing bin (255), which a fit at 255 bins refuses.
std::string binned_data_shortage_text(std::size_t rows, std::size_t features, std::size_t max_bins,
                                      bool categories_need_16_bit_bins);

// "could not allocate the trained model's artifact; lower rounds, max_depth
// or max_leaves".
std::string model_shortage_text();

}  // namespace quorlane
