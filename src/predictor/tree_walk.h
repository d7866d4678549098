// The walk of one tree for one or several rows.
//
// A walk starts at the root and, at every node, picks a side, adds that
// side's value times the tree weight to the row's running score and moves to
// the side's child, until it reaches a child that no node occupies. Side
// choice, in order: NaN goes to the default side; a categorical node without
// a bitset sends every value to the default side; a categorical node with a
// bitset tests the category trunc(clamp(v, 0, 65535)); a numeric node sends
// v left when v <= threshold (v < threshold once thresholds are strict).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/numeric.h"
#include "predictor/compact_forest.h"
#include "predictor/error.h"

namespace quorlane::tree_walk {

[[noreturn]] inline void throw_feature_out_of_range(std::uint32_t feature, std::size_t feature_length) {
  throw PredictorError::invalid_model("split feature_index " + std::to_string(feature) + " exceeds feature length " +
                                     std::to_string(feature_length));
}

// intercept + coefficient j * x[index j] in order j = 0, 1, ..., skipping
// indices outside the row and NaN values.
inline float linear_value(const LinearLeafCompact& leaf, const float* row, std::size_t feature_length) noexcept {
  float value = leaf.intercept;
  const std::size_t terms = std::min(leaf.coefficients.size(), leaf.feature_indices.size());
  for (std::size_t j = 0; j < terms; ++j) {
    const std::size_t index = leaf.feature_indices[j];
    if (index >= feature_length) continue;
    const float x = row[index];
    if (std::isnan(x)) continue;
    value += leaf.coefficients[j] * x;
  }
  return value;
}

inline bool categorical_goes_left(const std::vector<std::uint8_t>& bitset, float v) noexcept {
  // Truncation toward zero of v clamped to [0, 65535]; v is not NaN here.
  const std::int64_t truncated = saturating_cast<std::int64_t>(v);
  const auto category = static_cast<std::uint32_t>(truncated < 0 ? 0 : (truncated > 65535 ? 65535 : truncated));
  const std::size_t byte = category >> 3;
  return byte < bitset.size() && ((bitset[byte] >> (category & 7u)) & 1u) != 0;
}

// Any node, any tree. With Checked, a node on a feature at or beyond
// feature_length throws before the row value is read. Split tests read
// `row`, linear sides `linear_row`: the same row, except where the split
// tests read bin numbers that stand for the raw values linear sides were
// fitted on.
template <bool Strict, bool Checked>
float walk_general(const CompactForest& forest, const CompactTree& tree, const float* row, const float* linear_row,
                   std::size_t feature_length, float score) {
  std::uint32_t position = tree.root;
  while (position != 0) {
    const CompactNode& node = forest.nodes[position];
    if constexpr (Checked) {
      if (node.feature >= feature_length) throw_feature_out_of_range(node.feature, feature_length);
    }
    const float v = row[node.feature];
    bool left;
    if (std::isnan(v)) {
      left = node.default_left != 0;
    } else if (node.extra != 0 && forest.extras[node.extra - 1].is_categorical) {
      const auto& bitset = forest.extras[node.extra - 1].categorical_bitset;
      left = bitset ? categorical_goes_left(*bitset, v) : node.default_left != 0;
    } else {
      left = Strict ? v < node.threshold : v <= node.threshold;
    }
    const unsigned side = left ? 0u : 1u;
    if (node.extra != 0) {
      const NodeExtra& extra = forest.extras[node.extra - 1];
      const auto& linear = left ? extra.left_linear : extra.right_linear;
      if (linear) {
        score += linear_value(*linear, linear_row, feature_length) * tree.weight;
        position = node.child[side];
        continue;
      }
    }
    score += node.contribution[side];
    position = node.child[side];
  }
  return score;
}

// A plain tree (numeric nodes, constant sides) for `Lanes` rows in lockstep.
// Each row takes exactly tree.depth steps: a row whose path ends early sits
// on the terminal node, which adds -0.0f and leads to itself, so the loop has
// a fixed trip count and no data-dependent branch. The lanes' dependent load
// chains (node, row value, next node) are independent, so their latencies
// overlap. scores[k * stride] is lane k's running score.
template <bool Strict, std::size_t Lanes>
inline void walk_plain_lanes(const CompactNode* nodes, const CompactTree& tree, const float* const* rows,
                             float* scores, std::size_t stride) noexcept {
  std::uint32_t at[Lanes];
  float acc[Lanes];
  for (std::size_t k = 0; k < Lanes; ++k) {
    at[k] = tree.root;
    acc[k] = scores[k * stride];
  }
  for (std::uint32_t step = 0; step < tree.depth; ++step) {
    for (std::size_t k = 0; k < Lanes; ++k) {
      const CompactNode& node = nodes[at[k]];
      const float v = rows[k][node.feature];
      const bool below = Strict ? v < node.threshold : v <= node.threshold;
      // Comparisons with NaN are false, so NaN takes the default side here.
      const unsigned side = (below | ((v != v) & (node.default_left != 0))) ? 0u : 1u;
      acc[k] += node.contribution[side];
      at[k] = node.child[side];
    }
    // Once every lane stands on the terminal node (position 0, which adds
    // -0.0 and stays put), the remaining steps change nothing.
    std::uint32_t moving = 0;
    for (std::size_t k = 0; k < Lanes; ++k) moving |= at[k];
    if (moving == 0) break;
  }
  for (std::size_t k = 0; k < Lanes; ++k) scores[k * stride] = acc[k];
}

}  // namespace quorlane::tree_walk
