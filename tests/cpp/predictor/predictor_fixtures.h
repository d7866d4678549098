// Models, artifacts and a plain reference predictor for the predictor tests.
//
// The reference walks a tree the simplest way: a map from local id to stump,
// one row at a time, straight from the stump's own fields. The fast predictor
// must agree with it bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/artifact/container.h"
#include "core/numeric.h"
#include "model/multiclass_model.h"
#include "model/node_id.h"
#include "model/trained_model.h"
#include "predictor/predictor.h"

namespace quorlane::predictor_testing {

inline TrainedStump stump(std::uint32_t tree, std::uint32_t local, std::uint32_t feature, std::uint16_t bin, float left,
                          float right, bool default_left = false) {
  TrainedStump s;
  s.node_id = (tree << 20) | local;
  s.feature_index = feature;
  s.threshold_bin = bin;
  s.default_left = default_left;
  s.left_value = LeafValue::constant(left);
  s.right_value = LeafValue::constant(right);
  return s;
}

inline TrainedModel model_of(std::size_t features, std::vector<TrainedStump> stumps, float base = 0.0f,
                             std::string objective = "squared_error") {
  TrainedModel model;
  model.feature_count = features;
  model.stumps = std::move(stumps);
  model.base_score = base;
  model.objective = std::move(objective);
  return model;
}

inline Predictor load(const TrainedModel& model) { return Predictor::from_artifact_bytes(model.to_artifact_bytes()); }
inline Predictor load(const MultiClassTrainedModel& model) {
  return Predictor::from_artifact_bytes(model.to_artifact_bytes());
}

// Parses `bytes`, lets `edit` change the metadata and the section list, and
// writes the artifact again.
inline std::vector<std::uint8_t> rewrite(std::span<const std::uint8_t> bytes,
                                         const std::function<void(ModelMetadata&, std::vector<ModelSectionInput>&)>& edit) {
  ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(bytes);
  std::vector<ModelSectionInput> sections;
  for (auto& section : parsed.sections) sections.emplace_back(section.kind, std::move(section.payload));
  ModelMetadata metadata = parsed.contract.metadata;
  edit(metadata, sections);
  return serialize_model_artifact_v1(metadata, sections);
}

inline ModelMetadata metadata_with(std::size_t features, std::string objective = "squared_error") {
  ModelMetadata metadata;
  metadata.feature_names = default_feature_names(features);
  metadata.objective = std::move(objective);
  return metadata;
}

// Runs `fn`, expecting a PredictorError of `kind` whose message is `message`.
template <typename Fn>
void expect_predictor_error(Fn&& fn, PredictorError::Kind kind, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected PredictorError: " << message;
  } catch (const PredictorError& error) {
    EXPECT_EQ(error.kind(), kind) << error.message();
    EXPECT_EQ(error.message(), message);
  }
}

// ---- reference predictor ---------------------------------------------------

struct ReferenceTree {
  std::map<std::uint32_t, const TrainedStump*> slots;  // local id -> stump (first in record order)
  float weight = 1.0f;
};

// Trees in ascending tree index; the weight of a tree is its first stump's.
inline std::vector<ReferenceTree> reference_trees(const std::vector<TrainedStump>& stumps) {
  std::map<std::uint32_t, ReferenceTree> by_index;
  for (const auto& s : stumps) {
    auto [it, inserted] = by_index.try_emplace(tree_index_of(s.node_id));
    if (inserted) it->second.weight = s.weight;
    it->second.slots.emplace(local_node_id(s.node_id), &s);
  }
  std::vector<ReferenceTree> trees;
  for (auto& [index, tree] : by_index) trees.push_back(std::move(tree));
  return trees;
}

inline float reference_side_value(const LeafValue& value, std::span<const float> row) {
  if (const float* constant = value.as_constant()) return *constant;
  const LinearLeaf& leaf = *value.as_linear();
  float sum = leaf.intercept;
  for (std::size_t j = 0; j < leaf.coefficients.size() && j < leaf.feature_indices.size(); ++j) {
    const std::size_t index = leaf.feature_indices[j];
    if (index >= row.size() || std::isnan(row[index])) continue;
    sum += leaf.coefficients[j] * row[index];
  }
  return sum;
}

// `threshold_of(stump)` gives the threshold the walk compares with. Split
// tests read `row`, linear sides `linear_row`.
inline float reference_walk(const ReferenceTree& tree, std::span<const float> row, std::span<const float> linear_row,
                            float score, bool strict, const std::function<float(const TrainedStump&)>& threshold_of) {
  std::uint64_t slot = 0;
  while (true) {
    auto it = tree.slots.find(static_cast<std::uint32_t>(slot));
    if (slot > 0xFFFFF || it == tree.slots.end()) return score;
    const TrainedStump& s = *it->second;
    if (s.feature_index >= row.size()) {
      throw PredictorError::invalid_model("split feature_index " + std::to_string(s.feature_index) +
                                          " exceeds feature length " + std::to_string(row.size()));
    }
    const float v = row[s.feature_index];
    bool left;
    if (std::isnan(v)) {
      left = s.default_left;
    } else if (s.is_categorical && !s.categorical_bitset) {
      left = s.default_left;
    } else if (s.is_categorical) {
      const float clamped = v < 0.0f ? 0.0f : (v > 65535.0f ? 65535.0f : v);
      const auto c = static_cast<std::uint32_t>(clamped);
      left = categorical_bitset_goes_left(*s.categorical_bitset, c);
    } else {
      const float t = threshold_of(s);
      left = strict ? v < t : v <= t;
    }
    score += reference_side_value(left ? s.left_value : s.right_value, linear_row) * tree.weight;
    slot = left ? 2 * slot + 1 : 2 * slot + 2;
  }
}

