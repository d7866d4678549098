#include "engine/tree_apply.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/format.h"
#include "core/parallel.h"
#include "model/error.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

// One stump as the walk reads it: the routing fields copied out of the
// TrainedStump into a small flat record, children resolved to positions in
// the node array once per call so that rows never touch the hash map.
// Constant sides are stored already multiplied by the walk's weight (the
// product is the same f32 the per-row multiply would give).
struct WalkNode {
  std::uint32_t feature_index;
  std::uint16_t threshold_bin;
  bool default_left;
  bool is_categorical;
  std::int32_t child[2];            // [left, right]; -1 ends the walk
  float weighted_constant[2];       // weight * constant side value
  const LinearLeaf* linear[2];      // non-null for a linear side
  const std::vector<std::uint8_t>* bitset;  // categorical routing, may be null
  float weight;
};

constexpr std::int32_t kNoNode = -1;

// Fills `nodes` from the stumps (a later stump replaces an earlier one with
// the same local id). With a caller weight, it replaces the stumps' weights.
// Returns the root's position, or kNoNode when no stump has local id 0.
std::int32_t build_walk_nodes(std::span<const TrainedStump> stumps, const float* caller_weight,
                              std::vector<WalkNode>& nodes) {
  // Local ids are sparse (up to 2^20 - 1), so a hash map rather than a table.
  std::unordered_map<std::uint32_t, std::int32_t> position_of_local;
  position_of_local.reserve(stumps.size() * 2);
  std::vector<const TrainedStump*> chosen;
  chosen.reserve(stumps.size());
  for (const TrainedStump& stump : stumps) {
    auto [it, inserted] =
        position_of_local.try_emplace(local_node_id(stump.node_id), static_cast<std::int32_t>(chosen.size()));
    if (inserted) {
      chosen.push_back(&stump);
    } else {
      chosen[static_cast<std::size_t>(it->second)] = &stump;
    }
  }
  auto find = [&](std::uint64_t local) -> std::int32_t {
    if (local > kLocalNodeIdMask) return kNoNode;
    const auto it = position_of_local.find(static_cast<std::uint32_t>(local));
    return it == position_of_local.end() ? kNoNode : it->second;
  };
  nodes.clear();
  nodes.reserve(chosen.size());
  for (const TrainedStump* stump : chosen) {
    const std::uint64_t local = local_node_id(stump->node_id);
    WalkNode node{};
    node.feature_index = stump->feature_index;
    node.threshold_bin = stump->threshold_bin;
    node.default_left = stump->default_left;
    node.is_categorical = stump->is_categorical;
    node.child[0] = find(2 * local + 1);
    node.child[1] = find(2 * local + 2);
    node.bitset = stump->categorical_bitset ? &*stump->categorical_bitset : nullptr;
    node.weight = caller_weight ? *caller_weight : stump->weight;
    const LeafValue* sides[2] = {&stump->left_value, &stump->right_value};
    for (int side = 0; side < 2; ++side) {
      node.linear[side] = sides[side]->as_linear();
      const float* constant = sides[side]->as_constant();
      node.weighted_constant[side] = constant ? node.weight * *constant : 0.0f;
    }
    nodes.push_back(node);
  }
  return find(0);
}

void check_walk_inputs(std::span<const float> predictions, const BinnedMatrix& matrix,
                       std::span<const TrainedStump> stumps) {
  if (predictions.size() > matrix.row_count) {
    throw EngineError::contract_violation("predictions length " + std::to_string(predictions.size()) +
                                          " exceeds binned row_count " + std::to_string(matrix.row_count));
  }
  std::size_t cells = 0;
  if (__builtin_mul_overflow(matrix.row_count, matrix.feature_count, &cells) || matrix.row_major.size() != cells) {
    throw EngineError::contract_violation("binned bins length " + std::to_string(matrix.row_major.size()) +
                                          " does not match row_count * feature_count " +
                                          format_product(matrix.row_count, matrix.feature_count));
  }
  for (const TrainedStump& stump : stumps) {
    if (stump.feature_index >= matrix.feature_count) {
      throw EngineError::contract_violation("split feature_index " + std::to_string(stump.feature_index) +
                                            " exceeds feature_count " + std::to_string(matrix.feature_count));
    }
  }
}

