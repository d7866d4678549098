// Categorical split search over several outputs.
//
// A categorical feature holds dense category ids 0..C-1 as its bins. The
// categories are ordered once by output 0's leaf-value key g / ((h + l2) +
// eps) (stable; NaN keys keep their place), and every proper prefix of that
// order is scored as the left set over all outputs. The missing bin and any
// bin at or above C take no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/joint/histogram.h"
#include "engine/joint/morph_context.h"

namespace quorlane {

struct MultiOutputCategoricalSplit {
  std::uint64_t category_bitset = 0;  // bit (c & 63) set for every category c sent left
  float gain = 0.0f;
  std::uint32_t category_count = 0;
};

// Per-output sums and counts reused across searches.
struct CategoricalSearchScratch {
  std::vector<float> totals;  // (G_k, H_k) pairs
  std::vector<float> left;    // (G_L,k, H_L,k) pairs
  std::vector<std::uint32_t> total_counts;
  std::vector<std::uint32_t> left_counts;
  std::vector<std::uint32_t> order;
  std::vector<float> keys;
};

// The best prefix over one feature's bins (bins x n_outputs x 2 values),
// scored with the morph gain when `morph` is given. None for C outside
// 2..64, for no outputs, or when no prefix scores above 0; the shortest
// prefix wins ties.
std::optional<MultiOutputCategoricalSplit> best_multi_output_categorical_split(
    std::span<const float> feature_bins, std::size_t n_outputs, std::size_t category_count, float lambda_l2,
    const JointMorphContext* morph, CategoricalSearchScratch& scratch);

std::optional<MultiOutputCategoricalSplit> find_best_multi_output_categorical_split(
    const MultiOutputHistogram& histogram, std::size_t feature, std::size_t category_count, float lambda_l2);

std::optional<MultiOutputCategoricalSplit> find_best_multi_output_categorical_split_morph(
    const MultiOutputHistogram& histogram, std::size_t feature, std::size_t category_count,
    const JointMorphContext& morph, float lambda_l2);

}  // namespace quorlane
