#include "model/node_id.h"
// Models, rows and an independent oracle for the SHAP tests.
//
// The oracle computes, in f64 by plain recursion, the path-dependent value
// function v(S) of a model (features of S follow the row, the others are
// averaged by the side row counts, tree weights multiply the side values)
// and from it the Shapley values and the Shapley interaction index by
// enumerating every subset of all model features. It shares no code with
// the library: its own stump map, split test and arithmetic.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/node_id.h"
#include "model/trained_model.h"
#include "shap/error.h"

namespace quorlane::shap_testing {

inline TrainedStump stump(std::uint32_t tree, std::uint32_t local, std::uint32_t feature, std::uint16_t bin, float left,
                          float right, std::uint32_t left_count = 1, std::uint32_t right_count = 1) {
  TrainedStump s;
  s.node_id = (tree << 20) | local;
  s.feature_index = feature;
  s.threshold_bin = bin;
  s.left_value = LeafValue::constant(left);
  s.right_value = LeafValue::constant(right);
  s.left_stats.count = left_count;
  s.right_stats.count = right_count;
  return s;
}

inline TrainedModel model_of(std::size_t features, std::vector<TrainedStump> stumps, float base = 0.0f) {
  TrainedModel model;
  model.feature_count = features;
  model.stumps = std::move(stumps);
  model.base_score = base;
  return model;
}

// Runs fn, expecting a ShapError of `kind` with exactly `message`.
template <typename Fn>
void expect_shap_error(Fn&& fn, ShapError::Kind kind, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected ShapError: " << message;
  } catch (const ShapError& error) {
    EXPECT_EQ(error.kind(), kind) << error.message();
    EXPECT_EQ(error.message(), message);
  }
}

// ---- random models ----------------------------------------------------------

struct RandomModelOptions {
  std::size_t max_features = 10;
  std::size_t max_trees = 4;
  std::size_t max_depth = 5;
  bool categorical = true;
  bool weights = false;  // DART-like tree weights
  bool linear = false;   // some linear sides
};

