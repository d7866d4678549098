#include "backend_cpu/linear_leaf.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/histogram.h"
#include "core/histogram_layout.h"

namespace quorlane {
namespace {

constexpr std::size_t kStride = kMaxLinearFeatures;

void zero_non_finite(float& value) noexcept {
  if (!std::isfinite(value)) value = 0.0f;
}

// Gathers the node's rows into per-bin statistics of the split feature, or
// per slot when `slot_column` (the feature's slot column of a compact
// histogram layout) is given. Returns false when a row lies outside the
// gradients, the raw values or the matrix, or its bin lies beyond the per-bin
// list.
template <typename Bin>
bool gather_per_bin(std::span<const Bin> row_major_bins, const std::uint16_t* slot_column, const BinnedMatrix& matrix,
                    std::span<const GradientPair> gradients, std::span<const float> raw_values,
                    std::size_t raw_feature_count, std::uint32_t split_feature,
                    std::span<const std::uint32_t> linear_features, std::span<const std::uint32_t> rows,
                    std::vector<LinearLeafStats>& per_bin) {
  const std::size_t k = linear_features.size();
  // (r + 1) * F <= raw length  <=>  r < raw length / F, without overflow.
  const std::size_t raw_rows = raw_values.size() / raw_feature_count;
  std::array<float, kMaxLinearFeatures> x{};
  for (const std::uint32_t r : rows) {
    if (r >= gradients.size() || r >= raw_rows || r >= matrix.row_count) return false;
    const std::size_t bin_position = static_cast<std::size_t>(r) * matrix.feature_count + split_feature;
    if (bin_position >= row_major_bins.size()) return false;
    const std::size_t bin = slot_column != nullptr ? slot_column[r] : row_major_bins[bin_position];
    if (bin >= per_bin.size()) return false;

    const float* raw_row = raw_values.data() + static_cast<std::size_t>(r) * raw_feature_count;
    for (std::size_t i = 0; i < k; ++i) {
      x[i] = linear_features[i] < raw_feature_count ? raw_row[linear_features[i]] : 0.0f;
    }
    per_bin[bin].add_row(gradients[r].gradient, gradients[r].hessian, x.data(), k);
  }
  return true;
}

// Whether every value is finite: no exponent field is all ones. Written as
// an integer OR so that it vectorises.
bool all_finite(std::span<const float> values) noexcept {
  constexpr std::uint32_t kExponent = 0x7f800000u;
  std::uint32_t non_finite = 0;
  for (const float v : values) {
    non_finite |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(v) & kExponent) == kExponent);
  }
  return non_finite == 0;
}

// Drops non-finite moments (a NaN raw value removes that feature's moments
// for the row's whole bin) and mirrors the upper triangle. Raw values are
// finite or NaN, and a NaN one makes its feature's diagonal entry NaN (as
// it does the feature's whole row and column); any other non-finite sum
// comes from a product or sum that left f32, and the bin counts as
// overflowed.
void finish_bin(LinearLeafStats& stats, std::size_t k) noexcept {
  const float sums[] = {stats.sum_gradient, stats.sum_hessian};
  if (!(all_finite(sums) && all_finite(stats.xtg) && all_finite(stats.xthx))) {
    bool overflowed = !all_finite(sums);
    for (std::size_t i = 0; i < k; ++i) {
      const bool missing_i = std::isnan(stats.xthx[i * kStride + i]);
      overflowed |= !missing_i && !std::isfinite(stats.xtg[i]);
      for (std::size_t j = i; j < k; ++j) {
        const bool explained = missing_i || std::isnan(stats.xthx[j * kStride + j]);
        overflowed |= !explained && !std::isfinite(stats.xthx[i * kStride + j]);
      }
    }
    if (overflowed) ++stats.overflowed_bins;
    zero_non_finite(stats.sum_gradient);
    zero_non_finite(stats.sum_hessian);
    for (float& v : stats.xtg) zero_non_finite(v);
    for (float& v : stats.xthx) zero_non_finite(v);
  }
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i + 1; j < k; ++j) stats.xthx[j * kStride + i] = stats.xthx[i * kStride + j];
  }
}

