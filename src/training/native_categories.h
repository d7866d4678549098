// Native categorical features: a categorical column whose distinct training
// strings are few enough is split on directly, its bins being category ids
// (the distinct strings in byte-wise order, 0 to K - 1); the other columns
// are target-encoded.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "binning/categorical_specs.h"
#include "core/binned_matrix.h"
#include "engine/trainer/trainer.h"
#include "training/training_result.h"

namespace quorlane {

struct NativeCategoryEncoding {
  std::vector<CategoricalFeature> features;  // natively split, in the columns' order
  NativeCategoryMappings mappings;
  std::vector<CategoricalTargetEncodingSpec> target_encoded_specs;  // the rest, in the columns' order
};

// With max_cat_threshold 0 every categorical column is target-encoded.
// Otherwise a column of 2 <= K <= max_cat_threshold distinct strings has its
// training bins rewritten to the ids (max_bin raised to K - 1). Throws
// EngineError::contract_violation for a feature index past the last feature
// and for K above the matrix's missing bin.
NativeCategoryEncoding encode_native_categories(std::span<const CategoricalTargetEncodingSpec> specs,
                                                std::size_t max_cat_threshold, std::size_t feature_count,
                                                BinnedMatrix& binned);

// Whether encode_native_categories would split some column natively with
// more than `limit` categories. Each column's distinct strings are counted up
// to max_cat_threshold + 1, past which it is target-encoded.
bool splits_natively_with_more_categories_than(std::span<const CategoricalTargetEncodingSpec> specs,
                                                std::size_t max_cat_threshold, std::size_t limit);

// Bins the validation strings of every natively split feature by its
// training ids; a string training never had goes to the missing bin.
// `validation_values[i]` belongs to `specs[i]` (the caller has checked the
// counts agree); each list must hold one string per validation row, else
// EngineError::contract_violation.
void bin_native_validation_categories(std::span<const CategoricalTargetEncodingSpec> specs,
                                      std::span<const std::vector<std::string>> validation_values,
                                      const NativeCategoryMappings& mappings, std::size_t validation_rows,
                                      BinnedMatrix& validation_binned);

}  // namespace quorlane
