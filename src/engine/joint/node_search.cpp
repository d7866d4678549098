#include "engine/joint/node_search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/cpu_features.h"
#include "core/parallel.h"
#include "engine/joint/histogram.h"

namespace quorlane {

namespace {

// Every 8-bit bin has a slot; the builders read the 8-bit bins, in which
// every bin above 255 reads as 255.
constexpr std::size_t kBins = 256;
// Rows of one pass over a task's feature block: the chunk's packed
// gradients stay in cache while the block's features read them.
constexpr std::size_t kRowChunk = 2048;
// Histogram bytes of the features updated together in one pass over a chunk
// (kept within a core's L1 data cache, so that their random bin updates hit
// it).
constexpr std::size_t kPassHistogramBytes = 32 * 1024;
// Histogram bytes of one task's feature block (kept within a core's L2).
constexpr std::size_t kBlockBytes = 256 * 1024;

// The histograms of one task: `width` features, each kBins bins of `lanes`
// floats, and, when `occupied` is not null, a flag per (feature, bin) set
// when a row lands in the bin.
struct BlockTarget {
  const std::uint32_t* features;  // matrix features of the block
  std::size_t width;
  float* histograms;
  std::uint8_t* occupied;
  // features[0] when the block's features are consecutive, else SIZE_MAX.
  std::size_t first_feature;
};

// Rows ahead whose bins the first pass over a chunk prefetches when it reads
// them by row index: a deep node's rows are scattered over the matrix.
constexpr std::size_t kPrefetchRows = 16;

// Where a task finds row i of its node: its lanes at lanes + i * 2K (the
// node's own copy, in node order) and its bins at bins + i * feature_count,
// or at bins + index[i] * feature_count when `index` is given (the matrix's
// row layout, read by row index).
struct BlockRows {
  const float* lanes;
  const std::uint8_t* bins;
  const std::uint32_t* index;
  std::size_t count;
  std::size_t feature_count;
};

// Adds a node's rows into the block's histograms, rows in node order for
// every bin. The rows go in chunks; over each chunk, the block's features go
// in passes of a few features whose histograms fit the L1 cache. Each row's
// lanes are loaded once per pass and added to the bin of every feature of the
// pass as one vector (the same lane-wise IEEE adds as one by one). Lanes is
// the lane count, or 0 for `lanes` read at run time.
template <std::size_t Lanes, bool Indexed, bool Flags, bool Consecutive>
[[gnu::always_inline]] inline void accumulate_block(const BlockRows& rows, std::size_t runtime_lanes,
                                                    const BlockTarget& target) {
  const std::size_t lanes = Lanes == 0 ? runtime_lanes : Lanes;
  const std::uint32_t* features = target.features;
  // Consecutive features read a row's bins at one offset, without the
  // feature list (one load less per bin).
  const std::size_t first_feature = Consecutive ? target.first_feature : 0;
  const auto bin_of = [&](const std::uint8_t* row, std::size_t j) {
    if constexpr (Consecutive) {
      return row[first_feature + j];
    } else {
      return row[features[j]];
    }
  };
  const std::size_t width = target.width;
  float* const histograms = target.histograms;
  std::uint8_t* const occupied = target.occupied;
  const float* const node_lanes = rows.lanes;
  const std::uint8_t* const node_bins = rows.bins;
  const std::uint32_t* const index = rows.index;
  const std::size_t feature_count = rows.feature_count;
  const std::size_t count = rows.count;
  const std::size_t lane_bytes = std::max<std::size_t>(lanes, 1) * sizeof(float);
  const std::size_t pass = std::max<std::size_t>(1, kPassHistogramBytes / (kBins * lane_bytes));
  const auto add_rows = [&]<bool Prefetch>(std::size_t start, std::size_t end, std::size_t first, std::size_t last) {
    for (std::size_t i = start; i < end; ++i) {
      const std::uint8_t* row;
      if constexpr (Indexed) {
        if constexpr (Prefetch) {
          if (i + kPrefetchRows < end) {
            __builtin_prefetch(node_bins + std::size_t{index[i + kPrefetchRows]} * feature_count +
                               target.features[first]);
          }
        }
        row = node_bins + std::size_t{index[i]} * feature_count;
      } else {
        row = node_bins + i * feature_count;
      }
      if constexpr (Lanes != 0) {
        typedef float Row __attribute__((vector_size(Lanes * sizeof(float))));
        Row gradient;
        __builtin_memcpy(&gradient, node_lanes + i * Lanes, sizeof(Row));
        for (std::size_t j = first; j < last; ++j) {
          const std::size_t slot = j * kBins + bin_of(row, j);
          float* bin = histograms + slot * Lanes;
          Row sum;
          __builtin_memcpy(&sum, bin, sizeof(Row));
          sum += gradient;
          __builtin_memcpy(bin, &sum, sizeof(Row));
          if constexpr (Flags) occupied[slot] = 1;
        }
      } else {
        const float* __restrict gradient = node_lanes + i * lanes;
        for (std::size_t j = first; j < last; ++j) {
          const std::size_t slot = j * kBins + bin_of(row, j);
          float* __restrict bin = histograms + slot * lanes;
          for (std::size_t l = 0; l < lanes; ++l) bin[l] += gradient[l];
          if constexpr (Flags) occupied[slot] = 1;
        }
      }
    }
  };
  for (std::size_t start = 0; start < count; start += kRowChunk) {
    const std::size_t end = std::min(count, start + kRowChunk);
    for (std::size_t first = 0; first < width; first += pass) {
      const std::size_t last = std::min(width, first + pass);
      if (first == 0) {
        add_rows.template operator()<true>(start, end, first, last);
      } else {
        add_rows.template operator()<false>(start, end, first, last);
      }
    }
  }
}

// One entry per common lane count (K = 1, 2, 4, 8) and one for the others,
// each built for AVX-512, AVX2 and the base instruction set: the row adds
// are whole vector registers where the CPU has them.
// The variants a task takes: bins in node order or read by row; consecutive
// features, or a list (the only form that also flags occupied bins).
template <std::size_t Lanes, bool Indexed>
[[gnu::always_inline]] inline void accumulate_variant(const BlockRows& rows, std::size_t lanes,
                                                      const BlockTarget& target) {
  if (target.occupied != nullptr) {
    accumulate_block<Lanes, Indexed, true, false>(rows, lanes, target);
  } else if (target.first_feature != SIZE_MAX) {
    accumulate_block<Lanes, Indexed, false, true>(rows, lanes, target);
  } else {
    accumulate_block<Lanes, Indexed, false, false>(rows, lanes, target);
  }
}

#define QUORLANE_JOINT_ACCUMULATE(NAME, LANES)                                                             \
  [[gnu::target_clones("avx512f", "avx2", "default")]] void NAME(const BlockRows& rows, std::size_t lanes, \
                                                                 const BlockTarget& target) {              \
    if (rows.index != nullptr) {                                                                           \
      accumulate_variant<LANES, true>(rows, lanes, target);                                                \
    } else {                                                                                               \
      accumulate_variant<LANES, false>(rows, lanes, target);                                               \
    }                                                                                                      \
  }
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_2, 2)
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_4, 4)
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_8, 8)
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_16, 16)
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_any, 0)
#undef QUORLANE_JOINT_ACCUMULATE

