/*
 * Decides which listed columns become native categorical features for joint training. Each
 * column's finite values are scanned; a non-integer refuses the call, and the distinct ids are
 * gathered in ColumnIds, which stops tracking past 64 so that wide columns cost no more. A column
 * with K ids in range must hold exactly 0..K-1; its bins in the binned matrix are then overwritten
 * with the ids and max_bin is widened to cover them.
 */
#include "training/joint_categorical_features.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/format.h"
#include "core/numeric.h"
#include "engine/joint/error.h"

namespace quorlane {
namespace {

// Compared in double: 2.5 lands 0.5 away from any integer id and is refused, while 3.0000001f lies
// within the tolerance of 3 and passes.
constexpr double kIntegerTolerance = 1.1920929e-07;  // f32 machine epsilon
constexpr std::size_t kMaxCategories = 64;

[[noreturn]] void refuse(const std::string& message) { throw JointTrainingError(message); }

// The distinct ids of one column, tracked while there are at most 64 of
// them: a column with more stays an ordinary feature whatever they are, so
// the scan only keeps checking that its values are integers.
struct ColumnIds {
  std::vector<std::int64_t> sorted;
  bool too_many = false;

  void add(std::int64_t id) {
    if (too_many) return;
    // The binary search keeps sorted ascending and free of duplicates, so front and back are the
    // smallest and largest ids.
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), id);
    // A repeated id returns here before the size check, so only a 65th distinct id sets too_many.
    if (at != sorted.end() && *at == id) return;
    if (sorted.size() == kMaxCategories) {
      too_many = true;
      return;
    }
    sorted.insert(at, id);
  }
};

ColumnIds scan_column(std::span<const float> x_values, std::size_t row_count, std::size_t feature_count,
                      std::size_t column) {
  ColumnIds ids;
  for (std::size_t r = 0; r < row_count; ++r) {
    const float v = x_values[r * feature_count + column];
    // NaN and infinities are neither checked as integers nor counted as ids.
    if (!std::isfinite(v)) continue;
    const auto id = saturating_cast<std::int64_t>(v);
    if (std::fabs(static_cast<double>(v) - static_cast<double>(id)) > kIntegerTolerance) {
      refuse("Native categorical feature " + std::to_string(column) + " contains non-integer value " +
                  format_f32(v) +
                  "; joint mode requires dense integer category IDs in {0, 1, ..., K-1}. Pre-encode the column "
                  "(e.g. sklearn LabelEncoder) before fitting.");
    }
    ids.add(id);
  }
  return ids;
}

}  // namespace

std::vector<JointCategoricalFeature> resolve_joint_categorical_features(
    std::span<const float> x_values, std::size_t row_count, std::size_t feature_count,
    std::span<const std::size_t> indices, std::size_t max_cat_threshold, BinnedMatrix& binned) {
  std::vector<JointCategoricalFeature> features;
  // Returns before any bounds check, so bad indices pass unnoticed in this case.
  if (indices.empty() || max_cat_threshold == 0) return features;
  for (const std::size_t column : indices) {
    if (column >= feature_count) {
      refuse("categorical_feature_indices contains " + std::to_string(column) + " which exceeds feature_count " +
                  std::to_string(feature_count));
    }
    const ColumnIds ids = scan_column(x_values, row_count, feature_count, column);
    const std::size_t k = ids.sorted.size();
    // Such columns stay ordinary features, but their integer check above has already run and may
    // have refused them.
    if (ids.too_many || k < 2 || k > max_cat_threshold) continue;
    const std::int64_t smallest = ids.sorted.front();
    const std::int64_t largest = ids.sorted.back();
    // Because the ids are distinct and sorted, a minimum of 0 with a maximum of K-1 means exactly
    // 0..K-1; ids {0, 2} give K = 2 and a maximum of 2, which is refused.
    if (smallest != 0 || largest != static_cast<std::int64_t>(k) - 1) {
      refuse("Native categorical feature " + std::to_string(column) + " has " + std::to_string(k) +
                  " unique values ranging from " + std::to_string(smallest) + " to " + std::to_string(largest) +
                  "; joint mode requires dense zero-based integer IDs in {0, 1, ..., K-1}. Pre-encode the column "
                  "(e.g. sklearn LabelEncoder) before fitting.");
    }
    for (std::size_t r = 0; r < row_count; ++r) {
      const float v = x_values[r * feature_count + column];
      binned.set_bin(r, column,
                     std::isnan(v) ? binned.missing_bin : static_cast<std::uint16_t>(saturating_cast<std::int64_t>(v)));
    }
    // Only raised, never lowered, so columns that keep their ordinary binning still fit under
    // max_bin.
    binned.max_bin = std::max(binned.max_bin, static_cast<std::uint16_t>(k - 1));
    features.push_back(JointCategoricalFeature{column, k});
  }
  return features;
}

}  // namespace quorlane
