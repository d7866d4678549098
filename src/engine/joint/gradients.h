// The per-output gradients of one joint round, packed for the tree builders.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "core/gradient.h"
#include "core/parallel.h"

namespace quorlane {

// Row r's K pairs as 2K consecutive floats (g_0, h_0, g_1, h_1, ...) at
// r * 2K: a node's histogram and value sums then add whole rows as one
// contiguous vector, each lane in row order, which gives exactly the sums of
// adding output by output.
struct JointGradients {
  std::vector<float, FitBlockAllocator<float>> packed;  // resize() leaves it unset: assign() writes it all
  std::size_t row_count = 0;
  std::size_t n_outputs = 0;

  // Repacks `gradients` (one list of row_count pairs per output), reusing the
  // buffer.
  void assign(std::span<const std::vector<GradientPair>> gradients, std::size_t row_count);

  std::size_t lanes() const noexcept { return n_outputs * 2; }
  const float* row(std::size_t r) const noexcept { return packed.data() + r * lanes(); }
};

inline void JointGradients::assign(std::span<const std::vector<GradientPair>> gradients, std::size_t rows) {
  row_count = rows;
  n_outputs = gradients.size();
  const std::size_t width = lanes();
  packed.resize(rows * width);
  // Rows are independent copies: large inputs are packed on the pool in
  // fixed blocks of rows.
  constexpr std::size_t kBlockRows = 16384;
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  parallel_for(blocks, blocks >= 4 ? region_threads() : 1, [&](std::size_t block) {
    const std::size_t begin = block * kBlockRows;
    const std::size_t end = std::min(rows, begin + kBlockRows);
    for (std::size_t k = 0; k < n_outputs; ++k) {
      const GradientPair* source = gradients[k].data();
      float* target = packed.data() + 2 * k;
      for (std::size_t r = begin; r < end; ++r) {
        target[r * width] = source[r].gradient;
        target[r * width + 1] = source[r].hessian;
      }
    }
  });
}

}  // namespace quorlane
