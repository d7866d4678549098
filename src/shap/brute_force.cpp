// Exact Shapley values.
//
// A tree's value for a subset depends only on the subset's features that the
// tree splits on, so each tree is evaluated once per subset of its own
// features (a table of 2^k_t values), and the 2^d subset values are
// assembled from the tables: v[mask] starts at base_score and gets each
// tree's table entry added in ascending tree order, the f32 additions of the
// direct evaluation in the same order, so the same bits. The subset values
// of one row live in one buffer per worker, built once per call.
#include "shap/brute_force.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "core/format.h"
#include "core/loop_interrupt.h"
#include "shap/additivity.h"
#include "shap/error.h"
#include "shap/linear_terms.h"
#include "shap/row_parallel.h"

namespace quorlane {
namespace {

constexpr float kDriftAbsolute = 1e-5f;
constexpr float kDriftRelative = 1e-4f;

// The subset buffers of all workers together stay within this many bytes
// (one worker always runs).
constexpr std::size_t kSubsetBufferBudget = std::size_t{1} << 30;

float left_share(const TrainedStump& stump) {
  const float left = static_cast<float>(stump.left_stats.count);
  const float total = static_cast<float>(stump.right_stats.count) + left;
  return total > 0.0f ? left / total : 0.5f;
}

// The first stump, in evaluation order (trees ascending, depth first, left
// first: the order in which the empty subset meets them), whose feature lies
// beyond the row.
void check_row_covers_splits(const ModelStructure& structure, std::size_t row_length) {
  for (const StumpForest::Node& node : structure.forest.nodes()) {
    if (node.stump->feature_index >= row_length) {
      throw ShapError::runtime("split feature_index " + std::to_string(node.stump->feature_index) +
                               " exceeds row feature length " + std::to_string(row_length));
    }
  }
}

// One tree with its nodes' side values, left shares and features numbered
// among the tree's own distinct split features.
struct ExactTree {
  struct Node {
    const TrainedStump* stump;
    float left_value;
    float right_value;
    float left_share;
    std::uint32_t local_bit;  // position of the feature among `bits`
    std::uint32_t child[2];   // index in `nodes`, kNoNode for none
  };
  std::vector<Node> nodes;          // nodes[0] is the root
  std::vector<std::uint32_t> bits;  // the tree's features as positions in split_features, ascending
  // Gathers the tree's bits of a subset mask, 7 mask bits at a time:
  // local index = gather[0][m & 127] | gather[1][(m >> 7) & 127] | ...
  std::vector<std::uint32_t> gather[4];
  std::size_t constant_run = 1;  // 2^(lowest bit): masks per run of one table entry

