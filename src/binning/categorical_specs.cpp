/*
 * Turns raw categorical parameters into target-encoding specs. Two forms are accepted: a single
 * index with its values, or parallel lists of indices and value lists. The list form is used
 * whenever either list is present. The checks cover pairing, row-count lengths and duplicate
 * indices, and the list form's specs come out ascending by feature index. Smoothing,
 * min_samples_leaf and time_aware are shared by every spec.
 */
#include "binning/categorical_specs.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "model/error.h"

namespace quorlane {

std::optional<CategoricalTargetEncodingSpec> resolve_categorical_spec(
    std::optional<std::uint64_t> categorical_feature_index,
    std::optional<std::vector<std::string>> categorical_feature_values, double smoothing,
    std::uint32_t min_samples_leaf, bool time_aware, std::uint64_t row_count) {
  if (categorical_feature_index) {
    // An index without values is refused, and so are values without an index; neither present
    // yields no spec.
    if (!categorical_feature_values) {
      throw EngineError::contract_violation(
          "categorical_feature_values must be provided when categorical_feature_index is set");
    }
    // Every row must have one categorical string.
    if (categorical_feature_values->size() != row_count) {
      throw EngineError::contract_violation("categorical_feature_values length " +
                                            std::to_string(categorical_feature_values->size()) +
                                            " does not match row_count " + std::to_string(row_count));
    }
    return CategoricalTargetEncodingSpec{*categorical_feature_index, std::move(*categorical_feature_values),
                                         smoothing, min_samples_leaf, time_aware};
  }
  if (categorical_feature_values) {
    throw EngineError::contract_violation(
        "categorical_feature_index must be provided when categorical_feature_values is set");
  }
  return std::nullopt;
}

ResolvedCategoricalSpecs resolve_categorical_specs_from_params(
    std::optional<std::uint64_t> categorical_feature_index,
    std::optional<std::vector<std::string>> categorical_feature_values,
    std::optional<std::vector<std::uint64_t>> categorical_feature_indices,
    std::optional<std::vector<std::vector<std::string>>> categorical_feature_values_list, double smoothing,
    std::optional<std::vector<std::string>> validation_categorical_feature_values,
    std::optional<std::vector<std::vector<std::string>>> validation_categorical_feature_values_list,
    std::uint32_t min_samples_leaf, bool time_aware, std::uint64_t row_count) {
  ResolvedCategoricalSpecs resolved;
  // The single-feature path runs only when neither list parameter is given; otherwise the single
  // index and values are not read.
  if (!categorical_feature_indices && !categorical_feature_values_list) {
    if (auto spec = resolve_categorical_spec(categorical_feature_index, std::move(categorical_feature_values),
                                             smoothing, min_samples_leaf, time_aware, row_count)) {
      resolved.specs.push_back(std::move(*spec));
    }
    // Validation values are kept even when no training spec was produced.
    if (validation_categorical_feature_values) {
      resolved.validation_values.push_back(std::move(*validation_categorical_feature_values));
    }
    return resolved;
  }
  // Each list parameter requires the other.
  if (!categorical_feature_indices) {
    throw EngineError::contract_violation(
        "categorical_feature_indices must be provided when categorical_feature_values_list is set");
  }
  if (!categorical_feature_values_list) {
    throw EngineError::contract_violation(
        "categorical_feature_values_list must be provided when categorical_feature_indices is set");
  }
  const auto& indices = *categorical_feature_indices;
  auto& value_lists = *categorical_feature_values_list;
  // Indices and value lists pair by position, so their lengths must agree.
  if (indices.size() != value_lists.size()) {
    throw EngineError::contract_violation("categorical_feature_indices length " + std::to_string(indices.size()) +
                                          " does not match categorical_feature_values_list length " +
                                          std::to_string(value_lists.size()));
  }
  std::unordered_set<std::uint64_t> seen;
  for (const std::uint64_t index : indices) {
    // The first repeated index is reported.
    if (!seen.insert(index).second) {
      throw EngineError::contract_violation("duplicate categorical_feature_index: " + std::to_string(index));
    }
  }
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // Example: with row_count 100, a list of 99 strings is refused and its feature index is named
    // in the message.
    if (value_lists[i].size() != row_count) {
      throw EngineError::contract_violation("categorical_feature_values for feature " + std::to_string(indices[i]) +
                                            " has length " + std::to_string(value_lists[i].size()) +
                                            " but row_count is " + std::to_string(row_count));
    }
  }
  std::vector<std::size_t> order(indices.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A stable sort of positions by feature index. Example: indices [5, 2, 9] give order [1, 0, 2],
  // so the specs come out for features 2, 5 and 9.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return indices[a] < indices[b]; });
  resolved.specs.reserve(order.size());
  for (const std::size_t i : order) {
    resolved.specs.push_back({indices[i], std::move(value_lists[i]), smoothing, min_samples_leaf, time_aware});
  }
  if (validation_categorical_feature_values_list) {
    auto& lists = *validation_categorical_feature_values_list;
    // Validation lists are reordered by the same permutation only when their count matches the
    // indices; otherwise they are kept in the order given.
    if (lists.size() == indices.size()) {
      for (const std::size_t i : order) resolved.validation_values.push_back(std::move(lists[i]));
    } else {
      resolved.validation_values = std::move(lists);
    }
  }
  return resolved;
}

}  // namespace quorlane
