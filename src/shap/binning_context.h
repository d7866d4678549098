// How stored bin thresholds map back to feature values, the split test of a
// trained split node under such a mapping, and the row check every
// explanation starts with.
//
// A split node keeps its numeric threshold as a bin number. Without a
// context the split test compares the row value with that bin number, so the
// rows must hold bin numbers themselves; with a context the bin number is
// turned into a feature-value threshold and rows hold raw values. Absence of
// a context is a null pointer, which stays distinct from Prebinned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "model/tree.h"

namespace quorlane {

struct BinningContext {
  // Equal-width bins between each feature's minimum and maximum.
  struct Linear {
    std::vector<float> feature_mins;
    std::vector<float> feature_maxs;
    std::uint16_t max_data_bin = 0;
  };
  // Bin b of feature f ends at feature_cuts[f][b].
  struct Quantile {
    std::vector<std::vector<float>> feature_cuts;
  };
  // Row values are bin numbers.
  struct Prebinned {};
  // A feature with an ascending value table is binned by its rank in the
  // table, a feature without one by the linear rule.
  struct LinearRank {
    std::vector<std::optional<std::vector<float>>> per_feature;
    std::vector<float> feature_mins;
    std::vector<float> feature_maxs;
    std::uint16_t max_data_bin = 0;
  };

  std::variant<Linear, Quantile, Prebinned, LinearRank> kind;

  const LinearRank* linear_rank() const noexcept { return std::get_if<LinearRank>(&kind); }

  // For a LinearRank context, one bin number (as f32) per row position;
  // nothing for any other variant. Every position must lie inside
  // feature_mins and feature_maxs (the length check guarantees it for rows
  // of the model's width).
  std::optional<std::vector<float>> quantize_row_for_linear_rank(std::span<const float> row) const;
};

// Every row quantised by a LinearRank context (see above).
std::vector<std::vector<float>> quantize_rows_for_linear_rank(const BinningContext& context,
                                                              std::span<const std::vector<float>> rows);

// Every per-feature vector of the context must hold exactly feature_count
// entries, else ShapError::InvalidInput naming the variant and the lengths.
// The threshold and the quantiser below index the vectors unchecked after it.
void check_binning_context_lengths(const BinningContext& context, std::size_t feature_count);

// The feature-value threshold of bin `bin` of feature `feature`; a row goes
// left when its value is below it. `feature` must lie inside the context's
// vectors.
float binning_context_threshold(const BinningContext& context, std::uint32_t feature, std::uint16_t bin);

// Category of a categorical split: x clamped to [0, 65535], truncated.
std::uint32_t categorical_category(float x) noexcept;

// Whether a row whose value of the stump's feature is x takes the left side:
// NaN takes default_left; a categorical stump tests its bitset (default_left
// without one, right for a byte past its end); numeric stumps compare
// x <= threshold_bin without a context and x < the context's threshold with
// one. With a context, the stump's feature must lie inside its vectors.
bool stump_goes_left(const TrainedStump& stump, float x, const BinningContext* context);

// The row check: feature_count above 0, at least one row, every row of
// feature_count values, all finite; the first failure wins (row r's values
// are checked before row r + 1's length). Failures are ShapError::InvalidInput.
void validate_rows(std::span<const std::vector<float>> rows, std::size_t feature_count);

}  // namespace quorlane