using AccumulateFn = void (*)(const BlockRows&, std::size_t, const BlockTarget&);

AccumulateFn accumulate_for(std::size_t lanes) noexcept {
  switch (lanes) {
    case 2: return accumulate_lanes_2;
    case 4: return accumulate_lanes_4;
    case 8: return accumulate_lanes_8;
    case 16: return accumulate_lanes_16;
    default: return accumulate_lanes_any;
  }
}

bool admissible_from_empty_numeric(float gain) noexcept { return !(gain <= 0.0f); }

void offer_numeric(JointFeatureSummary& summary, bool& seen_admissible, const JointSplitChoice& candidate) {
  const float gain = candidate.gain;
  if (!seen_admissible && admissible_from_empty_numeric(gain)) {
    seen_admissible = true;
    if (std::isnan(gain)) summary.nan_first = candidate;
  }
  if (!std::isnan(gain) && gain > 0.0f && (!summary.best || gain > summary.best->gain)) summary.best = candidate;
}

// The right folds of the evaluated thresholds for lanes [l0, l0 + Chunk):
// right[l * stride + i] = the fold, from 0 in ascending bin order, of the
// occupied bins above threshold i. Thresholds go in groups of Group, one
// vector register per lane holding the group's running folds, so each
// occupied bin is one vector add per lane instead of a load, add and store
// per threshold; Sets groups go together, so that Sets x Chunk independent
// chains hide the add's latency even with few lanes. A bin between the
// thresholds of a set adds +0 to the folds of the thresholds at or above it:
// the folds start at +0 and never hold -0 (neither do the bins), so adding
// +0 leaves them exactly as they are.
template <std::size_t Group, std::size_t Chunk, std::size_t Sets>
[[gnu::always_inline]] inline void right_folds(const float* histogram, std::size_t lanes, std::size_t l0,
                                               std::span<const std::uint16_t> evaluated,
                                               std::span<const std::uint16_t> occupied, float* right,
                                               std::size_t stride) {
  typedef float Folds __attribute__((vector_size(Group * sizeof(float))));
  typedef std::int32_t Bins __attribute__((vector_size(Group * sizeof(float))));
  const std::size_t m = evaluated.size();
  std::size_t first_above = 0;  // the first occupied bin above the set's lowest threshold
  for (std::size_t g0 = 0; g0 < m; g0 += Group * Sets) {
    const std::size_t count = std::min(Group * Sets, m - g0);
    Bins thresholds[Sets];
    for (std::size_t set = 0; set < Sets; ++set) {
      // Past the last threshold: above every bin, so nothing is added there.
      std::int32_t group[Group];
      for (std::size_t t = 0; t < Group; ++t) {
        const std::size_t i = set * Group + t;
        group[t] = i < count ? evaluated[g0 + i] : 256;
      }
      __builtin_memcpy(&thresholds[set], group, sizeof(Bins));
    }
    const std::uint16_t top = evaluated[g0 + count - 1];
    while (first_above < occupied.size() && occupied[first_above] <= evaluated[g0]) ++first_above;
    Folds folds[Sets][Chunk] = {};
    std::size_t q = first_above;
    for (; q < occupied.size() && occupied[q] <= top; ++q) {
      const std::int32_t b = occupied[q];
      const float* bin = histogram + static_cast<std::size_t>(b) * lanes + l0;
      for (std::size_t set = 0; set < Sets; ++set) {
        const Bins above = thresholds[set] < b;
        for (std::size_t c = 0; c < Chunk; ++c) folds[set][c] += above ? bin[c] - Folds{} : Folds{};
      }
    }
    for (; q < occupied.size(); ++q) {
      const float* bin = histogram + static_cast<std::size_t>(occupied[q]) * lanes + l0;
      for (std::size_t set = 0; set < Sets; ++set) {
        for (std::size_t c = 0; c < Chunk; ++c) folds[set][c] += bin[c];
      }
    }
    for (std::size_t set = 0; set < Sets && set * Group < count; ++set) {
      for (std::size_t c = 0; c < Chunk; ++c) {
        __builtin_memcpy(right + (l0 + c) * stride + g0 + set * Group, &folds[set][c], sizeof(Folds));
      }
    }
  }
}

