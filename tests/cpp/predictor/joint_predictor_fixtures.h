// Joint models and a plain reference walk for the joint predictor tests.
//
// The reference follows the written walk literally, one row at a time, from
// the loaded model's own stumps: a map from local id to split per tree (a
// later split replaces an earlier one), trees in ascending index, the chosen
// side's K-vector of the last split on the path times the weight of the
// tree's first split. The fast predictor must agree with it bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/numeric.h"
#include "model/node_id.h"
#include "model/trained_model.h"

namespace quorlane::predictor_testing {

inline TrainedStump joint_stump(std::uint32_t tree, std::uint32_t local, std::uint32_t feature, std::uint16_t bin,
                                std::vector<float> left, std::vector<float> right, bool default_left = false) {
  TrainedStump s;
  s.node_id = (tree << 20) | local;
  s.feature_index = feature;
  s.threshold_bin = bin;
  s.default_left = default_left;
  s.left_value = LeafValue::constant(left.empty() ? 0.0f : left[0]);
  s.right_value = LeafValue::constant(right.empty() ? 0.0f : right[0]);
  s.multi_output_values.emplace(std::move(left), std::move(right));
  return s;
}

inline TrainedModel joint_model(std::size_t features, std::size_t outputs, std::vector<TrainedStump> stumps) {
  TrainedModel model;
  model.feature_count = features;
  model.objective = "joint_multi_output[" + std::to_string(outputs) + "]";
  model.stumps = std::move(stumps);
  return model;
}

inline std::vector<float> reference_joint_row(const TrainedModel& model, std::span<const float> baselines,
                                              std::span<const float> row) {
  std::vector<float> out(baselines.begin(), baselines.end());
  struct Tree {
    std::map<std::uint32_t, const TrainedStump*> by_local_id;
    float weight = 1.0f;
  };
  std::map<std::uint32_t, Tree> trees;
  for (const TrainedStump& s : model.stumps) {
    if (!s.multi_output_values) continue;
    auto [it, inserted] = trees.try_emplace(tree_index_of(s.node_id));
    if (inserted) it->second.weight = s.weight;
    it->second.by_local_id[local_node_id(s.node_id)] = &s;
  }
  for (const auto& [index, tree] : trees) {
    const std::vector<float>* chosen = nullptr;
    std::uint32_t m = 0;
    for (auto it = tree.by_local_id.find(m); it != tree.by_local_id.end(); it = tree.by_local_id.find(m)) {
      const TrainedStump& s = *it->second;
      const bool missing = s.feature_index >= row.size() || std::isnan(row[s.feature_index]);
      bool left;
      if (missing) {
        left = s.default_left;
      } else if (s.is_categorical) {
        const std::int64_t c = saturating_cast<std::int64_t>(row[s.feature_index]);
        std::uint64_t bits = 0;
        if (s.categorical_bitset) {
          for (std::size_t j = 0; j < s.categorical_bitset->size() && j < 8; ++j) {
            bits |= static_cast<std::uint64_t>((*s.categorical_bitset)[j]) << (8 * j);
          }
        }
        left = (c >= 0 && c <= 63) ? ((bits >> c) & 1u) != 0 : s.default_left;
      } else {
        left = saturating_cast<std::int32_t>(row[s.feature_index]) <= static_cast<std::int32_t>(s.threshold_bin);
      }
      chosen = left ? &s.multi_output_values->first : &s.multi_output_values->second;
      m = left ? 2 * m + 1 : 2 * m + 2;
    }
    if (chosen != nullptr) {
      for (std::size_t k = 0; k < out.size(); ++k) out[k] += (*chosen)[k] * tree.weight;
    }
  }
  return out;
}

// Random joint trees: heap-shaped with some orphans, duplicate local ids,
// categorical splits with bitsets of 0 to 10 bytes, gaps in tree indices
// and DART weights.
inline TrainedModel random_joint_model(std::mt19937& rng, std::size_t features, std::size_t outputs,
                                       std::size_t trees) {
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<TrainedStump> stumps;
  for (std::size_t t = 0; t < trees; ++t) {
    const auto tree = static_cast<std::uint32_t>(2 * t + t % 3);
    const float weight = t % 2 == 0 ? 1.0f : 0.3f + 0.1f * static_cast<float>(t % 5);
    std::vector<std::uint32_t> frontier{0};
    if (rng() % 7 == 0) frontier.push_back(5);  // an orphan below a missing parent
    while (!frontier.empty()) {
      const std::uint32_t local = frontier.back();
      frontier.pop_back();
      std::vector<float> left(outputs);
      std::vector<float> right(outputs);
      for (std::size_t k = 0; k < outputs; ++k) {
        left[k] = value(rng);
        right[k] = value(rng);
      }
      TrainedStump s = joint_stump(tree, local, static_cast<std::uint32_t>(rng() % (features + 1)),
                                   static_cast<std::uint16_t>(rng() % 40), left, right, rng() % 2 == 0);
      s.weight = weight;
      if (rng() % 4 == 0) {
        s.is_categorical = true;
        s.threshold_bin = 0;
        std::vector<std::uint8_t> bitset(rng() % 11);
        for (auto& byte : bitset) byte = static_cast<std::uint8_t>(rng());
        s.categorical_bitset = bitset;
      }
      stumps.push_back(s);
      if (rng() % 9 == 0) stumps.push_back(s);  // the same local id twice
      if (local < 31 && rng() % 4 != 0) frontier.push_back(2 * local + 1);
      if (local < 31 && rng() % 4 != 0) frontier.push_back(2 * local + 2);
    }
  }
  std::shuffle(stumps.begin(), stumps.end(), rng);
  return joint_model(features, outputs, std::move(stumps));
}

}  // namespace quorlane::predictor_testing