float linear_leaf_value(const LinearLeaf& leaf, RawFeatureView raw, std::size_t row) noexcept {
  float value = leaf.intercept;
  if (raw.values.empty()) return value;
  std::size_t row_start = 0;
  if (__builtin_mul_overflow(row, raw.stride, &row_start)) return value;
  const std::size_t terms = std::min(leaf.coefficients.size(), leaf.feature_indices.size());
  for (std::size_t i = 0; i < terms; ++i) {
    // A feature past the row would read the next row's values; the predictor
    // skips such a term too.
    if (leaf.feature_indices[i] >= raw.stride) continue;
    const std::size_t position = row_start + leaf.feature_indices[i];
    if (position < row_start || position >= raw.values.size()) continue;  // wrapped or past the end
    const float x = raw.values[position];
    if (std::isnan(x)) continue;
    value += leaf.coefficients[i] * x;
  }
  return value;
}

inline float side_value(const LeafValue& value, RawFeatureView raw, std::size_t row) noexcept {
  if (const float* constant = value.as_constant()) return *constant;
  return linear_leaf_value(*value.as_linear(), raw, row);
}

inline bool node_routes_left(const WalkNode& node, std::uint16_t bin, std::uint16_t missing_bin) noexcept {
  if (bin == missing_bin) return node.default_left;
  if (node.is_categorical) {
    if (node.bitset == nullptr) return node.default_left;
    return categorical_bitset_goes_left(*node.bitset, bin);
  }
  return bin <= node.threshold_bin;
}

// One step of a row's walk: adds the taken side's value and returns the
// position of the next node.
template <class Bin>
inline std::int32_t walk_step(const WalkNode& node, const Bin* row_bins, std::uint16_t missing_bin,
                              RawFeatureView raw, std::size_t row, float& prediction) noexcept {
  const int side = node_routes_left(node, row_bins[node.feature_index], missing_bin) ? 0 : 1;
  if (node.linear[side] == nullptr) {
    prediction = prediction + node.weighted_constant[side];
  } else {
    prediction = prediction + node.weight * linear_leaf_value(*node.linear[side], raw, row);
  }
  return node.child[side];
}

// Rows walked side by side. A single row's walk is a chain of dependent loads
// and a hard-to-predict comparison per level; interleaving independent rows
// lets the core overlap those chains (about 2.2x on a depth-8 tree over
// 200k rows, bench/native/tree_walk.cpp).
constexpr std::size_t kWalkLanes = 8;

// Walks every row through one tree. `Bin` fixes the storage width so that the
// per-row loop does not branch on it.
template <class Bin>
void walk_rows(std::span<float> predictions, std::span<const Bin> bins, std::size_t feature_count,
               std::uint16_t missing_bin, const std::vector<WalkNode>& nodes, std::int32_t root, RawFeatureView raw) {
  const WalkNode* node_data = nodes.data();
  const std::size_t rows = predictions.size();
  std::size_t r = 0;
  for (; r + kWalkLanes <= rows; r += kWalkLanes) {
    std::int32_t position[kWalkLanes];
    float prediction[kWalkLanes];
    for (std::size_t lane = 0; lane < kWalkLanes; ++lane) {
      position[lane] = root;
      prediction[lane] = predictions[r + lane];
    }
    bool active = true;
    while (active) {
      active = false;
      for (std::size_t lane = 0; lane < kWalkLanes; ++lane) {
        if (position[lane] == kNoNode) continue;
        const std::size_t row = r + lane;
        position[lane] = walk_step(node_data[position[lane]], bins.data() + row * feature_count, missing_bin, raw,
                                   row, prediction[lane]);
        active |= position[lane] != kNoNode;
      }
    }
    for (std::size_t lane = 0; lane < kWalkLanes; ++lane) predictions[r + lane] = prediction[lane];
  }
  for (; r < rows; ++r) {
    float prediction = predictions[r];
    for (std::int32_t position = root; position != kNoNode;) {
      position = walk_step(node_data[position], bins.data() + r * feature_count, missing_bin, raw, r, prediction);
    }
    predictions[r] = prediction;
  }
}

// Walks only the listed rows through one tree, one row at a time.
template <class Bin>
void walk_listed_rows(std::span<float> predictions, std::span<const Bin> bins, std::size_t feature_count,
                      std::uint16_t missing_bin, const std::vector<WalkNode>& nodes, std::int32_t root,
                      std::span<const std::uint32_t> rows, RawFeatureView raw) {
  const WalkNode* node_data = nodes.data();
  for (const std::uint32_t r : rows) {
    float prediction = predictions[r];
    for (std::int32_t position = root; position != kNoNode;) {
      position = walk_step(node_data[position], bins.data() + std::size_t{r} * feature_count, missing_bin, raw, r,
                           prediction);
    }
    predictions[r] = prediction;
  }
}

