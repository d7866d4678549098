// The recursive TreeSHAP walk of one tree for one row, shared by the SHAP
// values and the interaction values.
//
// The walk follows every node; the side the row takes is the hot child, the
// other the cold child. Each child gets its own copy of the parent's path in
// the next slot of the arena (the hot child first, then a fresh copy for the
// cold child). A child whose incoming zero and one fractions are both 0 (a
// cold side of zero cover) is not entered: every permutation weight below it
// is 0, so it adds exactly nothing, while unwinding its element later would
// divide 0 by 0.
//
// Each leaf adds, for i = 1 .. d, unwound_sum(i) * (one_i - zero_i) * value
// to phi[feature_i] through the sink, so that the same walk can also record
// its adds for later replay.
//
// Every node entered ticks the walk's interrupt countdown, so that the walk
// of a large tree stops within a countdown period of an interrupt.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/loop_interrupt.h"
#include "shap/path.h"
#include "shap/std_tree.h"

namespace quorlane::tree_shap_walk {

inline bool both_zero(double zero_fraction, double one_fraction) noexcept {
  return zero_fraction == 0.0 && one_fraction == 0.0;
}

// Hot and cold child of a split with their cover fractions (0.5 each when
// the split's cover is not positive).
struct Sides {
  std::uint32_t hot;
  std::uint32_t cold;
  double hot_fraction;
  double cold_fraction;
};

inline Sides sides_of(const StdTree& tree, const StdTreeNode& node, std::span<const float> row, bool strict) {
  const bool left = std_tree_goes_left(tree, node, row, strict);
  Sides s{left ? node.left : node.right, left ? node.right : node.left, 0.5, 0.5};
  const double cover = node.cover;
  if (cover > 0.0) {
    s.hot_fraction = tree.nodes[s.hot].cover / cover;
    s.cold_fraction = tree.nodes[s.cold].cover / cover;
  }
  return s;
}

// A leaf's terms from its unwound sums: for i = 1 .. d with 0 <= feature_i <
// feature_count, add(feature_i, (sums[i] * (one_i - zero_i)) * value), i
// ascending.
template <typename Add>
inline void emit_leaf_terms(const PathElement* path, std::size_t d, const double* sums, double value,
                            std::int64_t feature_count, Add&& add) {
  for (std::size_t i = 1; i <= d; ++i) {
    const std::int64_t f = path[i].feature_index;
    if (f >= 0 && f < feature_count) add(f, (sums[i] * (path[i].one_fraction - path[i].zero_fraction)) * value);
  }
}

template <typename Add>
inline void for_each_leaf_term(const PathElement* path, std::size_t d, double value, std::int64_t feature_count,
                               Add&& add) {
  if (d == 0) return;
  double sums[32];
  unwound_path_sums(path, nullptr, d, sums, nullptr);
  emit_leaf_terms(path, d, sums, value, feature_count, add);
}

// Both children of a split are leaves and both are entered: their paths are
// built in the next two arena slots and their sums computed side by side,
// then the hot leaf's terms and the cold leaf's are added in that order, as
// two separate visits would add them. False when a child is not entered.
template <typename Sink>
bool leaf_pair(const StdTree& tree, const Sides& s, PathElement* path, std::size_t stride, std::size_t d,
               std::size_t k, std::int64_t split_feature, std::int64_t feature_count, Sink& sink) {
  double hot_zero = s.hot_fraction;
  double cold_zero = s.cold_fraction;
  double hot_one = 1.0;
  std::size_t child_depth = d + 1;
  if (k != 0) {
    hot_zero = s.hot_fraction * path[k].zero_fraction;
    cold_zero = s.cold_fraction * path[k].zero_fraction;
    hot_one = path[k].one_fraction;
    child_depth = d;
  }
  if (both_zero(hot_zero, hot_one) || both_zero(cold_zero, 0.0)) return false;
  PathElement* hot_path = path + stride;
  PathElement* cold_path = hot_path + stride;
  std::copy(path, path + d + 1, hot_path);
  std::copy(path, path + d + 1, cold_path);
  if (k != 0) {
    unwind_path(hot_path, d, k);
    unwind_path(cold_path, d, k);
  }
  extend_path(hot_path, child_depth, hot_zero, hot_one, split_feature);
  extend_path(cold_path, child_depth, cold_zero, 0.0, split_feature);
  double hot_sums[32];
  double cold_sums[32];
  if (child_depth > 0) unwound_path_sums(hot_path, cold_path, child_depth, hot_sums, cold_sums);
  const auto add = [&](std::int64_t f, double term) { sink.add(f, term); };
  sink.node_begin(s.hot);
  emit_leaf_terms(hot_path, child_depth, hot_sums, tree.nodes[s.hot].value, feature_count, add);
  sink.node_end(s.hot);
  sink.node_begin(s.cold);
  emit_leaf_terms(cold_path, child_depth, cold_sums, tree.nodes[s.cold].value, feature_count, add);
  sink.node_end(s.cold);
  return true;
}

// Sink: add(feature, delta) with 0 <= feature < phi size; node_begin(at) and
// node_end(at) around every node entered.
template <typename Sink>
void recurse(const StdTree& tree, std::uint32_t at, std::span<const float> row, bool strict, PathElement* path,
             std::size_t stride, std::size_t d, double zero_fraction, double one_fraction, std::int64_t feature,
             std::int64_t feature_count, Sink& sink, InterruptCountdown& countdown) {
  countdown.tick();
  sink.node_begin(at);
  extend_path(path, d, zero_fraction, one_fraction, feature);
  const StdTreeNode& node = tree.nodes[at];
  if (node.leaf) {
    for_each_leaf_term(path, d, node.value, feature_count, [&](std::int64_t f, double term) { sink.add(f, term); });
    sink.node_end(at);
    return;
  }
  const Sides s = sides_of(tree, node, row, strict);
  const auto split_feature = static_cast<std::int64_t>(node.feature);
  PathElement* child = path + stride;
  const std::size_t k = find_path_feature(path, d, split_feature);
  if (tree.nodes[s.hot].leaf && tree.nodes[s.cold].leaf) {
    if (leaf_pair(tree, s, path, stride, d, k, split_feature, feature_count, sink)) {
      sink.node_end(at);
      return;
    }
  }
  if (k != 0) {
    const double incoming_zero = path[k].zero_fraction;
    const double incoming_one = path[k].one_fraction;
    const double hot_zero = s.hot_fraction * incoming_zero;
    if (!both_zero(hot_zero, incoming_one)) {
      std::copy(path, path + d + 1, child);
      unwind_path(child, d, k);
      recurse(tree, s.hot, row, strict, child, stride, d, hot_zero, incoming_one, split_feature, feature_count, sink,
              countdown);
    }
    const double cold_zero = s.cold_fraction * incoming_zero;
    if (!both_zero(cold_zero, 0.0)) {
      std::copy(path, path + d + 1, child);
      unwind_path(child, d, k);
      recurse(tree, s.cold, row, strict, child, stride, d, cold_zero, 0.0, split_feature, feature_count, sink,
              countdown);
    }
  } else {
    std::copy(path, path + d + 1, child);
    recurse(tree, s.hot, row, strict, child, stride, d + 1, s.hot_fraction, 1.0, split_feature, feature_count, sink,
            countdown);
    if (!both_zero(s.cold_fraction, 0.0)) {
      std::copy(path, path + d + 1, child);
      recurse(tree, s.cold, row, strict, child, stride, d + 1, s.cold_fraction, 0.0, split_feature, feature_count,
              sink, countdown);
    }
  }
  sink.node_end(at);
}

// phi[f] = delta + phi[f].
struct PhiSink {
  double* phi;
  void add(std::int64_t f, double delta) noexcept { phi[f] = delta + phi[f]; }
  void node_begin(std::uint32_t) noexcept {}
  void node_end(std::uint32_t) noexcept {}
};

}  // namespace quorlane::tree_shap_walk