// Both folds of every lane: the left ones as running folds over the occupied
// bins (threshold i's fold continues threshold i - 1's), the right ones in
// chunks of up to 8 lanes (the lane count is always even).
template <std::size_t Group>
[[gnu::always_inline]] inline void side_folds(const float* histogram, std::size_t lanes,
                                              std::span<const std::uint16_t> evaluated,
                                              std::span<const std::uint16_t> occupied, float* left, float* right,
                                              std::size_t stride) {
  const std::size_t m = evaluated.size();
  std::size_t next = 0;
  for (std::size_t i = 0; i < m; ++i) {
    for (; next < occupied.size() && occupied[next] <= evaluated[i]; ++next) {
      const float* bin = histogram + static_cast<std::size_t>(occupied[next]) * lanes;
      for (std::size_t l = 0; l < lanes; ++l) left[l * stride + i] += bin[l];
    }
    // Carry the running fold to the next threshold's slot.
    if (i + 1 < m) {
      for (std::size_t l = 0; l < lanes; ++l) left[l * stride + i + 1] = left[l * stride + i];
    }
  }
  std::size_t l0 = 0;
  for (; l0 + 8 <= lanes; l0 += 8) right_folds<Group, 8, 1>(histogram, lanes, l0, evaluated, occupied, right, stride);
  for (; l0 + 4 <= lanes; l0 += 4) right_folds<Group, 4, 2>(histogram, lanes, l0, evaluated, occupied, right, stride);
  for (; l0 + 2 <= lanes; l0 += 2) right_folds<Group, 2, 4>(histogram, lanes, l0, evaluated, occupied, right, stride);
}

