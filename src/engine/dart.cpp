/*
 * Picks the units a DART round drops and updates the unit weights after the round. Each unit's
 * uniform number comes from a hash of seed, round and unit index, so the same inputs always give
 * the same draw. select_dropouts compares those numbers with a flat or weight-scaled chance,
 * forces at least one drop, and caps the list at max_drop. apply_normalization then rescales the
 * dropped units and sets the new unit's weight.
 */
#include "engine/dart.h"

#include <algorithm>
#include <cmath>

#include "engine/sampling.h"

namespace quorlane {

float dart_uniform(std::uint64_t seed_base, std::uint64_t round, std::uint64_t index) noexcept {
  const std::uint64_t top24 = sampling_hash::direct_key(seed_base, round, index) >> 40;
  // The 24 kept bits fit a float's significand exactly, so the largest result is (2^24 - 1) *
  // 2^-24, just below 1.
  return static_cast<float>(top24) * 0x1p-24f;
}

std::vector<std::size_t> select_dropouts(std::size_t existing_rounds, std::size_t max_drop, bool weighted,
                                         std::span<const float> tree_weights, float drop_rate,
                                         std::uint64_t seed_base, std::uint64_t round) {
  const std::size_t n = existing_rounds;
  std::vector<std::size_t> dropped;
  // Written as !(drop_rate > 0) so that a NaN rate also drops nothing.
  if (n == 0 || max_drop == 0 || !(drop_rate > 0.0f)) return dropped;

  std::vector<float> uniforms(n);
  for (std::size_t i = 0; i < n; ++i) uniforms[i] = dart_uniform(seed_base, round, i);

  if (!weighted) {
    for (std::size_t i = 0; i < n; ++i) {
      if (drop_rate > uniforms[i]) dropped.push_back(i);
    }
  } else {
    const std::size_t weighted_count = std::min(n, tree_weights.size());
    // With no weights the sum stays -0.0f, which the check below counts as no weight, so only the
    // forced drop can happen.
    float total = -0.0f;
    for (std::size_t i = 0; i < weighted_count; ++i) total += std::fabs(tree_weights[i]);
    // A NaN total still goes on: every probability then reads as NaN -> 1.
    if (!(total <= 0.0f)) {
      // Example: n = 4 and rate 0.5 give 2. A unit holding a quarter of the total gets 2 * 0.25 =
      // 0.5, the flat rate. A unit holding three quarters gets 1.5, clamped to 1.
      const float scaled_rate = static_cast<float>(n) * drop_rate;
      for (std::size_t i = 0; i < n; ++i) {
        const float weight = i < weighted_count ? std::fabs(tree_weights[i]) : 0.0f;
        float probability = scaled_rate * (weight / total);
        if (std::isnan(probability) || probability > 1.0f) probability = 1.0f;
        if (probability > uniforms[i]) dropped.push_back(i);
      }
    }
  }

  if (dropped.empty()) {
    // At least one earlier unit is always dropped: the one with the smallest
    // uniform number, the earliest on ties.
    std::size_t smallest = 0;
    // n is at least 1 here, so index 0 is a valid start.
    for (std::size_t i = 1; i < n; ++i) {
      if (uniforms[i] < uniforms[smallest]) smallest = i;
    }
    dropped.push_back(smallest);
    return dropped;
  }
  if (dropped.size() > max_drop) {
    // dropped is ascending, so the stable sort keeps the earlier unit on equal uniforms. The
    // max_drop smallest uniforms survive and are then put back in ascending order.
    std::stable_sort(dropped.begin(), dropped.end(),
                     [&](std::size_t a, std::size_t b) { return uniforms[a] < uniforms[b]; });
    dropped.resize(max_drop);
    std::sort(dropped.begin(), dropped.end());
  }
  return dropped;
}

void apply_normalization(std::vector<float>& tree_weights, std::span<const std::size_t> dropped, bool forest,
                         std::size_t new_round_index) {
  const float k = static_cast<float>(dropped.size());
  const float new_weight = 1.0f / (k + 1.0f);
  // Example: k = 3 gives a new weight of 0.25, a tree factor of 0.75 and a forest factor of 0.25.
  // k = 0 gives a new weight of 1 and scales nothing.
  const float factor = forest ? 1.0f / (k + 1.0f) : k / (k + 1.0f);
  for (std::size_t d : dropped) {
    // Dropped indices past the end of the vector are skipped, not added.
    if (d < tree_weights.size()) tree_weights[d] *= factor;
  }
  if (new_round_index < tree_weights.size()) {
    tree_weights[new_round_index] = new_weight;
  } else {
    tree_weights.push_back(new_weight);
  }
}

}  // namespace quorlane
