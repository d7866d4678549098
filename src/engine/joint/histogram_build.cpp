#include "engine/joint/histogram_build.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorlane {

namespace {

// Rows of one pass over a task's feature block: the chunk's packed
// gradients stay in cache while the block's features read them.
constexpr std::size_t kRowChunk = kJointGatherRows;
// Histogram bytes of the features updated together in one pass over a chunk:
// their random bin updates stay within a core's L2, and a row's lanes and
// bins are read by fewer passes (128 KiB against 32 KiB, one thread: 1M x 20
// x 8 depth 6 from 0.70 to 0.62 s a round, 100k x 100 x 8 with 63 leaves from
// 0.40 to 0.36).
constexpr std::size_t kPassHistogramBytes = 128 * 1024;
// With one output a bin is 8 bytes and a pass of 128 KiB would take 64
// features whose histograms overflow the 48 KiB L1: the updates then wait on
// L2. Passes of at most 48 KiB (24 features) keep them in L1 (one thread,
// 100k x 100 x 1: 1.63 against 1.05 TSC ticks per row and feature at the
// root).
constexpr std::size_t kPassHistogramBytesOneOutput = 48 * 1024;

// The gather's unit of copy; the gathered rows have kJointGatherPadding
// bytes of room after them.
constexpr std::size_t kGatherCopyBytes = 16;
static_assert(kJointGatherPadding >= kGatherCopyBytes);

// Rows ahead whose bins the gather of a chunk prefetches: a deep node's rows
// are scattered over the matrix.
constexpr std::size_t kPrefetchRows = 16;

// One bin update of a row with one output: the (gradient, hessian) pair is
// one 8-byte load, add and store, kept in an XMM register (the 8-byte vector
// type went through a general register: 1.23 against 1.07 TSC ticks per row
// and feature with the pass in L1). The 8 bytes move as a double through
// memcpy, which reads and writes the floats' storage without aliasing them.
[[gnu::always_inline]] inline __m128 load_pair(const float* at) noexcept {
  double bits;
  __builtin_memcpy(&bits, at, sizeof(bits));
  return _mm_castpd_ps(_mm_set_sd(bits));
}
[[gnu::always_inline]] inline void add_pair(float* bin, __m128 pair) noexcept {
  const double bits = _mm_cvtsd_f64(_mm_castps_pd(_mm_add_ps(load_pair(bin), pair)));
  __builtin_memcpy(bin, &bits, sizeof(bits));
}

// The block's bins of rows [start, end), read by row index from the
// matrix's row layout, copied into `gathered` (width bytes per row, the
// block's features in block order). The passes over the chunk then read
// them front to back instead of one scattered row per update (one thread,
// 100k x 100 x 1, rows of an eighth of the matrix: 2.2 against 1.3 TSC ticks
// per row and feature).
template <bool Consecutive>
[[gnu::always_inline]] inline void gather_chunk(const JointBlockRows& rows, const JointBlockTarget& target,
                                                std::size_t start, std::size_t end, std::uint8_t* gathered) {
  const std::size_t width = target.width;
  const std::size_t feature_count = rows.feature_count;
  const std::uint32_t* index = rows.index;
  const std::size_t first = Consecutive ? target.first_feature : target.features[0];
  const std::size_t last = Consecutive ? first + width - 1 : target.features[width - 1];
  const std::size_t copy_bytes = (width + kGatherCopyBytes - 1) / kGatherCopyBytes * kGatherCopyBytes;
  for (std::size_t i = start; i < end; ++i) {
    if (i + kPrefetchRows < end) {
      const std::uint8_t* ahead = rows.bins + std::size_t{index[i + kPrefetchRows]} * feature_count;
      __builtin_prefetch(ahead + first);
      __builtin_prefetch(ahead + last);
    }
    const std::size_t at = std::size_t{index[i]} * feature_count;
    std::uint8_t* out = gathered + (i - start) * width;
    if constexpr (Consecutive) {
      // Whole 16-byte blocks where the matrix has them: fixed-size copies
      // are vector moves, a copy of `width` bytes a library call (wider
      // blocks would fetch cache lines the block does not use). The bytes
      // past the block land in the next row's place (or the padding) before
      // it is written.
      const std::uint8_t* from = rows.bins + at + first;
      if (at + first + copy_bytes <= rows.bin_bytes) {
        for (std::size_t done = 0; done < copy_bytes; done += kGatherCopyBytes) {
          std::memcpy(out + done, from + done, kGatherCopyBytes);
        }
      } else {
        std::memcpy(out, from, width);
      }
    } else {
      const std::uint8_t* row = rows.bins + at;
      for (std::size_t j = 0; j < width; ++j) out[j] = row[target.features[j]];
    }
  }
}

// The block's bins of rows [start, end) gathered from the matrix's column
// layout into `gathered` (width bytes per row, the block's features in block
// order), a feature at a time. A node's rows are in matrix order, so each
// column is read front to back: for a dense node and a narrow block this
// reads a fraction of what its scattered rows' cache lines would bring.
template <bool Indexed>
[[gnu::always_inline]] inline void gather_chunk_from_columns(const JointBlockRows& rows,
                                                             const JointBlockTarget& target, std::size_t start,
                                                             std::size_t end, std::uint8_t* gathered) {
  const std::size_t width = target.width;
  for (std::size_t j = 0; j < width; ++j) {
    const std::uint8_t* column = rows.columns + std::size_t{target.features[j]} * rows.column_rows;
    std::uint8_t* out = gathered + j;
    for (std::size_t i = start; i < end; ++i, out += width) {
      *out = column[Indexed ? std::size_t{rows.index[i]} : i];
    }
  }
}

// Adds a node's rows into the block's histograms, rows in node order for
// every bin. The rows go in chunks; over each chunk, the block's features go
// in passes of a few features whose histograms fit the cache. Each row's
// lanes are loaded once per pass and added to the bin of every feature of the
// pass as one vector (the same lane-wise IEEE adds as one by one). Lanes is
// the lane count, or 0 for `lanes` read at run time.
//
// With one output (Lanes 2) a bin's update is cheap next to finding a
// scattered row's bins, so rows read by index are gathered a chunk at a time
// first; with more outputs the updates dominate and the rows are read where
// they lie (gathering them measured about 3% slower at 100k x 100 x 8).
template <std::size_t Lanes, bool Indexed, bool Flags, bool Consecutive, bool FromColumns = false>
[[gnu::always_inline]] inline void accumulate_block(const JointBlockRows& rows, std::size_t runtime_lanes,
                                                    const JointBlockTarget& target) {
  constexpr bool kOneOutput = Lanes == 2;
  constexpr bool kGather = (Indexed && kOneOutput) || FromColumns;
  const std::size_t lanes = Lanes == 0 ? runtime_lanes : Lanes;
  const std::size_t width = target.width;
  float* const histograms = target.histograms;
  std::uint8_t* const occupied = target.occupied;
  const float* const node_lanes = rows.lanes;
  const std::size_t count = rows.count;
  const std::size_t lane_bytes = std::max<std::size_t>(lanes, 1) * sizeof(float);
  std::size_t pass = std::max<std::size_t>(1, kPassHistogramBytes / (kJointBins * lane_bytes));
  if constexpr (kOneOutput) {
    // Passes of even width: a last pass of a few features would read every
    // row's lanes again for little work.
    const std::size_t widest = kPassHistogramBytesOneOutput / (kJointBins * lane_bytes);
    const std::size_t passes = (width + widest - 1) / widest;
    pass = (width + passes - 1) / passes;
  }
  // Row i of the chunk keeps the bin of the block's feature j at row[j] in
  // the gathered copy, else at the feature's offset in the node's or the
  // matrix's row.
  const auto bin_of = [&](const std::uint8_t* row, std::size_t j) -> std::size_t {
    if constexpr (kGather) {
      return row[j];
    } else if constexpr (Consecutive) {
      return row[target.first_feature + j];
    } else {
      return row[target.features[j]];
    }
  };
  const std::size_t feature_count = rows.feature_count;
  const std::uint32_t* const index = rows.index;
  const auto add_rows = [&]<bool Prefetch>(const std::uint8_t* chunk_bins, std::size_t row_stride, std::size_t start,
                                           std::size_t end, std::size_t first, std::size_t last) {
    for (std::size_t i = start; i < end; ++i) {
      const std::uint8_t* row;
      if constexpr (Indexed && !kGather) {
        if constexpr (Prefetch) {
          if (i + kPrefetchRows < end) {
            __builtin_prefetch(rows.bins + std::size_t{index[i + kPrefetchRows]} * feature_count +
                               target.features[first]);
          }
        }
        row = rows.bins + std::size_t{index[i]} * feature_count;
      } else {
        row = chunk_bins + (i - start) * row_stride;
      }
      if constexpr (kOneOutput) {
        const __m128 pair = load_pair(node_lanes + i * 2);
        float* feature_histogram = histograms + first * kJointBins * 2;
#pragma GCC unroll 4
        for (std::size_t j = first; j < last; ++j, feature_histogram += kJointBins * 2) {
          const std::size_t b = bin_of(row, j);
          add_pair(feature_histogram + b * 2, pair);
          if constexpr (Flags) occupied[j * kJointBins + b] = 1;
        }
      } else if constexpr (Lanes != 0) {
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
    const std::uint8_t* chunk_bins = nullptr;
    std::size_t row_stride = feature_count;
    if constexpr (FromColumns) {
      gather_chunk_from_columns<Indexed>(rows, target, start, end, target.gathered);
      chunk_bins = target.gathered;
      row_stride = width;
    } else if constexpr (kGather) {
      gather_chunk<Consecutive>(rows, target, start, end, target.gathered);
      chunk_bins = target.gathered;
      row_stride = width;
    } else if constexpr (!Indexed) {
      chunk_bins = rows.bins + start * feature_count;
    }
    for (std::size_t first = 0; first < width; first += pass) {
      const std::size_t last = std::min(width, first + pass);
      if (first == 0) {
        add_rows.template operator()<true>(chunk_bins, row_stride, start, end, first, last);
      } else {
        add_rows.template operator()<false>(chunk_bins, row_stride, start, end, first, last);
      }
    }
  }
}

// The variants a task takes: bins in node order or read by row; consecutive
// features, or a list (the only form that also flags occupied bins).
template <std::size_t Lanes, bool Indexed>
[[gnu::always_inline]] inline void accumulate_variant(const JointBlockRows& rows, std::size_t lanes,
                                                      const JointBlockTarget& target) {
  if constexpr (Lanes == 2) {
    if (rows.columns != nullptr && target.occupied == nullptr) {
      accumulate_block<Lanes, Indexed, false, false, true>(rows, lanes, target);
      return;
    }
  }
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