// One build per instruction set, each with its widest registers: the folds
// are most of a node's search once its histograms are built, and they are
// plain IEEE adds in the same order on every build, so the sums are the same
// bits.
[[gnu::target("avx512f")]] void side_folds_avx512(const float* histogram, std::size_t lanes,
                                                  std::span<const std::uint16_t> evaluated,
                                                  std::span<const std::uint16_t> occupied, float* left, float* right,
                                                  std::size_t stride) {
  side_folds<16>(histogram, lanes, evaluated, occupied, left, right, stride);
}

[[gnu::target("avx2")]] void side_folds_avx2(const float* histogram, std::size_t lanes,
                                             std::span<const std::uint16_t> evaluated,
                                             std::span<const std::uint16_t> occupied, float* left, float* right,
                                             std::size_t stride) {
  side_folds<8>(histogram, lanes, evaluated, occupied, left, right, stride);
}

void side_folds_base(const float* histogram, std::size_t lanes, std::span<const std::uint16_t> evaluated,
                     std::span<const std::uint16_t> occupied, float* left, float* right, std::size_t stride) {
  side_folds<4>(histogram, lanes, evaluated, occupied, left, right, stride);
}

using SideFoldsFn = void (*)(const float*, std::size_t, std::span<const std::uint16_t>, std::span<const std::uint16_t>,
                             float*, float*, std::size_t);

std::atomic<JointFoldBuild> fold_build{JointFoldBuild::Widest};

SideFoldsFn side_folds_for_cpu() noexcept {
  const JointFoldBuild build = fold_build.load(std::memory_order_relaxed);
  if (build == JointFoldBuild::Widest && cpu_has_avx512f()) return side_folds_avx512;
  if (build != JointFoldBuild::Base && cpu_has_avx2()) return side_folds_avx2;
  return side_folds_base;
}

// Thresholds per lane row of the fold buffers: a multiple of every build's
// group, so that whole groups are stored.
constexpr std::size_t kFoldStride = 16;

