// Generated inputs shared by the native benchmarks: a binned matrix with
// random bins (one cell in 64 missing) and random gradients.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/binned_matrix.h"
#include "core/gradient.h"

namespace quorlane::bench {

// Only the column-major layout is filled: it is the one the backend reads.
// `width` is 8 (max_bin 254) or 16 (max_bin 1022).
inline std::unique_ptr<BinnedMatrix> random_binned_matrix(std::size_t rows, std::size_t features, int width,
                                                          std::uint64_t seed) {
  auto m = std::make_unique<BinnedMatrix>();
  m->row_count = rows;
  m->feature_count = features;
  std::mt19937_64 rng(seed);
  // Column-major bins with one cell in 64 missing, and their row-major copy.
  auto fill = [&]<class Bin>(Bin missing) {
    m->max_bin = static_cast<std::uint16_t>(missing - 1);
    m->missing_bin = missing;
    std::vector<Bin> bins(rows * features);
    for (auto& b : bins) {
      const std::uint64_t x = rng();
      b = (x & 63) == 0 ? missing : static_cast<Bin>((x >> 8) % missing);
    }
    std::vector<Bin> by_row(rows * features);
    for (std::size_t f = 0; f < features; ++f) {
      for (std::size_t r = 0; r < rows; ++r) by_row[r * features + f] = bins[f * rows + r];
    }
    if constexpr (sizeof(Bin) == 1) {
      m->row_major = BinStorage::from_u8(std::move(by_row));
      m->column_major = BinStorage::from_u8(std::move(bins));
    } else {
      m->row_major = BinStorage::from_u16(std::move(by_row));
      m->column_major = BinStorage::from_u16(std::move(bins));
    }
  };
  if (width == 8) {
    fill(std::uint8_t{255});
  } else {
    fill(std::uint16_t{1023});
  }
  return m;
}

// Normal gradients and hessians in [0.25, ...).
inline std::vector<GradientPair> random_gradients(std::size_t rows) {
  std::vector<GradientPair> out(rows);
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (auto& p : out) p = {n(rng), 0.25f + 0.5f * std::abs(n(rng))};
  return out;
}

}  // namespace quorlane::bench
