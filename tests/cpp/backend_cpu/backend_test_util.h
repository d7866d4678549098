// Small builders shared by the CPU backend tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "core/binned_matrix.h"
#include "core/gradient.h"
#include "core/histogram.h"

namespace quorlane::testing_util {

// Deterministic random 8-bit matrix: bins in [0, max_bin] with about
// `missing_share` of the cells set to the missing bin 255.
inline BinnedMatrix random_u8_matrix(std::size_t rows, std::size_t features, std::uint16_t max_bin,
                                     double missing_share, std::uint32_t seed) {
  // One fixed seed gives the same matrix on every run, so tests that compare two computations over
  // it see identical input.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> bin(0, max_bin);
  std::bernoulli_distribution missing(missing_share);
  std::vector<std::uint8_t> bins(rows * features);
  // Each cell draws the missing coin first and draws a bin only when the coin comes up false, so a
  // different missing_share shifts every later bin value for the same seed.
  for (auto& b : bins) b = missing(rng) ? 255 : static_cast<std::uint8_t>(bin(rng));
  return BinnedMatrix::create(rows, features, max_bin, std::move(bins));
}

// Works like random_u8_matrix with 16-bit cells and a caller-chosen missing bin, which new_u16
// receives along with max_bin.
inline BinnedMatrix random_u16_matrix(std::size_t rows, std::size_t features, std::uint16_t max_bin,
                                      std::uint16_t missing_bin, double missing_share, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> bin(0, max_bin);
  std::bernoulli_distribution missing(missing_share);
  std::vector<std::uint16_t> bins(rows * features);
  for (auto& b : bins) b = missing(rng) ? missing_bin : static_cast<std::uint16_t>(bin(rng));
  return BinnedMatrix::new_u16(rows, features, max_bin, missing_bin, std::move(bins));
}

// Gradients are standard normal and hessians uniform in [0.05, 1), so every hessian is positive;
// each row draws its gradient before its hessian.
inline std::vector<GradientPair> random_gradients(std::size_t rows, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<float> h(0.05f, 1.0f);
  std::vector<GradientPair> out(rows);
  for (auto& p : out) p = {g(rng), h(rng)};
  return out;
}

// Compares bit patterns rather than values, so 0.0 and -0.0 differ and a NaN matches only an
// identical NaN; results must agree exactly, not within a tolerance.
inline bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// All four fields must match, the three float sums bit for bit and the count exactly.
inline bool same_bin(const HistogramBin& a, const HistogramBin& b) {
  return same_bits(a.sum_gradient, b.sum_gradient) && same_bits(a.sum_hessian, b.sum_hessian) &&
         same_bits(a.sum_gradient_sq, b.sum_gradient_sq) && a.count == b.count;
}

// Two bundles with the same node id and the same bins, bit for bit.
inline void expect_same_bundle(const HistogramBundle& a, const HistogramBundle& b) {
  // ASSERT stops at a size mismatch, so the loop below never indexes past the end of b's
  // histograms or bins.
  ASSERT_EQ(a.feature_histograms.size(), b.feature_histograms.size());
  EXPECT_EQ(a.node_id, b.node_id);
  for (std::size_t j = 0; j < a.feature_histograms.size(); ++j) {
    ASSERT_EQ(a.feature_histograms[j].bins.size(), b.feature_histograms[j].bins.size());
    for (std::size_t k = 0; k < a.feature_histograms[j].bins.size(); ++k) {
      // The ASSERT ends the comparison at the first differing bin, so a failure reports only that
      // histogram and bin.
      ASSERT_TRUE(same_bin(a.feature_histograms[j].bins[k], b.feature_histograms[j].bins[k]))
          << "histogram " << j << " bin " << k;
    }
  }
}

}  // namespace quorlane::testing_util