// Scans the numeric thresholds of one feature histogram.
//
// The gain of threshold t reads the fold of bins 0..t (left) and the fold of
// bins t+1.. (right), each started at 0 and taken in ascending bin order. An
// empty bin holds +0 and adding +0 changes no sum, so threshold t with an
// empty bin t scores exactly as t - 1 and can never win: only threshold 0 and
// the thresholds at occupied bins are evaluated, and only occupied bins are
// added (side_folds above).
[[gnu::target_clones("avx512f", "avx2", "default")]] void scan_numeric_feature(
    const JointSearchSetup& setup, std::uint32_t feature, const float* histogram, const std::uint8_t* bin_flags,
    std::span<const std::uint32_t> rows, JointNodeSearch::Scratch& s, JointFeatureSummary& summary) {
  const std::size_t outputs = setup.gradients->n_outputs;
  const std::size_t lanes = outputs * 2;
  const std::size_t thresholds = setup.threshold_count;
  if (thresholds == 0) return;

  // Without flags, a bin is taken as occupied when any of its lanes is not
  // +0: a bin whose rows all add up to +0 in every lane changes no fold and
  // scores exactly as the threshold below it, so leaving it out is exact
  // (sums start at +0 and never become -0).
  // The lists are written without branches: each bin's index is stored and
  // the count moves on only for a bin that is kept.
  s.occupied.resize(kBins);
  std::size_t occupied_count = 0;
  for (std::size_t b = 0; b < kBins; ++b) {
    bool kept;
    if (bin_flags != nullptr) {
      kept = bin_flags[b] != 0;
    } else {
      const float* bin = histogram + b * lanes;
      std::uint32_t any = 0;
      for (std::size_t l = 0; l < lanes; ++l) any |= std::bit_cast<std::uint32_t>(bin[l]);
      kept = any != 0;
    }
    s.occupied[occupied_count] = static_cast<std::uint16_t>(b);
    occupied_count += kept;
  }
  s.occupied.resize(occupied_count);
  s.evaluated.resize(occupied_count + 1);
  s.evaluated[0] = 0;
  std::size_t evaluated_count = 1;
  for (const std::uint16_t b : s.occupied) {
    s.evaluated[evaluated_count] = b;
    evaluated_count += b != 0 && b < thresholds;
  }
  s.evaluated.resize(evaluated_count);
  const std::size_t m = s.evaluated.size();
  const std::size_t stride = (m + kFoldStride - 1) / kFoldStride * kFoldStride;

  s.left.assign(lanes * stride, 0.0f);
  s.right.assign(lanes * stride, 0.0f);
  side_folds_for_cpu()(histogram, lanes, s.evaluated, s.occupied, s.left.data(), s.right.data(), stride);

  const float lambda_l2 = setup.values.lambda_l2;
  s.gains.assign(m, 0.0f);
  if (setup.morph == nullptr) {
    for (std::size_t k = 0; k < outputs; ++k) {
      const float* lg = s.left.data() + (2 * k) * stride;
      const float* lh = lg + stride;
      const float* rg = s.right.data() + (2 * k) * stride;
      const float* rh = rg + stride;
      for (std::size_t i = 0; i < m; ++i) {
        s.gains[i] += plain_gain_per_output(lg[i], lh[i], rg[i], rh[i], lambda_l2, kJointEpsilon);
      }
    }
  } else {
    // Count estimates: saturating sums of non-negative terms equal the exact
    // sum clamped once, so prefix and suffix come from one 64-bit total.
    const JointMorphContext& morph = *setup.morph;
    s.left_counts.resize(m);
    s.right_counts.resize(m);
    for (std::size_t k = 0; k < outputs; ++k) {
      std::uint64_t total = 0;
      for (const std::uint16_t b : s.occupied) total += estimate_row_count(histogram[b * lanes + 2 * k + 1]);
      std::uint64_t prefix = 0;
      std::size_t next = 0;
      for (std::size_t i = 0; i < m; ++i) {
        for (; next < s.occupied.size() && s.occupied[next] <= s.evaluated[i]; ++next) {
          prefix += estimate_row_count(histogram[s.occupied[next] * lanes + 2 * k + 1]);
        }
        s.left_counts[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(prefix, UINT32_MAX));
        s.right_counts[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(total - prefix, UINT32_MAX));
      }
      const float* lg = s.left.data() + (2 * k) * stride;
      const float* lh = lg + stride;
      const float* rg = s.right.data() + (2 * k) * stride;
      const float* rh = rg + stride;
      for (std::size_t i = 0; i < m; ++i) {
        s.gains[i] += morph_gain_per_output(s.left_counts[i], s.right_counts[i], morph.precomputed, morph.iteration,
                                            morph.total_rounds, lg[i], lh[i], rg[i], rh[i], lambda_l2,
                                            morph.config.evolution_pressure, morph.ema_means[k], morph.ema_stds[k]);
      }
    }
  }

  if (setup.penalty_exposures != nullptr) {
    // Factor sums of every evaluated threshold in one pass over the rows: a
    // row with bin b is left of every threshold >= b, right of the others;
    // each sum still takes its rows in node-row order.
    const FactorExposureMatrix& exposures = *setup.penalty_exposures;
    const std::size_t factors = exposures.factor_count;
    s.factor_left.assign(m * factors, 0.0f);
    s.factor_right.assign(m * factors, 0.0f);
    const std::uint8_t* column =
        setup.binned->column_major_u8().data() + static_cast<std::size_t>(feature) * setup.binned->row_count;
    for (const std::uint32_t r : rows) {
      const std::uint8_t bin = column[r];
      if (bin == 255) continue;
      const float* exposure = exposures.values.data() + static_cast<std::size_t>(r) * factors;
      const std::size_t first_left =
          static_cast<std::size_t>(std::lower_bound(s.evaluated.begin(), s.evaluated.end(), bin) - s.evaluated.begin());
      for (std::size_t i = 0; i < first_left; ++i) {
        float* sums = s.factor_right.data() + i * factors;
        for (std::size_t f = 0; f < factors; ++f) sums[f] += exposure[f];
      }
      for (std::size_t i = first_left; i < m; ++i) {
        float* sums = s.factor_left.data() + i * factors;
        for (std::size_t f = 0; f < factors; ++f) sums[f] += exposure[f];
      }
    }
    const float node_rows = static_cast<float>(rows.size());
    s.left_values.resize(outputs);
    s.right_values.resize(outputs);
    const JointValueOptions& v = setup.values;
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t k = 0; k < outputs; ++k) {
        s.left_values[k] = estimated_side_value(s.left[(2 * k) * stride + i], s.left[(2 * k + 1) * stride + i],
                                                v.dro_coefficient, v.lambda_l2, kJointEpsilon, v.lambda_l1);
        s.right_values[k] = estimated_side_value(s.right[(2 * k) * stride + i], s.right[(2 * k + 1) * stride + i],
                                                 v.dro_coefficient, v.lambda_l2, kJointEpsilon, v.lambda_l1);
      }
      const float loading = factor_penalty_loading(
          s.left_values, s.right_values, std::span<const float>(s.factor_left).subspan(i * factors, factors),
          std::span<const float>(s.factor_right).subspan(i * factors, factors));
      s.gains[i] = penalised_gain(s.gains[i], loading, setup.split_penalty, node_rows);
    }
  }

  // Without a NaN gain the candidate rules come down to the first largest
  // gain above 0, found with two plain passes.
  bool any_nan = false;
  float largest = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    any_nan |= s.gains[i] != s.gains[i];
    largest = s.gains[i] > largest ? s.gains[i] : largest;
  }
  if (!any_nan) {
    if (!(largest > 0.0f)) return;
    std::size_t first = 0;
    while (s.gains[first] != largest) ++first;
    JointSplitChoice candidate;
    candidate.feature_index = feature;
    candidate.threshold_bin = s.evaluated[first];
    candidate.gain = largest;
    summary.best = candidate;
    return;
  }
  bool seen_admissible = false;
  for (std::size_t i = 0; i < m; ++i) {
    JointSplitChoice candidate;
    candidate.feature_index = feature;
    candidate.threshold_bin = s.evaluated[i];
    candidate.gain = s.gains[i];
    offer_numeric(summary, seen_admissible, candidate);
  }
}