void walk_checked_tree(std::span<float> predictions, const BinnedMatrix& matrix, std::span<const TrainedStump> stumps,
                       RawFeatureView raw, const float* caller_weight, std::vector<WalkNode>& nodes) {
  const std::int32_t root = build_walk_nodes(stumps, caller_weight, nodes);
  if (root == kNoNode) return;
  matrix.row_major.visit([&](auto bins) {
    using Bin = typename decltype(bins)::value_type;
    walk_rows<Bin>(predictions, bins, matrix.feature_count, matrix.missing_bin, nodes, root, raw);
  });
}

}  // namespace

float leaf_value_for_row(const LeafValue& value, RawFeatureView raw, std::size_t row) noexcept {
  return side_value(value, raw, row);
}

namespace {

// Whether a list can be updated in pieces on the pool: every index below
// `size` and the indices strictly ascending, so no two pieces touch the same
// prediction. Branch-free OR of flags, so the loop vectorises.
bool shareable_row_list(const RowIndices& rows, std::size_t size) noexcept {
  if (rows.empty()) return true;
  if (size > std::numeric_limits<std::uint32_t>::max()) size = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t* p = rows.data();
  std::uint32_t bad = static_cast<std::uint32_t>(p[rows.size() - 1] >= size);
  for (std::size_t i = 1; i < rows.size(); ++i) bad |= static_cast<std::uint32_t>(p[i - 1] >= p[i]);
  return bad == 0;
}

// predictions[row] += value over the list in `threads` consecutive pieces.
void add_in_pieces(float* predictions, const RowIndices& rows, float value, std::size_t threads) {
  const std::size_t piece = (rows.size() + threads - 1) / threads;
  parallel_for(threads, threads, [&](std::size_t c) {
    const std::size_t begin = std::min(rows.size(), c * piece);
    const std::size_t end = std::min(rows.size(), begin + piece);
    for (std::size_t i = begin; i < end; ++i) predictions[rows[i]] += value;
  });
}

}  // namespace

void apply_partition_leaf_updates(std::span<float> predictions, const PartitionResult& partition, float left_value,
                                  float right_value) {
  // Large updates go to the pool when each list is in bounds and strictly
  // ascending: every prediction then gets exactly the adds of the serial
  // loops, in the same order (the left list is finished before the right one
  // starts, as a row may sit in both). After a pooled pass over the
  // predictions (the objective's), their cache lines sit in the workers'
  // caches, where the pooled update finds them: about 1.3x to 1.8x faster
  // than the serial loops from 20000 rows on 4 threads.
  const std::size_t total = partition.left_rows.size() + partition.right_rows.size();
  const std::size_t threads = region_threads();
  if (threads >= 2 && total >= kSharedLeafUpdateRows &&
      shareable_row_list(partition.left_rows, predictions.size()) &&
      shareable_row_list(partition.right_rows, predictions.size())) {
    add_in_pieces(predictions.data(), partition.left_rows, left_value, threads);
    add_in_pieces(predictions.data(), partition.right_rows, right_value, threads);
    return;
  }
  for (std::uint32_t row : partition.left_rows) {
    if (row >= predictions.size()) {
      throw EngineError::contract_violation("left partition row index " + std::to_string(row) +
                                            " is out of bounds for predictions length " +
                                            std::to_string(predictions.size()));
    }
    predictions[row] += left_value;
  }
  for (std::uint32_t row : partition.right_rows) {
    if (row >= predictions.size()) {
      throw EngineError::contract_violation("right partition row index " + std::to_string(row) +
                                            " is out of bounds for predictions length " +
                                            std::to_string(predictions.size()));
    }
    predictions[row] += right_value;
  }
}

namespace {

void add_changes(float* predictions, const std::uint32_t* rows, std::size_t count, const float* changes,
                 std::size_t depth) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    float value = predictions[rows[i]];
    for (std::size_t k = 0; k < depth; ++k) value += changes[k];
    predictions[rows[i]] = value;
  }
}

}  // namespace

void apply_pending_leaf_update(std::span<float> predictions, const PendingLeafUpdate& leaf) noexcept {
  add_changes(predictions.data(), leaf.rows.data(), leaf.rows.size(), leaf.changes.data(), leaf.changes.size());
}

