// Row and column sampling of a boosting round: plain hashed subsamples,
// gradient-based one-side sampling (GOSS) and the cutting of the sampled
// features into feature tiles.
//
// Every random choice is a pure function of the seed base, the round number
// and the item index (SplitMix64 output function), so the same rows, features
// and GOSS picks come out for any thread count and any order of work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/gradient.h"
#include "core/train_params.h"

namespace quorlane {

namespace sampling_hash {

inline constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kIndexMultiplier = 0xd6e8fd5089a47a4dULL;

// SplitMix64's output function applied to the state x (wrapping arithmetic).
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  std::uint64_t z = x + kGolden;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Seed of one round for the plain row and feature subsamples.
constexpr std::uint64_t round_seed(std::uint64_t seed, std::uint64_t round) noexcept {
  return mix(seed ^ (round * kGolden));
}

// Key of item `index` under a round seed; the smallest keys are sampled.
constexpr std::uint64_t index_key(std::uint64_t round_seed, std::uint64_t index) noexcept {
  return mix(round_seed ^ (index * kIndexMultiplier));
}

// Single-mix key of item `index` in `round`, without the round-seed step
// (GOSS rest rows and the DART uniforms).
constexpr std::uint64_t direct_key(std::uint64_t seed, std::uint64_t round, std::uint64_t index) noexcept {
  return mix((round * kGolden) ^ seed ^ (index * kIndexMultiplier));
}

}  // namespace sampling_hash

// The seed itself when deterministic; otherwise the seed xor the wall clock in
// nanoseconds since the Unix epoch (the seed itself before the epoch).
std::uint64_t sampling_seed_base(std::uint64_t seed, bool deterministic);

// The ceil(fraction * n) indices (at least 1, at most n; computed in f32) with
// the smallest hash keys of (seed, round), in ascending order. A fraction of
// 1.0 or more returns 0..n-1 without hashing.
std::vector<std::size_t> sampled_indices(std::size_t n, std::uint64_t seed, std::uint64_t round, float fraction);

struct GossSample {
  std::vector<std::uint32_t> top_rows;    // ascending
  std::vector<std::uint32_t> other_rows;  // ascending
  float amplification = 1.0f;
};

// GOSS over one score per row: the rows with the largest absolute scores
// (smaller row first on ties) plus a hashed sample of the rest, and the factor
// (rest count / sampled rest count) that the sampled rest is scaled by.
GossSample goss_sample_indices(std::span<const float> scores, std::uint64_t seed, std::uint64_t round, float top_rate,
                               float other_rate);

// The rows of one round, ascending, into `rows` (its storage reused). In
// GOSS mode the scores are the absolute gradients of `gradients` (row_count
// is not used) and the gradient and hessian of every sampled rest row are
// multiplied by the amplification in place; otherwise a hashed row subsample
// of row_count rows.
void select_row_indices_for_round(const BoostingMode& mode, std::size_t row_count, std::uint64_t seed,
                                  std::uint64_t round, std::span<GradientPair> gradients, float row_subsample,
                                  std::vector<std::uint32_t>& rows);

// The same for a multiclass round: a row's GOSS score is the f32 sum over the
// classes of its absolute gradients, and the amplification applies to every
// class. In GOSS mode at least one class buffer is required and each must
// cover row_count rows (contract violation otherwise).
void select_row_indices_for_round_multiclass(const BoostingMode& mode, std::size_t row_count, std::uint64_t seed,
                                             std::uint64_t round, std::span<std::vector<GradientPair>> class_gradients,
                                             float row_subsample, std::vector<std::uint32_t>& rows);

// The same, returned in a new list.
inline std::vector<std::uint32_t> select_row_indices_for_round(const BoostingMode& mode, std::size_t row_count,
                                                               std::uint64_t seed, std::uint64_t round,
                                                               std::span<GradientPair> gradients, float row_subsample) {
  std::vector<std::uint32_t> rows;
  select_row_indices_for_round(mode, row_count, seed, round, gradients, row_subsample, rows);
  return rows;
}
inline std::vector<std::uint32_t> select_row_indices_for_round_multiclass(
    const BoostingMode& mode, std::size_t row_count, std::uint64_t seed, std::uint64_t round,
    std::span<std::vector<GradientPair>> class_gradients, float row_subsample) {
  std::vector<std::uint32_t> rows;
  select_row_indices_for_round_multiclass(mode, row_count, seed, round, class_gradients, row_subsample, rows);
  return rows;
}

struct SampledFeatureTiles {
  std::vector<FeatureTile> tiles;  // ascending, disjoint
  std::size_t sampled_feature_count = 0;
};

// The widest tile for m sampled features on `threads` workers: m, or with two
// or more workers and more than 16 features max(16, ceil(m / (2 * threads)));
// never above 64.
std::size_t feature_tile_width_cap(std::size_t sampled_feature_count, std::size_t threads);

// Cuts ascending feature indices into runs of consecutive indices no wider
// than `cap`.
std::vector<FeatureTile> cut_feature_tiles(std::span<const std::size_t> ascending_features, std::size_t cap);

// The round's column subsample cut into feature tiles sized for the worker
// pool. Which features are chosen never depends on the thread count; only the
// cutting does. A feature count of 0 is a contract violation.
SampledFeatureTiles sampled_feature_tiles(std::size_t feature_count, std::uint64_t seed, std::uint64_t round,
                                          float col_subsample);

}  // namespace quorlane