void scan_categorical_feature(const JointSearchSetup& setup, std::uint32_t feature, std::size_t category_count,
                              const float* histogram, std::span<const std::uint32_t> rows, JointNodeSearch::Scratch& s,
                              JointFeatureSummary& summary) {
  const std::size_t outputs = setup.gradients->n_outputs;
  const std::span<const float> bins(histogram, kBins * outputs * 2);
  const std::optional<MultiOutputCategoricalSplit> split = best_multi_output_categorical_split(
      bins, outputs, category_count, setup.values.lambda_l2, kJointEpsilon, setup.morph, s.categorical);
  if (!split) return;
  float gain = split->gain;
  if (setup.penalty_exposures != nullptr) {
    const JointValueOptions& v = setup.values;
    const auto [left_values, right_values] =
        derive_kvec_leaves_from_categorical_histogram(bins, outputs, split->category_bitset, split->category_count,
                                                      v.dro_coefficient, v.lambda_l2, kJointEpsilon, v.lambda_l1);
    const auto [left_sums, right_sums] = accumulate_factor_sums_for_threshold(
        *setup.binned, *setup.penalty_exposures, rows, feature, 0, true, split->category_bitset);
    gain = penalised_gain(gain, factor_penalty_loading(left_values, right_values, left_sums, right_sums),
                          setup.split_penalty, static_cast<float>(rows.size()));
  }
  if (gain > 0.0f) {
    JointSplitChoice candidate;
    candidate.feature_index = feature;
    candidate.is_categorical = true;
    candidate.category_bitset = split->category_bitset;
    candidate.gain = gain;
    summary.best = candidate;
  }
}

}  // namespace

