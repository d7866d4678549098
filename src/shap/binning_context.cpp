/*
 * Maps raw feature values onto the bins a model's splits were trained on.
 * binning_context_threshold turns a stump's threshold bin into a raw-value threshold for each
 * context kind. stump_goes_left uses that threshold, or the bin number itself when there is no
 * context, to route a value. For linear-rank contexts, quantize_row_for_linear_rank instead turns
 * a whole row into bin numbers. check_binning_context_lengths and validate_rows test the
 * per-feature tables and the rows against the feature count.
 */
#include "shap/binning_context.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "core/linear_bin_threshold.h"
#include "core/numeric.h"
#include "shap/error.h"

namespace quorlane {
namespace {

constexpr float kLargestFinite = std::numeric_limits<float>::max();

float linear_threshold(float min, float max, std::uint16_t max_data_bin, std::uint16_t bin) {
  return linear_bin_threshold(min, max, static_cast<float>(bin), static_cast<float>(max_data_bin));
}

float rank_threshold(const std::vector<float>& table, std::uint16_t max_data_bin, std::uint16_t bin) {
  const std::size_t length = table.size();
  // A table of fewer than two entries has no interior cut, so every bin's threshold is the largest
  // finite float.
  if (length < 2) return kLargestFinite;
  // Example: length 11, max_data_bin 10 and bin 3 give ceil(3.5 * 10 / 10) = 4, which selects
  // table[4]. Indices past the end are clamped to the last entry.
  const float position =
      std::ceil(((static_cast<float>(bin) + 0.5f) * static_cast<float>(length - 1)) / static_cast<float>(max_data_bin));
  const auto index = saturating_cast<std::size_t>(position);
  return table[index < length - 1 ? index : length - 1];
}

// Number of table values <= x, by bisection over the ascending table.
std::size_t count_not_above(const std::vector<float>& table, float x) {
  // Bisection keeps base at the last probed entry not above x, and the final test decides whether
  // base itself counts. Example: table {1, 2, 3} and x = 2 end with base 1 and return 2. Callers
  // pass tables of at least two entries.
  std::size_t size = table.size();
  std::size_t base = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!(x < table[mid])) base = mid;
    size -= half;
  }
  return x >= table[base] ? base + 1 : base;
}

// Half away from zero, then clamped to [0, max_data_bin].
float round_bin(float q, std::uint16_t max_data_bin) {
  // Example: q = 2.5 rounds to 3, and q = -0.5 rounds to -1, which the clamp raises to 0.
  float rounded = q >= 0.0f ? std::floor(q + 0.5f) : std::ceil(q - 0.5f);
  const float top = static_cast<float>(max_data_bin);
  if (rounded < 0.0f) rounded = 0.0f;
  if (rounded > top) rounded = top;
  return rounded;
}

}  // namespace

std::optional<std::vector<float>> BinningContext::quantize_row_for_linear_rank(std::span<const float> row) const {
  const LinearRank* rank = linear_rank();
  if (rank == nullptr) return std::nullopt;
  const float top = static_cast<float>(rank->max_data_bin);
  std::vector<float> bins(row.size());
  for (std::size_t f = 0; f < row.size(); ++f) {
    const float x = row[f];
    if (f < rank->per_feature.size() && rank->per_feature[f].has_value()) {
      const std::vector<float>& table = *rank->per_feature[f];
      const std::size_t length = table.size();
      if (length < 2) {
        bins[f] = 0.0f;
        continue;
      }
      // r is the index of the last table value not above x, or 0 when x lies below the table.
      // Example: length 5, max_data_bin 8, with x between table[2] and table[3], gives below = 3,
      // r = 2, and bin 2 * 8 / 4 = 4.
      const std::size_t below = count_not_above(table, x);
      std::size_t r = below == 0 ? 0 : below - 1;
      if (r > length - 1) r = length - 1;
      bins[f] = round_bin((static_cast<float>(r) * top) / static_cast<float>(length - 1), rank->max_data_bin);
    } else {
      // A feature without a rank table is binned linearly between its min and max. A range at or
      // below FLT_EPSILON puts every value in bin 0. Example: min 0, max 10, top 20 and x = 2.6
      // give 5.2, which rounds to bin 5.
      const float range = rank->feature_maxs[f] - rank->feature_mins[f];
      if (range <= FLT_EPSILON) {
        bins[f] = 0.0f;
        continue;
      }
      bins[f] = round_bin(((x - rank->feature_mins[f]) / range) * top, rank->max_data_bin);
    }
  }
  return bins;
}

std::vector<std::vector<float>> quantize_rows_for_linear_rank(const BinningContext& context,
                                                              std::span<const std::vector<float>> rows) {
  std::vector<std::vector<float>> quantised;
  quantised.reserve(rows.size());
  // The context must be linear-rank, because for any other kind the optional returned here is
  // empty.
  for (const std::vector<float>& row : rows) quantised.push_back(*context.quantize_row_for_linear_rank(row));
  return quantised;
}

