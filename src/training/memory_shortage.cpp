/*
 * Builds the messages for failed allocations in a training call, naming the sizes involved and
 * what the caller can lower.
 */
#include "training/memory_shortage.h"

namespace quorlane {

std::string binned_data_shortage_text(std::size_t rows, std::size_t features, std::size_t max_bins,
                                      bool categories_need_16_bit_bins) {
  std::string text = "could not allocate the binned training data (" + std::to_string(rows) + " rows x " +
                     std::to_string(features) + " features); pass fewer rows or features";
  // Example: max_bins 1024 with no wide native column adds the 8-bit hint. At 255 or fewer, or
  // when categories need 16-bit bins, no hint is added.
  if (max_bins > 255 && !categories_need_16_bit_bins) {
    text += ", or a continuous_binning_max_bins of 255 or less (8-bit bins)";
  }
  return text;
}

std::string model_shortage_text() {
  return "could not allocate the trained model's artifact; lower rounds, max_depth or max_leaves";
}

}  // namespace quorlane
