// Categorical features named by the caller, resolved into encoding specs.
//
// Two argument forms exist: a single feature (index + one string per row) and
// a list form (indices + one string list per feature). The list form wins
// when any of its arguments is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "categorical/target_encoder.h"
#include "core/training_parameters.h"

namespace quorlane {

struct CategoricalTargetEncodingSpec {
  std::uint64_t feature_index = 0;
  std::vector<std::string> values;  // one category per row, in row order
  double smoothing = parameter_defaults::categorical_smoothing;
  std::uint32_t min_samples_leaf = parameter_defaults::categorical_min_samples_leaf;
  bool time_aware = parameter_defaults::categorical_time_aware;

  TargetEncoderConfig encoder_config() const { return {smoothing, min_samples_leaf, time_aware}; }
};

struct ResolvedCategoricalSpecs {
  std::vector<CategoricalTargetEncodingSpec> specs;       // ascending feature index
  std::vector<std::vector<std::string>> validation_values;  // k-th list belongs to the k-th spec when counts agree
};

// The single form. Throws EngineError::contract_violation.
std::optional<CategoricalTargetEncodingSpec> resolve_categorical_spec(
    std::optional<std::uint64_t> categorical_feature_index,
    std::optional<std::vector<std::string>> categorical_feature_values, double smoothing,
    std::uint32_t min_samples_leaf, bool time_aware, std::uint64_t row_count);

// Both forms; the string lists are moved. Throws EngineError::contract_violation.
ResolvedCategoricalSpecs resolve_categorical_specs_from_params(
    std::optional<std::uint64_t> categorical_feature_index,
    std::optional<std::vector<std::string>> categorical_feature_values,
    std::optional<std::vector<std::uint64_t>> categorical_feature_indices,
    std::optional<std::vector<std::vector<std::string>>> categorical_feature_values_list, double smoothing,
    std::optional<std::vector<std::string>> validation_categorical_feature_values,
    std::optional<std::vector<std::vector<std::string>>> validation_categorical_feature_values_list,
    std::uint32_t min_samples_leaf, bool time_aware, std::uint64_t row_count);

}  // namespace quorlane