JointFoldBuild set_joint_fold_build(JointFoldBuild build) noexcept { return fold_build.exchange(build); }

void JointCandidateFold::add(const JointFeatureSummary& summary) noexcept {
  if (absorbed_) return;
  if (!best_) {
    if (summary.nan_first) {
      best_ = summary.nan_first;
      absorbed_ = true;
    } else {
      best_ = summary.best;
    }
    return;
  }
  if (summary.best && summary.best->gain > best_->gain) best_ = summary.best;
}

std::size_t JointNodeSearch::plan(const JointSearchSetup& setup, std::span<const JointNodeRequest> nodes,
                                  std::size_t threads) {
  setup_ = &setup;
  nodes_ = nodes;
  const std::size_t lanes = setup.gradients->lanes();
  const std::size_t node_count = nodes.size();

  node_features_.resize(std::max(node_features_.size(), node_count));
  summary_offsets_.assign(node_count + 1, 0);
  std::size_t cells = 0;
  for (std::size_t n = 0; n < node_count; ++n) {
    std::vector<std::uint32_t>& features = node_features_[n];
    features.clear();
    for (const std::uint32_t f : setup.selected_features) {
      if (setup.feature_allowed(f, nodes[n].constrained, nodes[n].interaction_mask)) features.push_back(f);
    }
    summary_offsets_[n + 1] = summary_offsets_[n] + features.size();
    cells += features.size() * nodes[n].rows.size();
  }
  summaries_.assign(summary_offsets_[node_count], JointFeatureSummary{});

  // Feature blocks: small enough for the block's histograms to stay in
  // cache, and for the root alone to give every worker a few blocks.
  const std::size_t cache_block = std::max<std::size_t>(1, kBlockBytes / (kBins * std::max<std::size_t>(lanes, 1) * 4));
  const std::size_t share = (setup.selected_features.size() + 2 * threads - 1) / (2 * threads);
  const std::size_t block = std::max<std::size_t>(1, std::min(cache_block, share));
  tasks_.clear();
  for (std::size_t n = 0; n < node_count; ++n) {
    const std::size_t count = node_features_[n].size();
    for (std::size_t first = 0; first < count; first += block)
      tasks_.push_back({n, first, std::min(count, first + block)});
  }
  if (scratch_.size() < threads) scratch_.resize(threads);
  return cells;
}