  // Value of the subtree at `at` for the local subset `subset`; `left` holds
  // the row's side at every node.
  float evaluate(std::uint32_t at, std::uint32_t subset, const std::uint8_t* left) const {
    if (at == StumpForest::kNoNode) return 0.0f;
    const Node& node = nodes[at];
    if ((subset >> node.local_bit) & 1u) {
      const bool goes_left = left[at] != 0;
      return evaluate(node.child[goes_left ? 0 : 1], subset, left) + (goes_left ? node.left_value : node.right_value);
    }
    const float p = node.left_share;
    const float l = evaluate(node.child[0], subset, left);
    const float r = evaluate(node.child[1], subset, left);
    return (node.left_value + l) * p + (node.right_value + r) * (1.0f - p);
  }
};

std::vector<ExactTree> build_exact_trees(const ModelStructure& structure, std::span<const float> baseline) {
  const StumpForest& forest = structure.forest;
  std::vector<ExactTree> trees;
  trees.reserve(forest.trees().size());
  for (std::size_t t = 0; t < forest.trees().size(); ++t) {
    // A tree's nodes are consecutive in the forest, from its root up to the
    // next tree's root.
    const std::uint32_t first = forest.trees()[t].root;
    const std::uint32_t last = t + 1 < forest.trees().size() ? forest.trees()[t + 1].root
                                                             : static_cast<std::uint32_t>(forest.nodes().size());
    ExactTree tree;
    for (std::uint32_t p = first; p < last; ++p) {
      tree.bits.push_back(structure.feature_slots[forest.node(p).stump->feature_index].position);
    }
    std::sort(tree.bits.begin(), tree.bits.end());
    tree.bits.erase(std::unique(tree.bits.begin(), tree.bits.end()), tree.bits.end());
    for (std::uint32_t p = first; p < last; ++p) {
      const StumpForest::Node& source = forest.node(p);
      const TrainedStump& stump = *source.stump;
      const std::uint32_t bit = structure.feature_slots[stump.feature_index].position;
      ExactTree::Node node{&stump,
                           static_cast<float>(side_value_at_baseline(stump, stump.left_value, baseline)),
                           static_cast<float>(side_value_at_baseline(stump, stump.right_value, baseline)),
                           left_share(stump),
                           static_cast<std::uint32_t>(std::lower_bound(tree.bits.begin(), tree.bits.end(), bit) -
                                                      tree.bits.begin()),
                           {StumpForest::kNoNode, StumpForest::kNoNode}};
      for (int side = 0; side < 2; ++side) {
        if (source.child[side] != StumpForest::kNoNode) node.child[side] = source.child[side] - first;
      }
      tree.nodes.push_back(node);
    }
    tree.constant_run = tree.bits.empty() ? std::size_t{1} << 25 : std::size_t{1} << tree.bits.front();
    for (int q = 0; q < 4; ++q) {
      tree.gather[q].assign(128, 0);
      for (std::uint32_t x = 0; x < 128; ++x) {
        std::uint32_t local = 0;
        for (std::uint32_t j = 0; j < tree.bits.size(); ++j) {
          const std::uint32_t b = tree.bits[j];
          if (b >= 7u * q && b < 7u * (q + 1) && ((x >> (b - 7u * q)) & 1u)) local |= 1u << j;
        }
        tree.gather[q][x] = local;
      }
    }
    trees.push_back(std::move(tree));
  }
  return trees;
}

struct Workspace {
  std::vector<float> subsets;  // v[mask], 2^d entries
  std::vector<std::vector<float>> tables;
  std::vector<std::uint8_t> left;
  std::vector<double> sums;
  std::vector<double> phi;
};

// v[mask] for every mask of the row into ws.subsets; each tree's pass over
// a block of masks ticks the countdown once per mask.
void fill_subset_values(const std::vector<ExactTree>& trees, float base_score, std::size_t d, Workspace& ws,
                        InterruptCountdown& countdown) {
  const std::size_t count = std::size_t{1} << d;
  std::fill(ws.subsets.begin(), ws.subsets.end(), base_score);
  constexpr std::size_t kBlock = std::size_t{1} << 14;  // 64 KiB of subset values stay in cache across the trees
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::size_t end = std::min(count, start + kBlock);
    const auto high = static_cast<std::uint32_t>(start >> 14);
    for (std::size_t t = 0; t < trees.size(); ++t) {
      countdown.tick(static_cast<std::int64_t>(end - start));
      const ExactTree& tree = trees[t];
      const float* table = ws.tables[t].data();
      const std::uint32_t upper = tree.gather[2][high & 127u] | tree.gather[3][(high >> 7) & 127u];
      const std::uint32_t* g0 = tree.gather[0].data();
      const std::uint32_t* g1 = tree.gather[1].data();
      float* v = ws.subsets.data();
      const std::size_t run = tree.constant_run;
      if (run >= 4) {
        // The tree's entry stays the same over aligned runs of masks that
        // differ only below its lowest bit: a plain add the compiler vectorises.
        const std::size_t step = std::min(run, end - start);
        for (std::size_t m = start; m < end; m += step) {
          const float value = table[upper | g1[(m >> 7) & 127u] | g0[m & 127u]];
          for (std::size_t k = m; k < m + step; ++k) v[k] += value;
        }
      } else {
        for (std::size_t m = start; m < end; ++m) v[m] += table[upper | g1[(m >> 7) & 127u] | g0[m & 127u]];
      }
    }
  }
}

}  // namespace