// A model with consistent row counts (each stump's two counts add up to the
// count of the side leading to it), repeated features on paths, categorical
// splits with bitsets, and thresholds inside the row value range.
inline TrainedModel random_model(std::mt19937_64& rng, const RandomModelOptions& options) {
  std::uniform_int_distribution<std::size_t> feature_count_dist(1, options.max_features);
  const std::size_t features = feature_count_dist(rng);
  std::uniform_int_distribution<std::size_t> tree_dist(1, options.max_trees);
  std::uniform_real_distribution<float> value_dist(-1.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> weights = {1.0f, 0.5f, 1.25f, 0.8f, 2.0f};
  TrainedModel model;
  model.feature_count = features;
  model.base_score = value_dist(rng);
  if (options.linear) {
    model.feature_baseline = std::vector<float>(features);
    for (float& b : *model.feature_baseline) b = unit(rng) * 8.0f;
  }
  const std::size_t trees = tree_dist(rng);
  for (std::size_t t = 0; t < trees; ++t) {
    const float weight = options.weights ? weights[rng() % weights.size()] : 1.0f;
    std::function<void(std::uint32_t, std::uint32_t, std::size_t)> grow = [&](std::uint32_t local, std::uint32_t count,
                                                                              std::size_t depth) {
      TrainedStump s;
      s.node_id = (static_cast<std::uint32_t>(t) << 20) | local;
      s.feature_index = static_cast<std::uint32_t>(rng() % features);
      s.threshold_bin = static_cast<std::uint16_t>(rng() % 10);
      s.default_left = rng() % 2 == 0;
      s.weight = weight;
      if (options.categorical && rng() % 4 == 0) {
        s.is_categorical = true;
        std::vector<std::uint8_t> bitset(1 + rng() % 2);
        for (auto& byte : bitset) byte = static_cast<std::uint8_t>(rng());
        s.categorical_bitset = bitset;
      }
      s.left_stats.count = 1 + static_cast<std::uint32_t>(rng() % (count - 1));
      s.right_stats.count = count - s.left_stats.count;
      s.left_value = LeafValue::constant(value_dist(rng));
      s.right_value = LeafValue::constant(value_dist(rng));
      if (options.linear && rng() % 3 == 0) {
        LinearLeaf leaf;
        leaf.intercept = value_dist(rng);
        const std::size_t terms = 1 + rng() % 2;
        for (std::size_t k = 0; k < terms; ++k) {
          leaf.coefficients.push_back(value_dist(rng) * 0.25f);
          leaf.feature_indices.push_back(static_cast<std::uint32_t>(rng() % features));
        }
        (rng() % 2 == 0 ? s.left_value : s.right_value) = LeafValue::linear(leaf);
      }
      model.stumps.push_back(s);
      const bool deeper = depth + 1 < options.max_depth;
      if (deeper && s.left_stats.count >= 2 && rng() % 3 != 0) grow(2 * local + 1, s.left_stats.count, depth + 1);
      if (deeper && s.right_stats.count >= 2 && rng() % 3 != 0) grow(2 * local + 2, s.right_stats.count, depth + 1);
    };
    grow(0, 200 + static_cast<std::uint32_t>(rng() % 800), 0);
  }
  // Stored order need not be tree order: shuffle the stumps.
  std::shuffle(model.stumps.begin(), model.stumps.end(), rng);
  return model;
}

// Rows of values 0 .. 11 with halves, so that thresholds, ties and
// categories all occur.
inline std::vector<std::vector<float>> random_rows(std::mt19937_64& rng, std::size_t features, std::size_t rows) {
  std::vector<std::vector<float>> out(rows, std::vector<float>(features));
  for (auto& row : out) {
    for (float& x : row) x = static_cast<float>(rng() % 24) * 0.5f;
  }
  return out;
}

// ---- oracle -----------------------------------------------------------------

class Oracle {
 public:
  // threshold_offset: a numeric split sends x left when x <= bin (no
  // context, offset 0 and inclusive) or x < bin + 0.5 (Prebinned).
  explicit Oracle(const TrainedModel& model, bool prebinned = false) : model_(model), prebinned_(prebinned) {
    for (const TrainedStump& s : model.stumps) {
      const std::uint32_t tree = tree_index_of(s.node_id);
      const std::uint32_t local = local_node_id(s.node_id);
      nodes_[{tree, local}] = &s;
    }
  }

  std::size_t features() const { return model_.feature_count; }

  // The model's output for the row, weights applied, linear sides at the row.
  double predict(const std::vector<float>& row) const {
    double out = model_.base_score;
    for (const auto& [key, s] : nodes_) {
      if (key.second != 0) continue;
      std::uint32_t local = 0;
      while (const TrainedStump* at = find(key.first, local)) {
        const bool left = goes_left(*at, row);
        out += side(*at, left, &row);
        local = 2 * local + (left ? 1 : 2);
      }
    }
    return out;
  }

  // v(S): subset bit f set means feature f follows the row. Linear sides
  // count at the baseline.
  double value(const std::vector<float>& row, std::uint32_t subset) const {
    double out = model_.base_score;
    for (const auto& [key, s] : nodes_) {
      if (key.second == 0) out += expectation(key.first, 0, row, subset);
    }
    return out;
  }

  std::vector<double> shapley(const std::vector<float>& row) const {
    const std::size_t f = features();
    const std::vector<double> v = all_values(row);
    std::vector<double> phi(f, 0.0);
    for (std::size_t i = 0; i < f; ++i) {
      for (std::uint32_t s = 0; s < (1u << f); ++s) {
        if (s & (1u << i)) continue;
        const int size = __builtin_popcount(s);
        phi[i] += weight(size, f, 1) * (v[s | (1u << i)] - v[s]);
      }
    }
    return phi;
  }

  // The Shapley interaction index share of i and j (i != j).
  double interaction(const std::vector<float>& row, std::size_t i, std::size_t j) const {
    const std::size_t f = features();
    const std::vector<double> v = all_values(row);
    double out = 0.0;
    const std::uint32_t bi = 1u << i;
    const std::uint32_t bj = 1u << j;
    for (std::uint32_t s = 0; s < (1u << f); ++s) {
      if (s & (bi | bj)) continue;
      const int size = __builtin_popcount(s);
      out += weight(size, f, 2) / 2.0 * (v[s | bi | bj] - v[s | bi] - v[s | bj] + v[s]);
    }
    return out;
  }

 private:
  const TrainedStump* find(std::uint32_t tree, std::uint32_t local) const {
    const auto it = nodes_.find({tree, local});
    return it == nodes_.end() ? nullptr : it->second;
  }

  bool goes_left(const TrainedStump& s, const std::vector<float>& row) const {
    if (s.feature_index >= row.size()) return s.default_left;
    const float x = row[s.feature_index];
    if (s.is_categorical) {
      if (!s.categorical_bitset) return s.default_left;
      const double clamped = std::min(65535.0, std::max(0.0, std::trunc(static_cast<double>(x))));
      const auto c = static_cast<std::uint32_t>(clamped);
      const auto& bits = *s.categorical_bitset;
      return c / 8 < bits.size() && ((bits[c / 8] >> (c % 8)) & 1) != 0;
    }
    return prebinned_ ? x < s.threshold_bin + 0.5 : x <= s.threshold_bin;
  }

  // A side's value times the tree weight; a linear side at the row (when
  // given) or at the baseline.
  double side(const TrainedStump& s, bool left, const std::vector<float>* row) const {
    const LeafValue& v = left ? s.left_value : s.right_value;
    double out = 0.0;
    if (const float* c = v.as_constant()) {
      out = *c;
    } else {
      const LinearLeaf& leaf = *v.as_linear();
      out = leaf.intercept;
      for (std::size_t k = 0; k < std::min(leaf.coefficients.size(), leaf.feature_indices.size()); ++k) {
        const std::size_t j = leaf.feature_indices[k];
        double x = 0.0;
        if (row != nullptr) {
          x = j < row->size() ? (*row)[j] : 0.0;
        } else if (model_.feature_baseline && j < model_.feature_baseline->size()) {
          x = (*model_.feature_baseline)[j];
        }
        out += leaf.coefficients[k] * x;
      }
    }
    return out * s.weight;
  }

  double expectation(std::uint32_t tree, std::uint32_t local, const std::vector<float>& row,
                     std::uint32_t subset) const {
    const TrainedStump* s = find(tree, local);
    if (s == nullptr) return 0.0;
    const double l = side(*s, true, nullptr) + expectation(tree, 2 * local + 1, row, subset);
    const double r = side(*s, false, nullptr) + expectation(tree, 2 * local + 2, row, subset);
    if (s->feature_index < 32 && (subset >> s->feature_index) & 1u) return goes_left(*s, row) ? l : r;
    const double lc = s->left_stats.count;
    const double rc = s->right_stats.count;
    if (lc + rc <= 0.0) return 0.5 * l + 0.5 * r;
    return (lc * l + rc * r) / (lc + rc);
  }

  std::vector<double> all_values(const std::vector<float>& row) const {
    std::vector<double> v(std::size_t{1} << features());
    for (std::uint32_t s = 0; s < v.size(); ++s) v[s] = value(row, s);
    return v;
  }

  // |S|! (F - |S| - k)! / ((F - k + 1) ... F) for k = 1 (values) or k = 2
  // (interactions, before halving): |S|! (F - |S| - k)! / (F - k + 1)!.
  static double weight(int size, std::size_t f, int k) {
    auto fact = [](long n) {
      double out = 1.0;
      for (long i = 2; i <= n; ++i) out *= static_cast<double>(i);
      return out;
    };
    return fact(size) * fact(static_cast<long>(f) - size - k) / fact(static_cast<long>(f) - k + 1);
  }

  const TrainedModel& model_;
  bool prebinned_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, const TrainedStump*> nodes_;
};

// |a - b| within 1e-5 relative to the larger of 1 and `scale`.
inline void expect_close(double actual, double expected, double scale, const std::string& what) {
  EXPECT_LE(std::fabs(actual - expected), 1e-5 * std::max(1.0, scale)) << what << ": " << actual << " vs " << expected;
}

}  // namespace quorlane::shap_testing
