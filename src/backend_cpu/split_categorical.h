// Categorical split search over one feature histogram.
//
// Each bin is a category code. The categories with rows at the node are sorted
// by an estimate of their leaf value; every proper prefix of that order is
// tried as the set of categories sent left, with the missing rows left and
// right. The winner's bitset names the categories that go left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend_cpu/factor_penalty.h"
#include "backend_cpu/split_search_options.h"
#include "core/histogram.h"
#include "model/morph_context.h"
#include "model/tree.h"

namespace quorlane {

// One category that has rows at the node.
struct CategoryStats {
  float sum_gradient = 0.0f;
  float sum_hessian = 0.0f;
  float sum_gradient_sq = 0.0f;
  std::uint16_t category = 0;
  std::uint32_t count = 0;
};

// ceil(category_count / 8) bytes with the categories of entries 0..=k set
// (bit c % 8 of byte c / 8). Requires k < entries.size().
std::vector<std::uint8_t> categorical_bitset_for_prefix(std::size_t category_count,
                                                        std::span<const CategoryStats> entries, std::size_t k);

// Stable ascending sort of `entries` by `keys` (kept in step). A NaN key
// compares neither less nor greater; up to 20 entries sort by insertion,
// longer lists by a merge sort with the same strict comparison.
void sort_categories_by_key(std::vector<CategoryStats>& entries, std::vector<float>& keys);

// Ties go to the shorter prefix, and for one prefix to the missing-left variant.
std::optional<SplitCandidate> best_split_for_categorical_feature(const FeatureHistogram& histogram,
                                                                 std::uint32_t node_id,
                                                                 const SplitSearchOptions& options,
                                                                 std::size_t category_count, const MorphContext* morph,
                                                                 const FactorSplitContext* factor);

}  // namespace quorlane