using Heaviest = std::array<float, kMaxLinearFeatures + 1>;

// Merges the descending list `from` into the descending list `into`, keeping
// the largest entries.
[[gnu::cold, gnu::noinline]] void merge_into(Heaviest& into, const Heaviest& from) noexcept {
  const Heaviest mine = into;
  std::size_t a = 0;
  std::size_t b = 0;
  // a + b is the slot's index, so neither passes the last entry.
  for (float& slot : into) slot = mine[a] >= from[b] ? mine[a++] : from[b++];
}

// Most bins add nothing to a full list: one compare.
void merge_heaviest(Heaviest& into, const Heaviest& from) noexcept {
  if (from[0] > into.back()) merge_into(into, from);
}

}  // namespace

void LinearLeafStats::insert_heaviest(float hessian, std::size_t k) noexcept {
  std::size_t i = k;
  for (; i > 0 && heaviest[i - 1] < hessian; --i) heaviest[i] = heaviest[i - 1];
  heaviest[i] = hessian;
}

LinearLeafStats& LinearLeafStats::operator+=(const LinearLeafStats& other) noexcept {
  for (std::size_t i = 0; i < xthx.size(); ++i) xthx[i] += other.xthx[i];
  for (std::size_t i = 0; i < xtg.size(); ++i) xtg[i] += other.xtg[i];
  sum_gradient += other.sum_gradient;
  sum_hessian += other.sum_hessian;
  overflowed_bins += other.overflowed_bins;
  return *this;
}

LinearLeafStats& LinearLeafStats::operator-=(const LinearLeafStats& other) noexcept {
  for (std::size_t i = 0; i < xthx.size(); ++i) xthx[i] -= other.xthx[i];
  for (std::size_t i = 0; i < xtg.size(); ++i) xtg[i] -= other.xtg[i];
  sum_gradient -= other.sum_gradient;
  sum_hessian -= other.sum_hessian;
  overflowed_bins -= other.overflowed_bins;
  return *this;
}

std::pair<LinearLeafStats, LinearLeafStats> leaf_linear_stats_for_split(std::span<const LinearLeafStats> per_bin,
                                                                       std::uint16_t threshold_bin,
                                                                       std::uint16_t missing_bin, bool default_left,
                                                                       std::span<const std::uint16_t> slot_bins) {
  // Entries below non_missing are the non-missing bins, those below
  // left_end the bins up to the threshold; `missing` is the missing bin's.
  std::size_t non_missing = std::min<std::size_t>(missing_bin, per_bin.size());
  std::size_t left_end = std::min<std::size_t>(static_cast<std::size_t>(threshold_bin) + 1, non_missing);
  std::size_t missing = missing_bin;
  if (!slot_bins.empty()) {
    const auto first = slot_bins.begin();
    const auto slots_end = first + static_cast<std::ptrdiff_t>(std::min(slot_bins.size(), per_bin.size()));
    const auto missing_at = std::lower_bound(first, slots_end, missing_bin);
    non_missing = static_cast<std::size_t>(missing_at - first);
    left_end = std::min<std::size_t>(static_cast<std::size_t>(std::upper_bound(first, slots_end, threshold_bin) - first),
                                     non_missing);
    missing = missing_at != slots_end && *missing_at == missing_bin ? non_missing : per_bin.size();
  }
  LinearLeafStats left;
  for (std::size_t b = 0; b < left_end; ++b) left += per_bin[b];
  LinearLeafStats right;
  for (std::size_t b = 0; b < non_missing; ++b) right += per_bin[b];
  right -= left;
  if (missing < per_bin.size()) {
    if (default_left) {
      left += per_bin[missing];
    } else {
      right += per_bin[missing];
    }
  }
  for (std::size_t b = 0; b < non_missing; ++b) {
    merge_heaviest(b < left_end ? left.heaviest : right.heaviest, per_bin[b].heaviest);
  }
  if (missing < per_bin.size()) {
    merge_heaviest(default_left ? left.heaviest : right.heaviest, per_bin[missing].heaviest);
  }
  return {left, right};
}

