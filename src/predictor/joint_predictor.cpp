#include "predictor/joint_predictor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/artifact/container.h"
#include "core/interrupt.h"
#include "model/error.h"
#include "model/joint_objective_text.h"
#include "model/node_id.h"
#include "model/trained_model.h"
#include "predictor/batch_tasks.h"
#include "predictor/predictor.h"

namespace quorlane {
namespace {

// Rows per pool task; within a task, blocks of kBlockRows rows pass through
// one tree before the next, so a tree's nodes stay in cache across the block
// (256 rows gave 2% more rows per second than 64 on 200 trees of depth 6).
constexpr std::size_t kTaskRows = 512;
constexpr std::size_t kBlockRows = 256;

// The first (up to) eight bytes as a little-endian u64: byte j gives bits
// 8j..8j+7; categories from 64 on cannot go left.
std::uint64_t bitset_word(const std::optional<std::vector<std::uint8_t>>& bitset) noexcept {
  if (!bitset) return 0;
  std::uint64_t word = 0;
  const std::size_t bytes = std::min<std::size_t>(bitset->size(), 8);
  for (std::size_t j = 0; j < bytes; ++j) word |= static_cast<std::uint64_t>((*bitset)[j]) << (8 * j);
  return word;
}

JointPredictorStump predictor_stump(const TrainedStump& stump) {
  JointPredictorStump s;
  s.left_values = stump.multi_output_values->first;
  s.right_values = stump.multi_output_values->second;
  s.category_bitset = bitset_word(stump.categorical_bitset);
  s.node_id = local_node_id(stump.node_id);
  s.feature_index = stump.feature_index;
  s.threshold_bin = stump.threshold_bin;
  s.default_left = stump.default_left;
  s.is_categorical = stump.is_categorical;
  return s;
}

}  // namespace

JointPredictor JointPredictor::from_artifact_bytes(ByteSpan bytes, std::vector<float> baselines) {
  TrainedModel model;
  try {
    model = TrainedModel::from_artifact_bytes_with_mode(bytes, ArtifactCompatibilityMode::LegacyCompatible);
  } catch (const EngineError& error) {
    throw PredictorError::invalid_model(error.debug());
  }
  const auto first = std::find_if(model.stumps.begin(), model.stumps.end(),
                                  [](const TrainedStump& s) { return s.multi_output_values.has_value(); });
  std::size_t n_outputs = 0;
  if (first != model.stumps.end()) {
    n_outputs = first->multi_output_values->first.size();
  } else {
    // A joint model without a split (no round, or a first round without
    // one) has no section to read K from: its objective text names K, and
    // it scores its baselines.
    const std::optional<std::size_t> count = joint_objective_output_count(model.objective);
    if (!count || *count == 0 || !model.stumps.empty()) {
      throw PredictorError::invalid_model("artifact does not carry MultiOutputLeafValues");
    }
    n_outputs = *count;
  }
  if (baselines.size() != n_outputs) {
    throw PredictorError::invalid_input("baselines length " + std::to_string(baselines.size()) + " != n_outputs " +
                                        std::to_string(n_outputs));
  }

  JointPredictor predictor;
  predictor.baselines_ = std::move(baselines);
  predictor.n_outputs_ = n_outputs;
  for (const TrainedStump& stump : model.stumps) {
    if (!stump.multi_output_values) continue;
    const std::size_t tree = tree_index_of(stump.node_id);
    while (predictor.tree_stumps_.size() <= tree) {
      predictor.tree_stumps_.emplace_back();
      predictor.tree_weights_.push_back(1.0f);
    }
    if (predictor.tree_stumps_[tree].empty()) predictor.tree_weights_[tree] = stump.weight;
    predictor.tree_stumps_[tree].push_back(predictor.stumps_.size());
    predictor.stumps_.push_back(predictor_stump(stump));
  }
  predictor.compile_walk_trees();
  return predictor;
}

// Resolves every tree once: its local ids to splits (a later split with the
// same id replaces an earlier one), then, from the root, each split's
// children to node positions. Splits the walk cannot reach are left out.
void JointPredictor::compile_walk_trees() {
  const std::size_t k = n_outputs_;
  values_.assign(stumps_.size() * 2 * k, 0.0f);
  for (std::size_t s = 0; s < stumps_.size(); ++s) {
    // A valid artifact gives every vector exactly K entries; entries a
    // shorter vector lacks stay 0.
    const auto& left = stumps_[s].left_values;
    const auto& right = stumps_[s].right_values;
    std::copy_n(left.begin(), std::min(left.size(), k), values_.begin() + static_cast<std::ptrdiff_t>(2 * k * s));
    std::copy_n(right.begin(), std::min(right.size(), k), values_.begin() + static_cast<std::ptrdiff_t>(2 * k * s + k));
  }
  // Every value is taken times its tree's weight once, here, rather than for
  // every row the walk scores: the same f32 products.
  for (std::size_t t = 0; t < tree_stumps_.size(); ++t) {
    for (const std::size_t s : tree_stumps_[t]) {
      float* v = values_.data() + 2 * k * s;
      for (std::size_t j = 0; j < 2 * k; ++j) v[j] *= tree_weights_[t];
    }
  }

  std::unordered_map<std::uint32_t, std::size_t> by_local_id;
  std::vector<std::pair<std::uint32_t, std::size_t>> pending;  // (local id, node position)
  for (std::size_t t = 0; t < tree_stumps_.size(); ++t) {
    if (tree_stumps_[t].empty()) continue;
    by_local_id.clear();
    for (std::size_t position : tree_stumps_[t]) by_local_id[stumps_[position].node_id] = position;

    std::size_t feature_bound = 0;
    const auto add_node = [&](std::uint32_t local_id) -> std::int32_t {
      const auto found = by_local_id.find(local_id);
      if (found == by_local_id.end()) return -1;
      const JointPredictorStump& s = stumps_[found->second];
      const std::size_t offset = 2 * k * found->second;
      nodes_.push_back(WalkNode{s.category_bitset,
                                static_cast<float>(s.threshold_bin) + 1.0f,
                                s.feature_index,
                                {-1, -1},
                                {offset, offset + k},
                                s.default_left,
                                s.is_categorical});
      feature_bound = std::max<std::size_t>(feature_bound, std::size_t{s.feature_index} + 1);
      const auto node = static_cast<std::int32_t>(nodes_.size() - 1);
      pending.emplace_back(local_id, static_cast<std::size_t>(node));
      return node;
    };

    const std::int32_t root = add_node(0);
    // Child ids grow (2m + 1 > m) and stay below 2^21, so the walk from the
    // root ends and every id fits 32 bits.
    while (!pending.empty()) {
      const auto [local_id, node] = pending.back();
      pending.pop_back();
      const std::int32_t left = add_node(2 * local_id + 1);
      const std::int32_t right = add_node(2 * local_id + 2);
      nodes_[node].child[0] = left;
      nodes_[node].child[1] = right;
    }
    if (root >= 0) walk_trees_.push_back(WalkTree{root, feature_bound});
  }
}

// The side of value v (a feature beyond the row arrives as NaN). Numeric
// splits compare v truncated toward zero (i32, saturating) with a threshold
// bin t in 0..65535, which for every non-NaN float is the one comparison
// v < t + 1, exact in f32 (1.35x the rows per second of the conversion);
// categorical splits read the category trunc(v), which lies in 0..63
// exactly when -1 < v < 64.
inline bool JointPredictor::goes_left(const WalkNode& node, float v) const noexcept {
  if (std::isnan(v)) return node.default_left;
  if (!node.is_categorical) return v < node.left_below;
  if (!(v > -1.0f && v < 64.0f)) return node.default_left;
  return ((node.category_bitset >> static_cast<unsigned>(v)) & 1u) != 0;
}

// Lanes rows walk the tree side by side, one level per step: their node
// loads are independent, so the memory latency of one row's walk overlaps
// the others' (about 1.6x the rows per second of one row at a time on a
// 200-tree, depth-6, K = 4 model). With Checked, a feature beyond the row
// reads as missing.
template <bool Checked, std::size_t Lanes>
void JointPredictor::add_tree_to_rows(const WalkTree& tree, const float* rows, std::size_t row_len,
                                      float* out) const noexcept {
  std::int32_t node[Lanes];
  const float* chosen[Lanes] = {};
  for (std::size_t l = 0; l < Lanes; ++l) node[l] = tree.root;
  for (bool walking = true; walking;) {
    walking = false;
    for (std::size_t l = 0; l < Lanes; ++l) {
      if (node[l] < 0) continue;
      const WalkNode& n = nodes_[static_cast<std::size_t>(node[l])];
      float v;
      if constexpr (Checked) {
        v = n.feature_index < row_len ? rows[l * row_len + n.feature_index] : std::numeric_limits<float>::quiet_NaN();
      } else {
        v = rows[l * row_len + n.feature_index];
      }
      const unsigned side = goes_left(n, v) ? 0u : 1u;
      chosen[l] = values_.data() + n.value_offset[side];
      node[l] = n.child[side];
      walking |= node[l] >= 0;
    }
  }
  // The values hold value x tree weight, rounded to f32 before the add, as in
  // the trainer's walk.
  for (std::size_t l = 0; l < Lanes; ++l) {
    float* row_out = out + l * n_outputs_;
    for (std::size_t k = 0; k < n_outputs_; ++k) row_out[k] += chosen[l][k];
  }
}

void JointPredictor::add_tree(const WalkTree& tree, const float* rows, std::size_t count, std::size_t row_len,
                              float* out) const noexcept {
  constexpr std::size_t kLanes = 8;
  const auto run = [&]<bool Checked>() {
    std::size_t r = 0;
    for (; r + kLanes <= count; r += kLanes) {
      add_tree_to_rows<Checked, kLanes>(tree, rows + r * row_len, row_len, out + r * n_outputs_);
    }
    for (; r < count; ++r) add_tree_to_rows<Checked, 1>(tree, rows + r * row_len, row_len, out + r * n_outputs_);
  };
  if (tree.feature_bound <= row_len) {
    run.template operator()<false>();
  } else {
    run.template operator()<true>();
  }
}

std::vector<float> JointPredictor::predict_row(std::span<const float> row) const {
  std::vector<float> out = baselines_;
  for (const WalkTree& tree : walk_trees_) add_tree(tree, row.data(), 1, row.size(), out.data());
  return out;
}

std::vector<float> JointPredictor::predict_batch(std::span<const float> values, std::size_t row_len) const {
  if (row_len == 0) return {};
  const std::size_t row_count = values.size() / row_len;
  std::size_t slots;
  if (__builtin_mul_overflow(row_count, n_outputs_, &slots)) throw std::bad_alloc();
  std::vector<float> out(slots);
  if (n_outputs_ == 0) return out;
  const std::size_t tasks = (row_count + kTaskRows - 1) / kTaskRows;
  // Every row receives its trees in ascending tree index whichever task or
  // block it falls in, so the scores do not depend on the pool.
  run_tasks(tasks, batch_uses_worker_pool(row_count, walk_trees_.size()), [&](std::size_t t) {
    const std::size_t task_end = std::min(row_count, (t + 1) * kTaskRows);
    for (std::size_t begin = t * kTaskRows; begin < task_end; begin += kBlockRows) {
      throw_if_interrupted();  // the calling thread only: workers have no check
      const std::size_t count = std::min(task_end - begin, kBlockRows);
      float* block_out = out.data() + begin * n_outputs_;
      for (std::size_t r = 0; r < count; ++r) {
        std::copy(baselines_.begin(), baselines_.end(), block_out + r * n_outputs_);
      }
      for (const WalkTree& tree : walk_trees_)
        add_tree(tree, values.data() + begin * row_len, count, row_len, block_out);
    }
  });
  return out;
}

}  // namespace quorlane