void JointNodeSearch::run_task(std::size_t t, std::size_t slot) {
  const JointSearchSetup& setup = *setup_;
  const std::size_t lanes = setup.gradients->lanes();
  const Task& task = tasks_[t];
  Scratch& s = scratch_[slot];
  const std::span<const std::uint32_t> rows = nodes_[task.node].rows;
  const std::vector<std::uint32_t>& features = node_features_[task.node];
  const std::size_t width = task.last - task.first;
  s.histograms.assign(width * kBins * lanes, 0.0f);
  // The factor penalty moves a threshold's rows between sides even when
  // their gradients add nothing, so it needs to know which bins have rows.
  const bool flags = setup.penalty_exposures != nullptr;
  const bool consecutive = features[task.last - 1] - features[task.first] == width - 1;
  if (flags) s.bin_flags.assign(width * kBins, 0);
  const JointNodeRequest& node = nodes_[task.node];
  // A node without bins of its own reads the matrix's row layout by row.
  const BlockRows block_rows = node.bins != nullptr
                                   ? BlockRows{node.lanes, node.bins, nullptr, rows.size(), setup.binned->feature_count}
                                   : BlockRows{node.lanes, setup.binned->row_major_u8().data(), rows.data(),
                                               rows.size(), setup.binned->feature_count};
  accumulate_for(lanes)(
      block_rows, lanes,
      BlockTarget{features.data() + task.first, width, s.histograms.data(), flags ? s.bin_flags.data() : nullptr,
                  consecutive ? features[task.first] : SIZE_MAX});
  for (std::size_t j = 0; j < width; ++j) {
    const std::uint32_t feature = features[task.first + j];
    JointFeatureSummary& summary = summaries_[summary_offsets_[task.node] + task.first + j];
    const float* histogram = s.histograms.data() + j * kBins * lanes;
    const std::uint64_t categorical = setup.categorical_table[feature];
    if (categorical != 0) {
      scan_categorical_feature(setup, feature, static_cast<std::size_t>(categorical - 1), histogram, rows, s, summary);
    } else {
      scan_numeric_feature(setup, feature, histogram, flags ? s.bin_flags.data() + j * kBins : nullptr, rows, s,
                           summary);
    }
  }
}

void JointNodeSearch::finish(std::span<std::optional<JointSplitChoice>> out) const {
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    JointCandidateFold fold;
    for (std::size_t i = summary_offsets_[n]; i < summary_offsets_[n + 1]; ++i) fold.add(summaries_[i]);
    const std::optional<JointSplitChoice>& best = fold.best();
    // A gain equal to min_split_gain still splits.
    out[n] = best && !(setup_->min_split_gain > best->gain) ? best : std::nullopt;
  }
}

void JointNodeSearch::search(const JointSearchSetup& setup, std::span<const JointNodeRequest> nodes,
                             std::span<std::optional<JointSplitChoice>> out) {
  // Nodes without lanes of their own get copies gathered by row.
  const std::size_t lanes = setup.gradients->lanes();
  gathered_.assign(nodes.begin(), nodes.end());
  gathered_lanes_.resize(nodes.size());
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    JointNodeRequest& node = gathered_[n];
    if (node.lanes != nullptr) continue;
    gathered_lanes_[n].resize(node.rows.size() * lanes);
    for (std::size_t i = 0; i < node.rows.size(); ++i) {
      std::copy_n(setup.gradients->row(node.rows[i]), lanes, gathered_lanes_[n].data() + i * lanes);
    }
    node.lanes = gathered_lanes_[n].data();
  }
  const std::size_t threads = region_threads();
  const std::size_t cells = plan(setup, gathered_, threads);
  const std::size_t workers = cells >= kJointSearchPoolCells ? threads : 1;
  parallel_for_dynamic(task_count(), workers, [&](std::size_t t) { run_task(t, workers > 1 ? worker_slot() : 0); });
  finish(out);
}

}  // namespace quorlane