LinearLeaf solve_pl_leaf(const LinearLeafStats& side, const LinearLeafStats& derived_from,
                         std::span<const std::uint32_t> linear_features, float learning_rate, float lambda) {
  const std::size_t k = std::min(linear_features.size(), kMaxLinearFeatures);
  LinearLeaf leaf;
  leaf.intercept = (-learning_rate * side.sum_gradient) / leaf_denominator(side.sum_hessian, lambda);
  leaf.feature_indices.assign(linear_features.begin(), linear_features.begin() + static_cast<std::ptrdiff_t>(k));
  leaf.coefficients.assign(k, 0.0f);
  if (k == 0) return leaf;

  // In f32 the last pivots of a singular system are rounding noise of either
  // sign, and a positive one gives coefficients in the millions that cancel
  // on the side's own rows only. Cholesky's backward error is about (k + 1)
  // eps times each diagonal entry, and the entries carry the rounding of the
  // sums they come from: a right side of 2 rows, subtracted from a node of
  // 10,000, is off by eps times the node's sums, not its own. A pivot must
  // stand above that rounding (lambda >= 0, so it must also be positive).
  const float eps = std::numeric_limits<float>::epsilon();
  const float unit_rounding = static_cast<float>(k + 1) * eps;
  float pivot_floor[kStride] = {};
  float largest_rounding = 0.0f;
  for (std::size_t i = 0; i < k; ++i) {
    const float rounding = unit_rounding * std::fabs(derived_from.xthx[i * kStride + i]);
    largest_rounding = std::max(largest_rounding, rounding);
    pivot_floor[i] = rounding + unit_rounding * lambda;
  }
  // A bin whose sums left f32 had them zeroed, so the side's statistics no
  // longer describe its rows: a square zeroed beside its feature's finite xtg
  // leaves lambda alone as the pivot, and values of 1e25 got coefficients of
  // 1e24. Such a side, or one whose sums over bins leave f32, is singular for
  // this purpose.
  if (side.overflowed_bins != 0) return leaf;
  for (std::size_t i = 0; i < k; ++i) {
    if (!std::isfinite(side.xtg[i]) || !std::isfinite(pivot_floor[i])) return leaf;
    for (std::size_t j = i; j < k; ++j) {
      if (!std::isfinite(side.xthx[i * kStride + j])) return leaf;
    }
  }
  // Without lambda a side needs more rows than linear features. A's rank is
  // at most the side's row count, so with fewer rows the system is singular,
  // and the pivots do not show it: the rounding of the pivots before a
  // missing direction is amplified into it (on sides of 1 and 2 rows its
  // pivot reaches 4e-3 times its diagonal entry). With exactly k rows it has
  // no residual degree of freedom: the coefficients interpolate the side's
  // own gradients, so they carry nothing but those rows' noise and
  // extrapolate wildly on rows the leaf did not see. Such a side, like a
  // singular one, keeps only its Newton intercept; a lambda above the
  // rounding makes either system well-posed, and the side keeps its ridge
  // solution. Only rows that weigh above the rounding of the side's sums
  // count: a row whose hessian is not above eps times the hessian sum its
  // statistics carry the rounding of adds no more to them than that
  // rounding. They count when the (k + 1)-th heaviest row counts.
  const bool few_rows = !(side.heaviest[k] > eps * std::fabs(derived_from.sum_hessian));
  if (few_rows && !(lambda > largest_rounding)) return leaf;

  float l[kStride][kStride] = {};
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      // A is symmetric; read it from the upper triangle of xthx.
      float s = side.xthx[j * kStride + i] + (i == j ? lambda : 0.0f);
      for (std::size_t m = 0; m < j; ++m) s -= l[i][m] * l[j][m];
      if (i == j) {
        // A pivot within the rounding (or NaN) leaves the coefficients at zero.
        if (!(s > pivot_floor[i])) return leaf;
        l[i][i] = std::sqrt(s);
      } else {
        l[i][j] = s / l[j][j];
      }
    }
  }
  float y[kStride] = {};
  for (std::size_t i = 0; i < k; ++i) {
    float s = -side.xtg[i];
    for (std::size_t m = 0; m < i; ++m) s -= l[i][m] * y[m];
    y[i] = s / l[i][i];
  }
  float beta[kStride] = {};
  for (std::size_t i = k; i-- > 0;) {
    float s = y[i];
    for (std::size_t m = i + 1; m < k; ++m) s -= l[m][i] * beta[m];
    beta[i] = s / l[i][i];
  }
  // An overflowing solve would put inf or NaN into every prediction below the
  // leaf; it falls back to the constant leaf like a failed factorisation.
  for (std::size_t i = 0; i < k; ++i) {
    if (!std::isfinite(beta[i])) return leaf;
  }
  for (std::size_t i = 0; i < k; ++i) leaf.coefficients[i] = learning_rate * beta[i];
  return leaf;
}

