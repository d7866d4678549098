#include "engine/joint/threshold_folds.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>

#include "core/cpu_features.h"

namespace quorlane {

namespace {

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

// The left folds of lanes [l0, l0 + Chunk): one running fold per lane over
// the occupied bins, kept in a register and stored at every threshold
// (threshold i's fold continues threshold i - 1's).
template <std::size_t Chunk>
[[gnu::always_inline]] inline void left_folds(const float* histogram, std::size_t lanes, std::size_t l0,
                                              std::span<const std::uint16_t> evaluated,
                                              std::span<const std::uint16_t> occupied, float* left,
                                              std::size_t stride) {
  typedef float Lanes __attribute__((vector_size(Chunk * sizeof(float))));
  Lanes fold = {};
  float stored[Chunk];
  std::size_t next = 0;
  for (std::size_t i = 0; i < evaluated.size(); ++i) {
    for (; next < occupied.size() && occupied[next] <= evaluated[i]; ++next) {
      Lanes bin;
      __builtin_memcpy(&bin, histogram + static_cast<std::size_t>(occupied[next]) * lanes + l0, sizeof(Lanes));
      fold += bin;
    }
    __builtin_memcpy(stored, &fold, sizeof(Lanes));
    for (std::size_t c = 0; c < Chunk; ++c) left[(l0 + c) * stride + i] = stored[c];
  }
}

// Both folds of every lane, in chunks of up to 8 lanes (the lane count is
// always even).
template <std::size_t Group>
[[gnu::always_inline]] inline void side_folds(const float* histogram, std::size_t lanes,
                                              std::span<const std::uint16_t> evaluated,
                                              std::span<const std::uint16_t> occupied, float* left, float* right,
                                              std::size_t stride) {
  std::size_t l0 = 0;
  for (; l0 + 8 <= lanes; l0 += 8) {
    left_folds<8>(histogram, lanes, l0, evaluated, occupied, left, stride);
    right_folds<Group, 8, 1>(histogram, lanes, l0, evaluated, occupied, right, stride);
  }
  for (; l0 + 4 <= lanes; l0 += 4) {
    left_folds<4>(histogram, lanes, l0, evaluated, occupied, left, stride);
    right_folds<Group, 4, 2>(histogram, lanes, l0, evaluated, occupied, right, stride);
  }
  for (; l0 + 2 <= lanes; l0 += 2) {
    left_folds<2>(histogram, lanes, l0, evaluated, occupied, left, stride);
    right_folds<Group, 2, 4>(histogram, lanes, l0, evaluated, occupied, right, stride);
  }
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

}  // namespace

JointFoldBuild set_joint_fold_build(JointFoldBuild build) noexcept { return fold_build.exchange(build); }

void joint_side_folds(const float* histogram, std::size_t lanes, std::span<const std::uint16_t> evaluated,
                      std::span<const std::uint16_t> occupied, float* left, float* right, std::size_t stride) {
  side_folds_for_cpu()(histogram, lanes, evaluated, occupied, left, right, stride);
}

}  // namespace quorlane