void apply_pending_leaf_updates(std::span<float> predictions, std::span<const PendingLeafUpdate> leaves) {
  std::size_t total = 0;
  std::uint32_t last_row = 0;
  for (const PendingLeafUpdate& leaf : leaves) {
    total += leaf.rows.size();
    if (!leaf.rows.empty()) last_row = std::max(last_row, leaf.rows.back());
  }
  if (total < kSharedLeafUpdateRows) {
    for (const PendingLeafUpdate& leaf : leaves) apply_pending_leaf_update(predictions, leaf);
    return;
  }
  // Spans of the predictions, each taking every leaf's rows inside it (found
  // by binary search in the ascending lists): a span's predictions stay in
  // cache while all the leaves add to them, and no two workers write one
  // cache line, where leaf by leaf every leaf's scattered rows touched a line
  // of its own and workers on different leaves wrote the same lines. Each row
  // still gets its own leaf's adds in order, so the span length changes no
  // bit; spans hold some 8 rows of each leaf on average, so the searches stay
  // a small part of the work.
  constexpr std::size_t kMinSpan = 16384;
  const std::size_t length = std::size_t{last_row} + 1;
  const std::size_t most_spans = std::max<std::size_t>(1, total / (8 * leaves.size()));
  const std::size_t span = std::max(kMinSpan, (length + most_spans - 1) / most_spans);
  const std::size_t spans = (length + span - 1) / span;
  parallel_for_dynamic(spans, region_threads(), [&](std::size_t s) {
    const std::uint64_t begin = s * span;
    const std::uint64_t end = std::min(length, (s + 1) * span);
    for (const PendingLeafUpdate& leaf : leaves) {
      const std::uint32_t* first = std::lower_bound(leaf.rows.data(), leaf.rows.data() + leaf.rows.size(), begin);
      const std::uint32_t* last = std::lower_bound(first, leaf.rows.data() + leaf.rows.size(), end);
      add_changes(predictions.data(), first, static_cast<std::size_t>(last - first), leaf.changes.data(),
                  leaf.changes.size());
    }
  });
}

void apply_round_stumps_tree_walk(std::span<float> predictions, const BinnedMatrix& matrix,
                                  std::span<const TrainedStump> stumps, RawFeatureView raw) {
  if (stumps.empty() || predictions.empty()) return;
  check_walk_inputs(predictions, matrix, stumps);
  std::vector<WalkNode> nodes;
  walk_checked_tree(predictions, matrix, stumps, raw, nullptr, nodes);
}

void apply_tree_to_binned_predictions(std::span<float> predictions, const BinnedMatrix& matrix,
                                      std::span<const TrainedStump> stumps, RawFeatureView raw) {
  if (stumps.empty() || predictions.empty()) return;
  // Every stump is checked before any tree is added, so a bad stump anywhere
  // in the list leaves the predictions untouched.
  check_walk_inputs(predictions, matrix, stumps);
  std::vector<WalkNode> nodes;
  std::size_t start = 0;
  while (start < stumps.size()) {
    const std::uint32_t tree = tree_index_of(stumps[start].node_id);
    std::size_t end = start + 1;
    while (end < stumps.size() && tree_index_of(stumps[end].node_id) == tree) ++end;
    walk_checked_tree(predictions, matrix, stumps.subspan(start, end - start), raw, nullptr, nodes);
    start = end;
  }
}

void apply_weighted_round_to_predictions(std::span<float> predictions, const BinnedMatrix& matrix,
                                         std::span<const TrainedStump> stumps, float weight, RawFeatureView raw) {
  if (stumps.empty() || predictions.empty() || weight == 0.0f) return;  // +0 and -0; NaN is applied
  check_walk_inputs(predictions, matrix, stumps);
  std::vector<WalkNode> nodes;
  walk_checked_tree(predictions, matrix, stumps, raw, &weight, nodes);
}

void apply_round_stumps_tree_walk_to_rows(std::span<float> predictions, const BinnedMatrix& matrix,
                                          std::span<const TrainedStump> stumps,
                                          std::span<const std::uint32_t> rows, RawFeatureView raw) {
  if (stumps.empty() || predictions.empty() || rows.empty()) return;
  check_walk_inputs(predictions, matrix, stumps);
  for (const std::uint32_t r : rows) {
    if (r >= predictions.size()) {
      throw EngineError::contract_violation("row index " + std::to_string(r) +
                                            " is out of bounds for predictions length " +
                                            std::to_string(predictions.size()));
    }
  }
  std::vector<WalkNode> nodes;
  const std::int32_t root = build_walk_nodes(stumps, nullptr, nodes);
  if (root == kNoNode) return;
  matrix.row_major.visit([&](auto bins) {
    using Bin = typename decltype(bins)::value_type;
    walk_listed_rows<Bin>(predictions, bins, matrix.feature_count, matrix.missing_bin, nodes, root, rows, raw);
  });
}

}  // namespace quorlane