std::optional<std::pair<LinearLeaf, LinearLeaf>> solve_pl_leaf_pair_from_partitions(
    const BinnedMatrix& matrix, std::span<const GradientPair> gradients, std::span<const float> raw_values,
    std::size_t raw_feature_count, std::uint32_t split_feature, std::uint16_t threshold_bin, bool default_left,
    std::span<const std::uint32_t> linear_features, std::span<const std::uint32_t> left_rows,
    std::span<const std::uint32_t> right_rows, float learning_rate, float lambda) {
  const std::size_t k = linear_features.size();
  if (k == 0 || k > kMaxLinearFeatures || raw_feature_count == 0 || split_feature >= matrix.feature_count) {
    return std::nullopt;
  }
  // Under a compact histogram layout the statistics are kept per slot of the
  // split feature (the bins its column holds) rather than per bin value.
  const HistogramLayout* layout = compact_histogram_layout(matrix);
  const std::span<const std::uint16_t> slot_bins =
      layout != nullptr ? layout->feature_slots(split_feature) : std::span<const std::uint16_t>{};
  const std::uint16_t* slot_column =
      layout != nullptr ? layout->slot_columns.data() + static_cast<std::size_t>(split_feature) * matrix.row_count
                        : nullptr;
  std::vector<LinearLeafStats> per_bin(
      layout != nullptr ? slot_bins.size() : static_cast<std::size_t>(std::max(matrix.missing_bin, matrix.max_bin)) + 1);
  const bool gathered = matrix.row_major.visit([&](auto bins) {
    return gather_per_bin(bins, slot_column, matrix, gradients, raw_values, raw_feature_count, split_feature,
                          linear_features, left_rows, per_bin) &&
           gather_per_bin(bins, slot_column, matrix, gradients, raw_values, raw_feature_count, split_feature,
                          linear_features, right_rows, per_bin);
  });
  if (!gathered) return std::nullopt;
  for (LinearLeafStats& stats : per_bin) finish_bin(stats, k);

  const auto [left, right] =
      leaf_linear_stats_for_split(per_bin, threshold_bin, matrix.missing_bin, default_left, slot_bins);
  // The left side is summed from its own bins; the right one is the node's
  // non-missing bins less the left ones, so it carries the node's rounding.
  LinearLeafStats node = left;
  node += right;
  return std::pair<LinearLeaf, LinearLeaf>{solve_pl_leaf(left, left, linear_features, learning_rate, lambda),
                                           solve_pl_leaf(right, node, linear_features, learning_rate, lambda)};
}

}  // namespace quorlane