ModelStructure build_model_structure(const TrainedModel& model) {
  std::vector<std::uint32_t> features;
  for (const TrainedStump& stump : model.stumps) {
    if (stump.feature_index >= model.feature_count) {
      throw ShapError::runtime("stump feature_index " + std::to_string(stump.feature_index) +
                               " exceeds model feature_count " + std::to_string(model.feature_count));
    }
    features.push_back(stump.feature_index);
  }
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  if (features.size() > kExactShapMaxFeatures) {
    throw ShapError::runtime("exact SHAP supports at most " + std::to_string(kExactShapMaxFeatures) +
                             " distinct split features per model (found " + std::to_string(features.size()) + ")");
  }
  ModelStructure structure{StumpForest(model.stumps), std::move(features), {}};
  structure.feature_slots.resize(model.feature_count);
  for (std::size_t i = 0; i < structure.split_features.size(); ++i) {
    structure.feature_slots[structure.split_features[i]] = {1, static_cast<std::uint8_t>(i)};
  }
  return structure;
}

float expected_subtree(const ModelStructure& structure, std::uint32_t position, std::span<const float> row,
                       std::uint64_t mask, std::span<const float> baseline, const BinningContext* context) {
  if (position == StumpForest::kNoNode) return 0.0f;
  const StumpForest::Node& node = structure.forest.node(position);
  const TrainedStump& stump = *node.stump;
  if (stump.feature_index >= row.size()) {
    throw ShapError::runtime("split feature_index " + std::to_string(stump.feature_index) +
                             " exceeds row feature length " + std::to_string(row.size()));
  }
  const float c = static_cast<float>(side_value_at_baseline(stump, stump.left_value, baseline));
  const float d = static_cast<float>(side_value_at_baseline(stump, stump.right_value, baseline));
  const ModelStructure::FeatureSlot slot = structure.feature_slots[stump.feature_index];
  if (slot.present != 0 && ((mask >> (slot.position & 63u)) & 1u) != 0) {
    const bool left = stump_goes_left(stump, row[stump.feature_index], context);
    return expected_subtree(structure, node.child[left ? 0 : 1], row, mask, baseline, context) + (left ? c : d);
  }
  const float p = left_share(stump);
  const float l = expected_subtree(structure, node.child[0], row, mask, baseline, context);
  const float r = expected_subtree(structure, node.child[1], row, mask, baseline, context);
  return (c + l) * p + (d + r) * (1.0f - p);
}

float subset_value(const ModelStructure& structure, float base_score, std::span<const float> row, std::uint64_t mask,
                   std::span<const float> baseline, const BinningContext* context) {
  float v = base_score;
  for (const StumpForest::Tree& tree : structure.forest.trees()) {
    v += expected_subtree(structure, tree.root, row, mask, baseline, context);
  }
  return v;
}