inline float reference_walk(const ReferenceTree& tree, std::span<const float> row, float score, bool strict,
                            const std::function<float(const TrainedStump&)>& threshold_of) {
  return reference_walk(tree, row, row, score, strict, threshold_of);
}

inline float bin_threshold(const TrainedStump& s) { return static_cast<float>(s.threshold_bin); }

inline float reference_raw_score(const TrainedModel& model, std::span<const float> row) {
  float score = model.base_score;
  for (const auto& tree : reference_trees(model.stumps)) score = reference_walk(tree, row, score, false, bin_threshold);
  return score;
}

// ---- random models -----------------------------------------------------------

struct RandomModelShape {
  std::size_t features = 5;
  std::size_t trees = 6;
  std::uint32_t max_depth = 4;
  double categorical_share = 0.2;
  double linear_share = 0.2;
  bool dart_weights = true;
};

// Random trees of heap-shaped stumps (each stump's parent present), stored in
// a shuffled record order with interleaved trees and gaps in tree indices.
inline std::vector<TrainedStump> random_stumps(std::mt19937& rng, const RandomModelShape& shape,
                                               std::uint16_t max_bin = 20) {
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<TrainedStump> stumps;
  for (std::size_t t = 0; t < shape.trees; ++t) {
    const std::uint32_t tree_index = static_cast<std::uint32_t>(3 * t + (t % 2));
    const float weight = shape.dart_weights ? 0.25f + static_cast<float>(unit(rng)) : 1.0f;
    std::vector<std::uint32_t> frontier{0};
    while (!frontier.empty()) {
      const std::uint32_t local = frontier.back();
      frontier.pop_back();
      TrainedStump s = stump(tree_index, local, static_cast<std::uint32_t>(rng() % shape.features),
                             static_cast<std::uint16_t>(rng() % (max_bin + 1)), value(rng), value(rng), rng() % 2 == 0);
      s.weight = weight;
      if (unit(rng) < shape.categorical_share) {
        s.is_categorical = true;
        s.threshold_bin = 0;
        // The writer stores an empty bitset for a categorical stump without
        // one, so the models here always carry one (sometimes empty).
        std::vector<std::uint8_t> bitset(rng() % 4);
        for (auto& byte : bitset) byte = static_cast<std::uint8_t>(rng());
        s.categorical_bitset = bitset;
      }
      for (LeafValue* side : {&s.left_value, &s.right_value}) {
        if (unit(rng) < shape.linear_share) {
          LinearLeaf leaf;
          leaf.intercept = value(rng);
          const std::size_t terms = 1 + rng() % 3;
          for (std::size_t j = 0; j < terms; ++j) {
            leaf.coefficients.push_back(value(rng));
            leaf.feature_indices.push_back(static_cast<std::uint32_t>(rng() % shape.features));
          }
          *side = LeafValue::linear(leaf);
        }
      }
      stumps.push_back(s);
      const std::uint32_t depth = static_cast<std::uint32_t>(std::floor(std::log2(local + 1.0))) + 1;
      if (depth < shape.max_depth) {
        for (std::uint32_t child : {2 * local + 1, 2 * local + 2}) {
          if (rng() % 4 != 0) frontier.push_back(child);
        }
      }
    }
  }
  // Shuffles positions and then moves the stumps (the same permutation as
  // shuffling the stumps themselves): GCC 12 misreads std::swap of a stump as
  // reading uninitialised members.
  std::vector<std::size_t> order(stumps.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<TrainedStump> shuffled;
  shuffled.reserve(stumps.size());
  for (const std::size_t i : order) shuffled.push_back(std::move(stumps[i]));
  stumps = std::move(shuffled);
  // The tree weight is the first stump's in record order; keep every stump of
  // a tree on the same weight so that the writer stores one weight per tree.
  std::map<std::uint32_t, float> first_weight;
  for (auto& s : stumps) s.weight = first_weight.try_emplace(tree_index_of(s.node_id), s.weight).first->second;
  return stumps;
}

// Rows of bin-like values with some NaN, some values beyond the bins and
// some negatives.
inline std::vector<float> random_rows(std::mt19937& rng, std::size_t rows, std::size_t features, float top = 22.0f) {
  std::uniform_real_distribution<float> value(-2.0f, top);
  std::vector<float> values(rows * features);
  for (auto& v : values) {
    const auto pick = rng() % 10;
    if (pick == 0) {
      v = std::nanf("");
    } else if (pick < 4) {
      v = std::floor(value(rng));  // exactly on a bin threshold now and then
    } else {
      v = value(rng);
    }
  }
  return values;
}

inline std::vector<std::vector<float>> as_rows(std::span<const float> values, std::size_t features) {
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i + features <= values.size() && features > 0; i += features) {
    rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                      values.begin() + static_cast<std::ptrdiff_t>(i + features));
  }
  return rows;
}

inline std::vector<std::uint8_t> as_le_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> bytes;
  ByteWriter writer(bytes);
  for (float v : values) writer.f32(v);
  return bytes;
}

// Bit-exact float comparison (NaN equal to NaN of the same bits).
inline ::testing::AssertionResult same_bits(std::span<const float> actual, std::span<const float> expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " vs " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(actual[i]) != std::bit_cast<std::uint32_t>(expected[i]) &&
        !(std::isnan(actual[i]) && std::isnan(expected[i]))) {
      return ::testing::AssertionFailure() << "index " << i << ": " << actual[i] << " vs " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorlane::predictor_testing
