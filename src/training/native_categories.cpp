/*
 * Decides which categorical columns are split natively, rewrites their training bins to category
 * ids, and target-encodes the rest. encode_native_categories sorts each column's distinct strings,
 * writes their positions into the training BinnedMatrix through write_native_ids, and returns one
 * string-to-id map per native feature. bin_native_validation_categories reuses those maps on the
 * validation matrix, so it needs the mappings produced by encoding.
 * splits_natively_with_more_categories_than repeats the same native-or-not choice by counting
 * strings alone, without touching any matrix.
 */
#include "training/native_categories.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "binning/categorical_encoding.h"
#include "model/error.h"

namespace quorlane {
namespace {

[[noreturn]] void contract_violation(std::string message) { throw EngineError::contract_violation(std::move(message)); }

// Native ids of one categorical column: its distinct strings in byte-wise order.
std::vector<std::string> distinct_sorted(const std::vector<std::string>& values) {
  // Example: {"b","a","b"} becomes {"a","b"}, so "a" gets id 0 and "b" id 1. The order is
  // std::string's operator<, which compares byte-wise.
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

// Writes the ids of one categorical column's strings into its feature's training bins.
std::map<std::string, std::uint32_t> write_native_ids(const CategoricalTargetEncodingSpec& spec,
                                                      const std::vector<std::string>& categories,
                                                      std::size_t feature_count, BinnedMatrix& binned) {
  const std::size_t k = categories.size();
  // An index past the last feature would write into the next row's cells.
  if (spec.feature_index >= feature_count) {
    contract_violation("categorical feature index " + std::to_string(spec.feature_index) +
                       " is out of bounds for feature_count " + std::to_string(feature_count));
  }
  // Ids run from 0 to k - 1, so k equal to missing_bin is the largest allowed. Example:
  // missing_bin 255 admits 255 categories, the top id being 254.
  if (k > binned.missing_bin) {
    contract_violation("Native categorical feature " + std::to_string(spec.feature_index) + " has " +
                       std::to_string(k) + " categories which would collide with the missing-value sentinel (bin " +
                       std::to_string(binned.missing_bin) +
                       "). Reduce max_cat_threshold or increase continuous_binning_max_bins.");
  }
  std::map<std::string, std::uint32_t> ids;
  // The categories are sorted and unique, so each string's id is its position in that list.
  for (std::size_t i = 0; i < k; ++i) ids.emplace(categories[i], static_cast<std::uint32_t>(i));
  // Rows beyond either length are left untouched. ids.at finds every key, because the categories
  // were taken from spec.values itself.
  const std::size_t rows = std::min(spec.values.size(), binned.row_count);
  for (std::size_t r = 0; r < rows; ++r) {
    binned.set_bin(r, spec.feature_index, static_cast<std::uint16_t>(ids.at(spec.values[r])));
  }
  // max_bin is only ever raised. Example: 5 categories lift max_bin to 4 only when it was below 4,
  // so a wider continuous feature keeps its range.
  if (k - 1 > binned.max_bin) binned.max_bin = static_cast<std::uint16_t>(k - 1);
  return ids;
}

}  // namespace

NativeCategoryEncoding encode_native_categories(std::span<const CategoricalTargetEncodingSpec> specs,
                                                std::size_t max_cat_threshold, std::size_t feature_count,
                                                BinnedMatrix& binned) {
  NativeCategoryEncoding out;
  for (const CategoricalTargetEncodingSpec& spec : specs) {
    // A zero threshold turns native splitting off for every column.
    if (max_cat_threshold == 0) {
      out.target_encoded_specs.push_back(spec);
      continue;
    }
    const std::vector<std::string> categories = distinct_sorted(spec.values);
    const std::size_t k = categories.size();
    // A column with a single string, or with more distinct strings than the threshold, is
    // target-encoded. Example: threshold 32 and 40 distinct strings sends the column to target
    // encoding.
    if (k < 2 || k > max_cat_threshold) {
      out.target_encoded_specs.push_back(spec);
      continue;
    }
    std::map<std::string, std::uint32_t> ids = write_native_ids(spec, categories, feature_count, binned);
    out.features.emplace_back(static_cast<std::size_t>(spec.feature_index), k);
    out.mappings.emplace(static_cast<std::size_t>(spec.feature_index), std::move(ids));
  }
  return out;
}

bool splits_natively_with_more_categories_than(std::span<const CategoricalTargetEncodingSpec> specs,
                                                std::size_t max_cat_threshold, std::size_t limit) {
  // With the threshold at or below limit, no native column can have more than limit ids, so the
  // scan is skipped.
  if (max_cat_threshold <= limit) return false;
  std::unordered_set<std::string_view> distinct;
  for (const CategoricalTargetEncodingSpec& spec : specs) {
    distinct.clear();
    for (const std::string& value : spec.values) {
      // Counting stops once the count passes the threshold, since such a column is target-encoded
      // whatever its full count. The views point into spec.values, and the set is cleared before
      // the next column.
      if (distinct.insert(value).second && distinct.size() > max_cat_threshold) break;
    }
    // Example: limit 255 and threshold 300. A column with 280 distinct strings gives true; one
    // with 320 stopped past 300 and does not count.
    if (distinct.size() > limit && distinct.size() <= max_cat_threshold) return true;
  }
  return false;
}

void bin_native_validation_categories(std::span<const CategoricalTargetEncodingSpec> specs,
                                      std::span<const std::vector<std::string>> validation_values,
                                      const NativeCategoryMappings& mappings, std::size_t validation_rows,
                                      BinnedMatrix& validation_binned) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const std::size_t feature = static_cast<std::size_t>(specs[i].feature_index);
    const auto mapping = mappings.find(feature);
    // Target-encoded features have no mapping; their validation bins stay as the validation
    // binning left them.
    if (mapping == mappings.end()) continue;
    const std::vector<std::string>& strings = validation_values[i];
    if (strings.size() != validation_rows) {
      contract_violation(categorical_values_length_mismatch(strings.size(), validation_rows));
    }
    const std::size_t k = mapping->second.size();
    // The validation max_bin is raised to the training id range even when validation lacks some
    // categories.
    if (k - 1 > validation_binned.max_bin) validation_binned.max_bin = static_cast<std::uint16_t>(k - 1);
    for (std::size_t r = 0; r < validation_rows; ++r) {
      const auto id = mapping->second.find(strings[r]);
      // A string absent from training takes the validation matrix's missing bin.
      const std::uint16_t bin =
          id == mapping->second.end() ? validation_binned.missing_bin : static_cast<std::uint16_t>(id->second);
      validation_binned.set_bin(r, feature, bin);
    }
  }
}

}  // namespace quorlane