void check_binning_context_lengths(const BinningContext& context, std::size_t feature_count) {
  const auto n = [](std::size_t v) { return std::to_string(v); };
  // A context matching none of these branches passes without any length check.
  if (const auto* linear = std::get_if<BinningContext::Linear>(&context.kind)) {
    if (linear->feature_mins.size() != feature_count || linear->feature_maxs.size() != feature_count) {
      throw ShapError::invalid_input("BinningContext::Linear: feature_mins/feature_maxs length (" +
                                     n(linear->feature_mins.size()) + "/" + n(linear->feature_maxs.size()) +
                                     ") must match feature_count " + n(feature_count));
    }
  } else if (const auto* quantile = std::get_if<BinningContext::Quantile>(&context.kind)) {
    if (quantile->feature_cuts.size() != feature_count) {
      throw ShapError::invalid_input("BinningContext::Quantile: feature_cuts length " +
                                     n(quantile->feature_cuts.size()) + " must match feature_count " +
                                     n(feature_count));
    }
  } else if (const auto* rank = context.linear_rank()) {
    if (rank->per_feature.size() != feature_count || rank->feature_mins.size() != feature_count ||
        rank->feature_maxs.size() != feature_count) {
      throw ShapError::invalid_input("BinningContext::LinearRank: per_feature/feature_mins/feature_maxs lengths (" +
                                     n(rank->per_feature.size()) + "/" + n(rank->feature_mins.size()) + "/" +
                                     n(rank->feature_maxs.size()) + ") must all match feature_count " +
                                     n(feature_count));
    }
  }
}

float binning_context_threshold(const BinningContext& context, std::uint32_t feature, std::uint16_t bin) {
  struct Rule {
    std::uint32_t f;
    std::uint16_t b;
    float operator()(const BinningContext::Linear& c) const {
      return linear_threshold(c.feature_mins[f], c.feature_maxs[f], c.max_data_bin, b);
    }
    float operator()(const BinningContext::Quantile& c) const {
      const std::vector<float>& cuts = c.feature_cuts[f];
      // A bin past the last cut maps to the largest finite float.
      return b < cuts.size() ? cuts[b] : kLargestFinite;
    }
    // Prebinned rows hold bin numbers, so threshold bin b splits at b + 0.5, and values up to b go
    // left.
    float operator()(const BinningContext::Prebinned&) const { return static_cast<float>(b) + 0.5f; }
    float operator()(const BinningContext::LinearRank& c) const {
      if (!c.per_feature[f].has_value()) return linear_threshold(c.feature_mins[f], c.feature_maxs[f], c.max_data_bin, b);
      return rank_threshold(*c.per_feature[f], c.max_data_bin, b);
    }
  };
  return std::visit(Rule{feature, bin}, context.kind);
}

std::uint32_t categorical_category(float x) noexcept {
  // The integer from saturating_cast is clamped into [0, 65535]. Negative values land in category
  // 0 and values above 65535 land in 65535.
  const auto truncated = saturating_cast<std::int64_t>(x);
  return static_cast<std::uint32_t>(truncated < 0 ? 0 : (truncated > 65535 ? 65535 : truncated));
}

bool stump_goes_left(const TrainedStump& stump, float x, const BinningContext* context) {
  if (std::isnan(x)) return stump.default_left;
  if (stump.is_categorical) {
    if (!stump.categorical_bitset.has_value()) return stump.default_left;
    return categorical_bitset_goes_left(*stump.categorical_bitset, categorical_category(x));
  }
  // Without a context, the value is compared with the threshold bin itself and goes left when x <=
  // threshold_bin.
  if (context == nullptr) return x <= static_cast<float>(stump.threshold_bin);
  // A NaN threshold sends every row right.
  return x < binning_context_threshold(*context, stump.feature_index, stump.threshold_bin);
}

void validate_rows(std::span<const std::vector<float>> rows, std::size_t feature_count) {
  // The checks run in row order, and the first row of the wrong length or first non-finite feature
  // is the one reported.
  if (feature_count == 0) throw ShapError::invalid_input("model feature_count must be greater than 0");
  if (rows.empty()) throw ShapError::invalid_input("rows cannot be empty");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<float>& row = rows[r];
    if (row.size() != feature_count) {
      throw ShapError::invalid_input("row " + std::to_string(r) + " feature count " + std::to_string(row.size()) +
                                     " does not match expected " + std::to_string(feature_count));
    }
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (!std::isfinite(row[j])) {
        throw ShapError::invalid_input(
            "row " + std::to_string(r) + " feature " + std::to_string(j) +
            " contains NaN/Inf. SHAP values require finite feature values. If your data contains missing values, "
            "impute them before calling shap_explain_rows, shap_explain_interactions or shap_global_importance "
            "(or their _dense, _multi and _with_binning forms).");
      }
    }
  }
}

}  // namespace quorlane
