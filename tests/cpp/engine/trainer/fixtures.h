// Small builders for trainer tests: valid parameters, datasets and binned
// matrices of a chosen shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "core/train_params.h"

namespace quorlane::testing {

// The default parameters (level-wise growth, no subsampling, no early
// stopping, no neutralisation) with 20 rows a leaf.
inline TrainParams valid_params() {
  TrainParams p;
  p.min_data_in_leaf = 20;
  return p;
}

// A shape-only dataset with the given targets (one row per target).
inline TrainingDataset make_dataset(std::size_t feature_count, std::vector<float> targets) {
  TrainingDataset d;
  d.matrix = DatasetMatrix::new_metadata_only(targets.size(), feature_count);
  d.targets = std::move(targets);
  return d;
}

// Targets alternating between `low` and `high`.
inline std::vector<float> alternating_targets(std::size_t rows, float low, float high) {
  std::vector<float> t(rows);
  for (std::size_t r = 0; r < rows; ++r) t[r] = (r % 2 == 0) ? low : high;
  return t;
}

// An 8-bit matrix whose bin at (r, f) is bin_at(r, f).
inline BinnedMatrix make_binned(std::size_t rows, std::size_t features, std::uint16_t max_bin,
                                const std::function<std::uint8_t(std::size_t, std::size_t)>& bin_at) {
  std::vector<std::uint8_t> bins(rows * features);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < features; ++f) bins[r * features + f] = bin_at(r, f);
  }
  return BinnedMatrix::create(rows, features, max_bin, std::move(bins));
}

// An 8-bit matrix with max_bin 3 in which every feature uses all four bins
// (density 1.0) once there are at least four rows.
inline BinnedMatrix dense_binned(std::size_t rows, std::size_t features) {
  return make_binned(rows, features, 3, [](std::size_t r, std::size_t) { return static_cast<std::uint8_t>(r % 4); });
}

}  // namespace quorlane::testing