ShapExplanationBatch explain_rows_brute_force(const TrainedModel& model, std::span<const std::vector<float>> rows,
                                              const BinningContext* context,
                                              std::span<const std::vector<float>> raw_rows) {
  const ModelStructure structure = build_model_structure(model);
  const std::span<const float> baseline = baseline_of(model);
  const std::vector<ExactTree> trees = build_exact_trees(structure, baseline);
  const std::size_t d = structure.split_features.size();
  const std::size_t subset_count = std::size_t{1} << d;
  const std::size_t features = model.feature_count;
  const bool linear = model_has_linear_sides(model.stumps);
  const AdditivityCheck additivity(model, structure.forest, context);

  // The empty subset reads no row value: E0 is the same for every row.
  float expected = model.base_score;
  for (const ExactTree& tree : trees) expected += tree.evaluate(0, 0, nullptr);
  const float drift_tolerance = std::fabs(expected) * kDriftRelative + kDriftAbsolute;

  // (f[s] * f[d - 1 - s]) / f[d] for every subset size s < d (the full
  // subset has no clear bit and no weight).
  std::vector<double> weights(d + 1, 0.0);
  if (d > 0) {
    std::vector<double> factorial(d + 1);
    factorial[0] = 1.0;
    for (std::size_t k = 1; k <= d; ++k) factorial[k] = static_cast<double>(k) * factorial[k - 1];
    for (std::size_t s = 0; s < d; ++s) weights[s] = (factorial[s] * factorial[d - 1 - s]) / factorial[d];
  }
  std::size_t nodes_per_row = 0;
  for (const ExactTree& tree : trees) nodes_per_row += tree.nodes.size() << tree.bits.size();

  ShapExplanationBatch batch;
  batch.expected_value = expected;
  batch.values.resize(rows.size());
  const std::size_t buffer_bytes = subset_count * sizeof(float);
  const std::size_t cap = std::max<std::size_t>(1, kSubsetBufferBudget / buffer_bytes);
  const std::size_t threads = shap_row_threads(rows.size(), subset_count * (trees.size() + d) + nodes_per_row, cap);
  for_each_row<Workspace>(
      rows.size(), threads,
      [&] {
        Workspace ws;
        ws.subsets.resize(subset_count);
        ws.tables.resize(trees.size());
        for (std::size_t t = 0; t < trees.size(); ++t) ws.tables[t].resize(std::size_t{1} << trees[t].bits.size());
        ws.left.resize(structure.forest.nodes().size());
        ws.sums.resize(d);
        ws.phi.resize(features);
        return ws;
      },
      [&](std::size_t r, Workspace& ws, LoopInterrupt& interrupt) {
        // Each subset's evaluation of a tree ticks by the tree's nodes: a
        // large tree's table is stopped inside, while the tables of small
        // trees look once in many trees.
        InterruptCountdown countdown(interrupt, kExactShapStepsPerLook);
        const std::span<const float> row = rows[r];
        check_row_covers_splits(structure, row.size());
        std::size_t offset = 0;
        for (std::size_t t = 0; t < trees.size(); ++t) {
          const ExactTree& tree = trees[t];
          const auto tree_nodes = static_cast<std::int64_t>(tree.nodes.size());
          countdown.tick(tree_nodes);
          std::uint8_t* left = ws.left.data() + offset;
          for (std::size_t n = 0; n < tree.nodes.size(); ++n) {
            const TrainedStump& stump = *tree.nodes[n].stump;
            left[n] = stump_goes_left(stump, row[stump.feature_index], context) ? 1 : 0;
          }
          std::vector<float>& table = ws.tables[t];
          for (std::uint32_t subset = 0; subset < table.size(); ++subset) {
            countdown.tick(tree_nodes);
            table[subset] = tree.evaluate(0, subset, left);
          }
          offset += tree.nodes.size();
        }
        fill_subset_values(trees, model.base_score, d, ws, countdown);
        const float* v = ws.subsets.data();
        if (std::fabs(v[0] - expected) > drift_tolerance) {
          throw ShapError::runtime("row " + std::to_string(r) + " expected value drift: " + format_f32(v[0]) +
                                   " vs baseline " + format_f32(expected));
        }
        std::fill(ws.phi.begin(), ws.phi.end(), 0.0);
        if (d > 0) {
          // Every feature's sum runs over the masks in ascending order; the d
          // sums advance together so that their add chains overlap.
          std::fill(ws.sums.begin(), ws.sums.end(), 0.0);
          double* sums = ws.sums.data();
          const std::uint64_t all = (std::uint64_t{1} << d) - 1;
          // Masks in blocks, one tick of the countdown per block.
          constexpr std::uint64_t kMaskBlock = std::uint64_t{1} << 12;
          for (std::uint64_t block = 0; block < subset_count; block += kMaskBlock) {
            const std::uint64_t block_end = std::min<std::uint64_t>(subset_count, block + kMaskBlock);
            countdown.tick(static_cast<std::int64_t>((block_end - block) * d));
            for (std::uint64_t l = block; l < block_end; ++l) {
              const float vl = v[l];
              const double w = weights[static_cast<std::size_t>(std::popcount(l))];
              for (std::uint64_t clear = ~l & all; clear != 0; clear &= clear - 1) {
                const int i = std::countr_zero(clear);
                sums[i] += static_cast<double>(v[l | (std::uint64_t{1} << i)] - vl) * w;
              }
            }
          }
          for (std::size_t i = 0; i < d; ++i) ws.phi[structure.split_features[i]] = sums[i];
        }
        if (linear) distribute_linear_terms_for_row(structure.forest, row, raw_rows[r], baseline, context, ws.phi);
        std::vector<float> values(features);
        for (std::size_t f = 0; f < features; ++f) values[f] = static_cast<float>(ws.phi[f]);
        additivity.verify(row, raw_rows[r], values, expected, r);
        batch.values[r] = std::move(values);
      });
  return batch;
}

}  // namespace quorlane
