/*
 * Computes a joint tree node's value vector (one f32 per output) from packed gradient lanes, the
 * histogram estimates of a candidate split's two children, and the factor-exposure loading P that
 * penalises a split. All row sums come from one pass, side_pass, which run_side_pass picks by lane
 * width and which is cloned per CPU level. joint_row_sums feeds it indexed rows and
 * joint_side_sums feeds it a side's contiguous rows, and node_value_vector_from_sums turns either
 * result into values. joint_side_sums also folds the side's gradient and hessian over every
 * output, either from a compact copy filled during that same pass or from the per-output pairs.
 */
#include "engine/joint/node_values.h"

#include <algorithm>

#include "engine/joint/histogram.h"

namespace quorlane {

namespace {

// Rows ahead whose lanes a pass by row index prefetches: a node's rows are
// scattered over the gradients.
constexpr std::size_t kPrefetchRows = 32;
// Most bytes of the compact copy of a side's later outputs (below, in
// side_pass); a larger side reads them from the per-output pairs instead,
// whose cache lines its many rows share.
constexpr std::size_t kCopyBytes = 4 << 20;

// Where a pass finds row i's lanes: at lanes + index[i] * 2K when `index` is
// given (Indexed), else at lanes + i * 2K (a node's own copy in node order).
struct PassRows {
  // Each row takes `lanes` floats, 2K in all: output k's gradient at lane 2k and its hessian at 2k
  // + 1.
  const float* lanes;
  // Null when the rows sit one after another in list order.
  const std::uint32_t* index;
  std::size_t count;
};

// One pass over a side's rows in list order. Each row's lanes are added, and
// their squares, as one vector (the same lane-wise IEEE operations as one by
// one), into `sums` and `squares`. When `stats` is given, the pass also
// starts the side sums' two folds with output 0 and, when `copy` is given,
// stores the pairs of outputs 1 .. K - 1 there (output k - 1's n pairs at
// (k - 1) * 2n), for the folds to go on over them without reading the rows'
// lanes again. Lanes is the lane count, or 0 for `runtime_lanes`.
template <std::size_t Lanes, bool Indexed>
[[gnu::always_inline]] inline void side_pass(PassRows rows, std::size_t runtime_lanes, float* __restrict sums,
                                             float* __restrict squares, HistogramBin* stats, float* __restrict copy) {
  const std::size_t lanes = Lanes == 0 ? runtime_lanes : Lanes;
  const std::size_t n = rows.count;
  // These folds take output 0 only (row[0], row[1]); joint_side_sums adds outputs 1 .. K - 1
  // afterwards, in output order.
  float gradient = 0.0f, hessian = 0.0f;
  const auto side_terms = [&](const float* row, std::size_t i) {
    // With 0 lanes there is nothing to read, so the stats get sums of 0.
    if (stats == nullptr || lanes == 0) return;
    gradient += row[0];
    hessian += row[1];
    if (copy == nullptr) return;
    // Each copy moves one 8-byte gradient/hessian pair. Example with K = 3 and n = 10: lanes 2, 3
    // of row i go to copy[2i], and lanes 4, 5 go to copy[20 + 2i].
    for (std::size_t l = 2; l < lanes; l += 2) __builtin_memcpy(copy + (l / 2 - 1) * 2 * n + 2 * i, row + l, 8);
  };
  const auto row_at = [&](std::size_t i) {
    if constexpr (Indexed) {
      // Indexed rows are scattered, so the row 32 places ahead in the list is prefetched; the
      // guard keeps index reads below n.
      if (i + kPrefetchRows < n) __builtin_prefetch(rows.lanes + std::size_t{rows.index[i + kPrefetchRows]} * lanes);
      return rows.lanes + std::size_t{rows.index[i]} * lanes;
    } else {
      return rows.lanes + i * lanes;
    }
  };
  if constexpr (Lanes != 0) {
    // A GCC vector of Lanes floats; its adds are lowered to whatever vector width the running
    // clone allows.
    typedef float Row __attribute__((vector_size(Lanes * sizeof(float))));
    Row sum = {}, square = {};
    for (std::size_t i = 0; i < n; ++i) {
      const float* source = row_at(i);
      Row row;
      // The copy avoids the vector type's alignment demand on the source row.
      __builtin_memcpy(&row, source, sizeof(Row));
      sum += row;
      // Hessian lanes get squared too, but only the even, gradient lanes are read later.
      square += row * row;
      side_terms(source, i);
    }
    // Written even when n is 0, leaving all-zero sums.
    __builtin_memcpy(sums, &sum, sizeof(Row));
    __builtin_memcpy(squares, &square, sizeof(Row));
  } else {
    // The run-time path accumulates in place, so it has to zero both outputs first.
    std::fill(sums, sums + lanes, 0.0f);
    std::fill(squares, squares + lanes, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const float* __restrict row = row_at(i);
      for (std::size_t l = 0; l < lanes; ++l) {
        sums[l] += row[l];
        squares[l] += row[l] * row[l];
      }
      side_terms(row, i);
    }
  }
  // Only the two sums are written; the bin's count and squared sum stay as they were.
  if (stats != nullptr) {
    stats->sum_gradient = gradient;
    stats->sum_hessian = hessian;
  }
}

// target_clones gives each function AVX-512F, AVX2 and default bodies, picked at load time; the
// Indexed choice is made once per call, not once per row.
#define QUORLANE_JOINT_SIDE_PASS(NAME, LANES)                                                                        \
  [[gnu::target_clones("avx512f", "avx2", "default")]] void NAME(PassRows rows, std::size_t lanes, float* sums,      \
                                                                 float* squares, HistogramBin* stats, float* copy) { \
    if (rows.index != nullptr) {                                                                                     \
      side_pass<LANES, true>(rows, lanes, sums, squares, stats, copy);                                               \
    } else {                                                                                                         \
      side_pass<LANES, false>(rows, lanes, sums, squares, stats, copy);                                              \
    }                                                                                                                \
  }
QUORLANE_JOINT_SIDE_PASS(side_pass_2, 2)
QUORLANE_JOINT_SIDE_PASS(side_pass_4, 4)
QUORLANE_JOINT_SIDE_PASS(side_pass_8, 8)
QUORLANE_JOINT_SIDE_PASS(side_pass_16, 16)
QUORLANE_JOINT_SIDE_PASS(side_pass_any, 0)
#undef QUORLANE_JOINT_SIDE_PASS

void run_side_pass(PassRows rows, std::size_t lanes, float* sums, float* squares, HistogramBin* stats, float* copy) {
  // Widths 2, 4, 8 and 16 (K = 1, 2, 4, 8) get fixed vectors; any other width, 0 included, takes
  // the run-time loop.
  switch (lanes) {
    case 2: return side_pass_2(rows, lanes, sums, squares, stats, copy);
    case 4: return side_pass_4(rows, lanes, sums, squares, stats, copy);
    case 8: return side_pass_8(rows, lanes, sums, squares, stats, copy);
    case 16: return side_pass_16(rows, lanes, sums, squares, stats, copy);
    default: return side_pass_any(rows, lanes, sums, squares, stats, copy);
  }
}

}  // namespace

void joint_row_sums(const JointGradients& gradients, std::span<const std::uint32_t> rows, float* sums, float* squares) {
  // Without stats or copy this is a plain sum of the listed rows over gradients.packed, addressed
  // by row number.
  run_side_pass({gradients.packed.data(), rows.data(), rows.size()}, gradients.lanes(), sums, squares, nullptr,
                nullptr);
}

void joint_side_sums(JointSideRows side, std::span<const std::vector<GradientPair>> pairs, float* sums, float* squares,
                     HistogramBin& stats, std::vector<float>& scratch) {
  const std::size_t outputs = pairs.size();
  const std::size_t n = side.rows.size();
  // Copies only with at least two outputs and at most kCopyBytes (4 MiB) of copy. Example: K = 5
  // and n = 100000 give 4 x 100000 x 8 = 3.2 MB, so it copies; n = 200000 gives 6.4 MB, so it
  // reads the pairs.
  const bool copied = outputs > 1 && (outputs - 1) * n * 2 * sizeof(float) <= kCopyBytes;
  // Resized only when copied; otherwise scratch is left untouched.
  if (copied) scratch.resize((outputs - 1) * n * 2);
  // The side's lanes are contiguous in node order, so no index is passed; the width is 2 x
  // outputs.
  run_side_pass({side.lanes, nullptr, n}, 2 * outputs, sums, squares, &stats, copied ? scratch.data() : nullptr);
  // The two folds go on output by output: two independent chains.
  float gradient = stats.sum_gradient, hessian = stats.sum_hessian;
  for (std::size_t k = 1; k < outputs; ++k) {
    if (copied) {
      // Output k's pairs start at (k - 1) x 2n, the layout side_terms wrote.
      const float* pair = scratch.data() + (k - 1) * 2 * n;
      for (std::size_t i = 0; i < n; ++i) {
        gradient += pair[2 * i];
        hessian += pair[2 * i + 1];
      }
    } else {
      // pairs[k] is indexed by row number, so each access goes through side.rows and is scattered;
      // hence the prefetch.
      const GradientPair* pair = pairs[k].data();
      const std::uint32_t* rows = side.rows.data();
      for (std::size_t i = 0; i < n; ++i) {
        if (i + kPrefetchRows < n) __builtin_prefetch(pair + rows[i + kPrefetchRows]);
        gradient += pair[rows[i]].gradient;
        hessian += pair[rows[i]].hessian;
      }
    }
  }
  // Both paths add output k's pairs in list order, output after output, so they agree whenever
  // pairs[k] holds the same values as the lanes.
  stats.sum_gradient = gradient;
  stats.sum_hessian = hessian;
}

void node_value_vector_from_sums(const float* sums, const float* squares, std::size_t n_outputs, std::uint32_t count,
                                 const JointValueOptions& options, std::vector<float>& out) {
  out.resize(n_outputs);
  for (std::size_t k = 0; k < n_outputs; ++k) {
    // Gets the gradient sum, its squared sum and the row count, which the DRO widening and the l1
    // threshold use.
    const float effective =
        leaf_effective_gradient(count, options.dro_coefficient, sums[2 * k], squares[2 * k], options.lambda_l1);
    // The hessian sum sits in the odd lane 2k + 1.
    out[k] = -effective / leaf_denominator(sums[2 * k + 1], options.lambda_l2);
  }
}

void node_value_vector(const JointGradients& gradients, std::span<const std::uint32_t> rows,
                       const JointValueOptions& options, std::vector<float>& out, std::vector<float>& scratch) {
  const std::size_t lanes = gradients.lanes();
  // The first 2K floats take the sums and the next 2K the squares.
  scratch.resize(2 * lanes);
  joint_row_sums(gradients, rows, scratch.data(), scratch.data() + lanes);
  node_value_vector_from_sums(scratch.data(), scratch.data() + lanes, gradients.n_outputs,
                              static_cast<std::uint32_t>(rows.size()), options, out);
}

namespace {

// Per output, the sums of the bins `side_of(b)` puts left (true) or right
// (false) among bins [0, bin_limit), and the estimates from them.
template <typename SideOf>
std::pair<std::vector<float>, std::vector<float>> estimate_sides(std::span<const float> feature_bins,
                                                                 std::size_t n_outputs, std::size_t bin_limit,
                                                                 SideOf&& side_of, std::optional<float> dro_coefficient,
                                                                 float lambda_l2, float lambda_l1) {
  std::pair<std::vector<float>, std::vector<float>> values;
  values.first.resize(n_outputs);
  values.second.resize(n_outputs);
  // For each output, both sides fold the bins in increasing order.
  for (std::size_t k = 0; k < n_outputs; ++k) {
    float left_gradient = 0.0f, left_hessian = 0.0f, right_gradient = 0.0f, right_hessian = 0.0f;
    for (std::size_t b = 0; b < bin_limit; ++b) {
      // The histogram is bin-major. Example with n_outputs = 3, b = 2, k = 1: (2 x 3 + 1) x 2 =
      // 14, so the gradient is at 14 and the hessian at 15.
      const float* pair = &feature_bins[(b * n_outputs + k) * 2];
      if (side_of(b)) {
        left_gradient += pair[0];
        left_hessian += pair[1];
      } else {
        right_gradient += pair[0];
        right_hessian += pair[1];
      }
    }
    values.first[k] = estimated_side_value(left_gradient, left_hessian, dro_coefficient, lambda_l2, lambda_l1);
    values.second[k] = estimated_side_value(right_gradient, right_hessian, dro_coefficient, lambda_l2, lambda_l1);
  }
  return values;
}

}  // namespace

std::pair<std::vector<float>, std::vector<float>> derive_kvec_leaves_from_threshold_histogram(
    std::span<const float> feature_bins, std::size_t n_outputs, std::size_t threshold,
    std::optional<float> dro_coefficient, float lambda_l2, float lambda_l1) {
  // With 0 outputs the bin count is 0, which avoids a division by zero and returns two empty
  // vectors.
  const std::size_t bins = n_outputs == 0 ? 0 : feature_bins.size() / (n_outputs * 2);
  // A threshold at or past the last bin puts every bin left, leaving the right side's sums at 0.
  return estimate_sides(
      feature_bins, n_outputs, bins, [&](std::size_t b) { return b <= threshold; }, dro_coefficient, lambda_l2,
      lambda_l1);
}

std::pair<std::vector<float>, std::vector<float>> derive_kvec_leaves_from_categorical_histogram(
    std::span<const float> feature_bins, std::size_t n_outputs, std::uint64_t category_bitset,
    std::size_t category_count, std::optional<float> dro_coefficient, float lambda_l2, float lambda_l1) {
  // Capped at 64 because the mask has 64 bits and a shift of 64 or more is undefined. Example: 100
  // categories read bins 0..63 only, and later bins count on neither side.
  const std::size_t limit = category_count < 64 ? category_count : 64;
  return estimate_sides(
      feature_bins, n_outputs, limit, [&](std::size_t b) { return ((category_bitset >> b) & 1u) != 0; },
      dro_coefficient, lambda_l2, lambda_l1);
}

std::pair<std::vector<float>, std::vector<float>> accumulate_factor_sums_for_threshold(
    const BinnedMatrix& binned, const FactorExposureMatrix& exposures, std::span<const std::uint32_t> rows,
    std::size_t feature, std::uint32_t threshold_bin, bool is_categorical, std::uint64_t category_bitset) {
  const std::size_t factors = exposures.factor_count;
  std::pair<std::vector<float>, std::vector<float>> sums(std::vector<float>(factors, 0.0f),
                                                         std::vector<float>(factors, 0.0f));
  const std::span<const std::uint8_t> bins = binned.row_major_u8();
  for (const std::uint32_t r : rows) {
    // Row-major bins: row r's value for this feature is at r x feature_count + feature.
    const std::uint8_t bin = bins[static_cast<std::size_t>(r) * binned.feature_count + feature];
    if (bin == 255) continue;
    std::vector<float>& side =
        joint_bin_goes_left(bin, is_categorical, category_bitset, threshold_bin) ? sums.first : sums.second;
    // Exposures are row-major, factor_count floats per row.
    const float* exposure = exposures.values.data() + static_cast<std::size_t>(r) * factors;
    for (std::size_t f = 0; f < factors; ++f) side[f] += exposure[f];
  }
  return sums;
}

float factor_penalty_loading(std::span<const float> left_values, std::span<const float> right_values,
                             std::span<const float> left_sums, std::span<const float> right_sums) noexcept {
  float loading = 0.0f;
  // Runs over left_values' outputs and left_sums' factors, so right_values and right_sums must be
  // at least as long.
  for (std::size_t k = 0; k < left_values.size(); ++k) {
    float inner = 0.0f;
    for (std::size_t f = 0; f < left_sums.size(); ++f) {
      // Example with one factor: S_L = 2, S_R = 3, v_L = 0.5, v_R = -1 gives 1 - 3 = -2, which
      // adds 4.
      const float exposure_value = left_sums[f] * left_values[k] + right_sums[f] * right_values[k];
      inner += exposure_value * exposure_value;
    }
    loading += inner;
  }
  return loading;
}

}  // namespace quorlane
