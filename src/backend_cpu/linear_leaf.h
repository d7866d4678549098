// Piecewise-linear leaves: the two sides of a numeric split each get a small
// ridge-regularised Newton step over raw feature values (at most eight) in
// place of a constant. All arithmetic is f32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/binned_matrix.h"
#include "core/gradient.h"
#include "model/tree.h"

namespace quorlane {

inline constexpr std::size_t kMaxLinearFeatures = 8;

// Sufficient statistics of a set of rows for k <= 8 linear features x_i:
// xthx[i * 8 + j] = sum h x_i x_j, xtg[i] = sum g x_i, plus the gradient and
// hessian sums. Entries with i or j >= k stay 0. `heaviest` holds the k + 1
// largest row hessians in descending order (0 where there are fewer rows),
// which tells whether more than k rows weigh above the rounding of sums only
// known once gathered; `overflowed_bins` counts the bins whose sums left f32.
struct LinearLeafStats {
  std::array<float, kMaxLinearFeatures * kMaxLinearFeatures> xthx{};
  std::array<float, kMaxLinearFeatures> xtg{};
  float sum_gradient = 0.0f;
  float sum_hessian = 0.0f;
  std::array<float, kMaxLinearFeatures + 1> heaviest{};
  std::uint32_t overflowed_bins = 0;

  // Adds one row's moments over the first k linear features (k <= 8).
  inline void add_row(float gradient, float hessian, const float* x, std::size_t k) noexcept;
  // Puts a hessian above heaviest[k] in its place among the first k + 1.
  [[gnu::cold, gnu::noinline]] void insert_heaviest(float hessian, std::size_t k) noexcept;
  // Add or subtract the sums and the overflow counts. `heaviest` stays this
  // one's: leaf_linear_stats_for_split merges each side's from its bins (the
  // largest hessians of a difference of row sets do not follow from those of
  // the sets).
  LinearLeafStats& operator+=(const LinearLeafStats& other) noexcept;
  LinearLeafStats& operator-=(const LinearLeafStats& other) noexcept;
};

// Defined here so that the gathering inlines it in its row loop.
inline void LinearLeafStats::add_row(float gradient, float hessian, const float* x, std::size_t k) noexcept {
  sum_gradient += gradient;
  sum_hessian += hessian;
  for (std::size_t i = 0; i < k; ++i) {
    xtg[i] += gradient * x[i];
    const float xi_h = x[i] * hessian;
    // Upper triangle only; the lower one is mirrored once per bin.
    for (std::size_t j = i; j < k; ++j) xthx[i * kMaxLinearFeatures + j] += xi_h * x[j];
  }
  // One compare a row, unless the row ranks among the k + 1 heaviest so far.
  if (hessian > heaviest[k]) [[unlikely]] insert_heaviest(hessian, k);
}

// Left and right statistics of a numeric split from per-bin statistics: bins
// up to the threshold go left, the other non-missing bins right (as the
// difference of all non-missing bins and the left ones), and the missing
// bin's entry joins the side default_left names. Bins above the missing bin
// join neither side. With `slot_bins` (ascending), entry i holds the bin
// slot_bins[i], the slots of a compact histogram layout: the bins left out
// have no rows, so their zero entries change no sum.
std::pair<LinearLeafStats, LinearLeafStats> leaf_linear_stats_for_split(
    std::span<const LinearLeafStats> per_bin, std::uint16_t threshold_bin, std::uint16_t missing_bin,
    bool default_left, std::span<const std::uint16_t> slot_bins = {});

// One side's leaf: coefficients eta * beta with (A + lambda I) beta = -xtg, A
// the leading k x k block of the side's xthx, solved by Cholesky, and the
// intercept (-eta G) / leaf_denominator(H, lambda). Uses the first min(k, 8)
// linear features. `derived_from` holds the statistics whose rounding the
// side's carry: the side itself when it is summed from bins, the node when
// the side is the node's statistics less the other side's. The coefficients
// stay zero when
// - a bin of the side overflowed f32, or the side's statistics (or the
//   diagonal of `derived_from`) are not finite;
// - no more than k rows weigh above the rounding (a hessian above eps times
//   derived_from's hessian sum) and lambda does not stand above the rounding
//   of the diagonal (the system is singular, or its solution interpolates
//   those rows);
// - a pivot is not above (k + 1) eps times its diagonal entry plus lambda
//   (singular up to f32 rounding);
// - the solution is not finite.
LinearLeaf solve_pl_leaf(const LinearLeafStats& side, const LinearLeafStats& derived_from,
                         std::span<const std::uint32_t> linear_features, float learning_rate, float lambda);

// The two linear leaves of an accepted numeric split, gathered from the rows
// of both sides (each row's side is decided again by its bin). Absent, so that
// the split keeps constant leaves, when there are no or more than eight linear
// features, no raw features, the split feature is out of range, or a row lies
// outside the gradients, the raw values or the binned matrix.
std::optional<std::pair<LinearLeaf, LinearLeaf>> solve_pl_leaf_pair_from_partitions(
    const BinnedMatrix& matrix, std::span<const GradientPair> gradients, std::span<const float> raw_values,
    std::size_t raw_feature_count, std::uint32_t split_feature, std::uint16_t threshold_bin, bool default_left,
    std::span<const std::uint32_t> linear_features, std::span<const std::uint32_t> left_rows,
    std::span<const std::uint32_t> right_rows, float learning_rate, float lambda);

}  // namespace quorlane
