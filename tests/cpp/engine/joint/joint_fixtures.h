// Small inputs shared by the joint trainer tests.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/binned_matrix.h"
#include "core/gradient.h"
#include "core/train_params.h"
#include "engine/joint/error.h"

namespace quorlane::testing {

// Parameters of a plain level-wise joint fit.
inline TrainParams joint_params() {
  TrainParams params;
  params.learning_rate = 0.3f;
  params.max_depth = 3;
  params.lambda_l2 = 1.0f;
  params.seed = 7;
  return params;
}

// The text of the JointTrainingError `fn` throws; none when it returns.
template <class Fn>
std::optional<std::string> joint_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const JointTrainingError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// Random 8-bit bins below `max_bin` + 1, with one cell in `missing_every`
// missing (255) when that is not 0.
inline BinnedMatrix random_bins(std::size_t rows, std::size_t features, std::uint16_t max_bin, std::uint64_t seed,
                                std::size_t missing_every = 0) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> bins(rows * features);
  for (std::uint8_t& bin : bins) {
    const std::uint64_t x = rng();
    bin = static_cast<std::uint8_t>(x % (max_bin + 1u));
    if (missing_every != 0 && (x >> 32) % missing_every == 0) bin = 255;
  }
  return BinnedMatrix::create(rows, features, max_bin, std::move(bins));
}

// Targets that depend on the first features' bins, plus noise; output k
// weights them differently.
inline std::vector<std::vector<float>> random_targets(const BinnedMatrix& binned, std::size_t outputs,
                                                      std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<std::vector<float>> targets(outputs, std::vector<float>(binned.row_count));
  for (std::size_t r = 0; r < binned.row_count; ++r) {
    const float a = static_cast<float>(binned.bin(r, 0) % 255);
    const float b = static_cast<float>(binned.bin(r, binned.feature_count > 1 ? 1 : 0) % 255);
    for (std::size_t k = 0; k < outputs; ++k) {
      targets[k][r] = (k % 2 == 0 ? 0.02f * a : -0.01f * b) + 0.5f * static_cast<float>(k) + noise(rng);
    }
  }
  return targets;
}

inline std::vector<std::vector<GradientPair>> random_gradients(std::size_t outputs, std::size_t rows,
                                                               std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<float> h(0.25f, 1.5f);
  std::vector<std::vector<GradientPair>> out(outputs, std::vector<GradientPair>(rows));
  for (auto& pairs : out) {
    for (GradientPair& pair : pairs) pair = {g(rng), h(rng)};
  }
  return out;
}

}  // namespace quorlane::testing
