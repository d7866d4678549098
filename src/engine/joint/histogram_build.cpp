#include "engine/joint/histogram_build.h"

#include <algorithm>
#include <cstdint>

namespace quorlane {

namespace {

// Rows of one pass over a task's feature block: the chunk's packed
// gradients stay in cache while the block's features read them.
constexpr std::size_t kRowChunk = 2048;
// Histogram bytes of the features updated together in one pass over a chunk:
// their random bin updates stay within a core's L2, and a row's lanes and
// bins are read by fewer passes (128 KiB against 32 KiB, one thread: 1M x 20
// x 8 depth 6 from 0.70 to 0.62 s a round, 100k x 100 x 8 with 63 leaves from
// 0.40 to 0.36).
constexpr std::size_t kPassHistogramBytes = 128 * 1024;

// Rows ahead whose bins the first pass over a chunk prefetches when it reads
// them by row index: a deep node's rows are scattered over the matrix.
constexpr std::size_t kPrefetchRows = 16;

// Adds a node's rows into the block's histograms, rows in node order for
// every bin. The rows go in chunks; over each chunk, the block's features go
// in passes of a few features whose histograms fit the L1 cache. Each row's
// lanes are loaded once per pass and added to the bin of every feature of the
// pass as one vector (the same lane-wise IEEE adds as one by one). Lanes is
// the lane count, or 0 for `lanes` read at run time.
template <std::size_t Lanes, bool Indexed, bool Flags, bool Consecutive>
[[gnu::always_inline]] inline void accumulate_block(const JointBlockRows& rows, std::size_t runtime_lanes,
                                                    const JointBlockTarget& target) {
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
  const std::size_t pass = std::max<std::size_t>(1, kPassHistogramBytes / (kJointBins * lane_bytes));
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
        // The feature's histogram moves on by a whole histogram per feature,
        // so a bin's address is one add from its bin number; four features
        // per loop step spread the loop's own work (both about 5% of a
        // depth-6 round at 100k x 100 x 1 on one thread).
        float* feature_histogram = histograms + first * kJointBins * Lanes;
#pragma GCC unroll 4
        for (std::size_t j = first; j < last; ++j, feature_histogram += kJointBins * Lanes) {
          const std::size_t b = bin_of(row, j);
          float* bin = feature_histogram + b * Lanes;
          Row sum;
          __builtin_memcpy(&sum, bin, sizeof(Row));
          sum += gradient;
          __builtin_memcpy(bin, &sum, sizeof(Row));
          if constexpr (Flags) occupied[j * kJointBins + b] = 1;
        }
      } else {
        const float* __restrict gradient = node_lanes + i * lanes;
        for (std::size_t j = first; j < last; ++j) {
          const std::size_t slot = j * kJointBins + bin_of(row, j);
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

// The variants a task takes: bins in node order or read by row; consecutive
// features, or a list (the only form that also flags occupied bins).
template <std::size_t Lanes, bool Indexed>
[[gnu::always_inline]] inline void accumulate_variant(const JointBlockRows& rows, std::size_t lanes,
                                                      const JointBlockTarget& target) {
  if (target.occupied != nullptr) {
    accumulate_block<Lanes, Indexed, true, false>(rows, lanes, target);
  } else if (target.first_feature != SIZE_MAX) {
    accumulate_block<Lanes, Indexed, false, true>(rows, lanes, target);
  } else {
    accumulate_block<Lanes, Indexed, false, false>(rows, lanes, target);
  }
}

// One entry per common lane count (K = 1, 2, 4, 8) and one for the others,
// each built for AVX-512, AVX2 and the base instruction set: the row adds
// are whole vector registers where the CPU has them.
#define QUORLANE_JOINT_ACCUMULATE(NAME, LANES)                                                                  \
  [[gnu::target_clones("avx512f", "avx2", "default")]] void NAME(const JointBlockRows& rows, std::size_t lanes, \
                                                                 const JointBlockTarget& target) {              \
    if (rows.index != nullptr) {                                                                                \
      accumulate_variant<LANES, true>(rows, lanes, target);                                                     \
    } else {                                                                                                    \
      accumulate_variant<LANES, false>(rows, lanes, target);                                                    \
    }                                                                                                           \
  }
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_2, 2)
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_4, 4)
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_8, 8)
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_16, 16)
QUORLANE_JOINT_ACCUMULATE(accumulate_lanes_any, 0)
#undef QUORLANE_JOINT_ACCUMULATE

}  // namespace

void joint_accumulate_block(const JointBlockRows& rows, std::size_t lanes, const JointBlockTarget& target) {
  switch (lanes) {
    case 2: return accumulate_lanes_2(rows, lanes, target);
    case 4: return accumulate_lanes_4(rows, lanes, target);
    case 8: return accumulate_lanes_8(rows, lanes, target);
    case 16: return accumulate_lanes_16(rows, lanes, target);
    default: return accumulate_lanes_any(rows, lanes, target);
  }
}

}  // namespace quorlane
