// The rows a joint round grows its tree on: GOSS over all outputs, or a
// xorshift row subsample. Both are stateless functions of the seed, the
// global iteration and the row, so a continued fit draws what an
// uninterrupted one draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/gradient.h"
#include "core/train_params.h"

namespace quorlane {

// One draw of the xorshift stream behind the joint row subsample and column
// mask: x ^= x << 13; x ^= x >> 7; x ^= x << 17, then the 24 bits above the
// lowest 11 as a float in [0, 1).
inline float joint_xorshift_draw(std::uint64_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<float>((x >> 11) & 0xffffffULL) * 0x1p-24f;
}

// GOSS mode only: a row's score is the f32 sum over the outputs of its
// absolute gradients; the sampled rows outside the top share have their
// pairs in every output multiplied by the amplification (when it differs
// from 1 by more than 2^-23). Returns the ascending rows, or none outside
// GOSS mode.
std::optional<std::vector<std::uint32_t>> select_joint_row_indices_for_round(
    const BoostingMode& mode, std::size_t row_count, std::uint64_t seed, std::uint64_t iteration,
    std::span<std::vector<GradientPair>> gradients);

// For row_subsample < 1 (NaN counts as not below): a xorshift stream seeded
// from (iteration, seed) keeps row r when row_subsample > u_r. None when the
// fraction is not below 1 or no row was kept (every row then takes part).
std::optional<std::vector<std::uint32_t>> joint_row_subsample(float row_subsample, std::uint64_t seed,
                                                              std::uint64_t iteration, std::size_t row_count);

}  // namespace quorlane
