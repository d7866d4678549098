// The SHAP walks written the plain way, as the reference that the fast
// paths must match bit for bit: TreeSHAP with a growable path copied at
// every split, the conditioned interaction passes over every tree (no
// replay), and the exact method evaluating every tree for every subset.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "model/trained_model.h"
#include "shap/brute_force.h"
#include "shap/linear_terms.h"
#include "shap/path.h"
#include "shap/std_tree.h"

namespace quorlane::shap_testing {

using Path = std::vector<PathElement>;

// Grows the path to at least d + 1 elements, index 0 plus one slot per depth. New slots get
// feature -1 and zero fractions, and existing elements are left as they are. Room for 32 elements
// is reserved the first time.
inline void grow(Path& path, std::size_t d) {
  if (path.capacity() < 32) path.reserve(32);
  while (path.size() < d + 1) path.push_back({-1, 0.0, 0.0, 0.0});
}

// Sets hot to the child the row follows, cold to the other child, and each child's share of the
// parent's cover. For example, with parent cover 10 and a hot child cover of 4, hot_fraction is
// 0.4. When the parent's cover is 0 or negative, both fractions are 0.5.
inline void sides(const StdTree& tree, const StdTreeNode& node, std::span<const float> row, bool strict,
                  std::uint32_t& hot, std::uint32_t& cold, double& hot_fraction, double& cold_fraction) {
  const bool left = std_tree_goes_left(tree, node, row, strict);
  hot = left ? node.left : node.right;
  cold = left ? node.right : node.left;
  const double c = node.cover;
  hot_fraction = c > 0 ? tree.nodes[hot].cover / c : 0.5;
  cold_fraction = c > 0 ? tree.nodes[cold].cover / c : 0.5;
}

// The path is taken by value, so every call works on its own copy and sibling branches never see
// each other's elements. Each call first extends the path with the element (pz, po, pf) handed
// down by its parent, then either credits a leaf or splits into the two children.
inline void literal_recurse(const StdTree& tree, std::uint32_t at, std::span<const float> row, Path path,
                            std::size_t d, double pz, double po, std::int64_t pf, bool strict,
                            std::vector<double>& phi) {
  grow(path, d);
  extend_path(path.data(), d, pz, po, pf);
  const StdTreeNode& node = tree.nodes[at];
  if (node.leaf) {
    // Starts at 1 because element 0 is the root's extension, which carries feature -1.
    for (std::size_t i = 1; i <= d; ++i) {
      const double s = unwound_path_sum(path.data(), d, i);
      const std::int64_t f = path[i].feature_index;
      // Feature indices of -1, and any index past the end of phi, get no credit.
      if (f >= 0 && f < static_cast<std::int64_t>(phi.size())) {
        // A feature's share at a leaf is the unwound sum for its element, times one_fraction minus
        // zero_fraction, times the leaf value.
        phi[f] = ((s * (path[i].one_fraction - path[i].zero_fraction)) * node.value) + phi[f];
      }
    }
    return;
  }
  std::uint32_t hot, cold;
  double hf, cf;
  sides(tree, node, row, strict, hot, cold, hf, cf);
  const auto feature = static_cast<std::int64_t>(node.feature);
  // k ends as the last path index whose feature equals this split's feature; 0 means the feature
  // is not yet on the path.
  std::size_t k = 0;
  for (std::size_t i = 1; i <= d; ++i) {
    if (path[i].feature_index == feature) k = i;
  }
  // Two copies of the first d + 1 elements, one for each child. Elements beyond d are not copied.
  Path a(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(d + 1));
  Path b = a;
  // Repeated feature: its earlier fractions iz and io are read first, then unwound from both
  // copies. The children are called with d unchanged, whereas a new feature passes d + 1.
  if (k != 0) {
    const double iz = path[k].zero_fraction;
    const double io = path[k].one_fraction;
    unwind_path(a.data(), d, k);
    unwind_path(b.data(), d, k);
    // The hot child gets hf * iz and io. It is skipped only when both of these are zero.
    if (!(hf * iz == 0.0 && io == 0.0)) literal_recurse(tree, hot, row, a, d, hf * iz, io, feature, strict, phi);
    // The cold child gets cf * iz and a one fraction of 0. It is skipped when cf * iz is zero.
    if (!(cf * iz == 0.0)) literal_recurse(tree, cold, row, b, d, cf * iz, 0.0, feature, strict, phi);
  } else {
    // New feature: the hot side always recurses with one fraction 1. The cold side gets 0 and is
    // skipped when its cover share is zero.
    literal_recurse(tree, hot, row, a, d + 1, hf, 1.0, feature, strict, phi);
    if (!(cf == 0.0)) literal_recurse(tree, cold, row, b, d + 1, cf, 0.0, feature, strict, phi);
  }
}

inline std::vector<double> literal_tree_shap_row(const StdForest& forest, std::span<const float> row,
                                                 std::size_t features, bool strict) {
  std::vector<double> phi(features, 0.0);
  // Each tree is walked from node 0 with an empty path, depth 0, both fractions 1 and feature -1.
  // All trees add into the same phi.
  for (const StdTree& tree : forest.trees) literal_recurse(tree, 0, row, Path(), 0, 1.0, 1.0, -1, strict, phi);
  return phi;
}

// Same walk as literal_recurse, but conditioned on feature c. It is followed as the row goes when
// off is false, and averaged over both sides by cover when off is true. condition_fraction scales
// every leaf credit, and a zero fraction ends the branch at once.
inline void literal_conditioned(const StdTree& tree, std::uint32_t at, std::span<const float> row, Path path,
                                std::size_t d, double pz, double po, double condition_fraction, std::int64_t pf,
                                bool strict, std::int64_t c, bool off, std::vector<double>& phi) {
  if (condition_fraction == 0.0) return;
  grow(path, d);
  // An element for feature c is never extended into the path, so c itself never receives credit
  // here.
  if (pf != c) extend_path(path.data(), d, pz, po, pf);
  const StdTreeNode& node = tree.nodes[at];
  if (node.leaf) {
    for (std::size_t i = 1; i <= d; ++i) {
      const double s = unwound_path_sum(path.data(), d, i);
      const std::int64_t f = path[i].feature_index;
      if (f >= 0 && f < static_cast<std::int64_t>(phi.size())) {
        phi[f] = (((s * (path[i].one_fraction - path[i].zero_fraction)) * node.value) * condition_fraction) + phi[f];
      }
    }
    return;
  }
  std::uint32_t hot, cold;
  double hf, cf;
  sides(tree, node, row, strict, hot, cold, hf, cf);
  const auto feature = static_cast<std::int64_t>(node.feature);
  std::size_t k = 0;
  for (std::size_t i = 1; i <= d; ++i) {
    if (path[i].feature_index == feature) k = i;
  }
  // With iz = io = 1, a new feature passes plain hf, 1 and cf, 0, as in literal_recurse.
  double iz = 1.0, io = 1.0;
  // dd tracks the depth the children get: it drops by one when a repeated feature is unwound, and
  // by another when the split is on c, whose element the children will not extend.
  std::int64_t dd = static_cast<std::int64_t>(d);
  if (k != 0) {
    iz = path[k].zero_fraction;
    io = path[k].one_fraction;
    // Unlike literal_recurse, the unwind happens in place on this call's copy, before both
    // children copy it.
    unwind_path(path.data(), d, k);
    dd -= 1;
  }
  double hot_cf = condition_fraction, cold_cf = condition_fraction;
  if (feature == c) {
    // Off: both sides continue, each weighted by its cover share. On: only the hot side continues,
    // because a cold condition of 0 returns on entry.
    if (off) {
      hot_cf = condition_fraction * hf;
      cold_cf = condition_fraction * cf;
    } else {
      cold_cf = 0.0;
    }
    dd -= 1;
  }
  // For example, from d = 3: a new non-c feature gives n = 4, a repeated feature gives n = 3, and
  // a split on c that is not on the path gives n = 3.
  const auto n = static_cast<std::size_t>(dd + 1);
  Path a = path;
  Path b = path;
  if (!(hf * iz == 0.0 && io == 0.0)) {
    literal_conditioned(tree, hot, row, a, n, hf * iz, io, hot_cf, feature, strict, c, off, phi);
  }
  if (!(cf * iz == 0.0)) literal_conditioned(tree, cold, row, b, n, cf * iz, 0.0, cold_cf, feature, strict, c, off, phi);
}

// The interaction matrix of one row (before rounding), without linear terms.
inline std::vector<double> literal_interactions(const StdForest& forest, std::span<const float> row,
                                                std::size_t features, bool strict) {
  // Row-major: entry (i, j) sits at i * features + j.
  std::vector<double> m(features * features, 0.0);
  const std::vector<double> phi = literal_tree_shap_row(forest, row, features, strict);
  // For each j, the on and off walks run over all trees. The off-diagonal entry (i, j) is half of
  // on[i] - off[i].
  for (std::size_t j = 0; j < features; ++j) {
    std::vector<double> on(features, 0.0), off(features, 0.0);
    for (const StdTree& tree : forest.trees) {
      literal_conditioned(tree, 0, row, Path(), 0, 1.0, 1.0, 1.0, -1, strict, static_cast<std::int64_t>(j), false, on);
      literal_conditioned(tree, 0, row, Path(), 0, 1.0, 1.0, 1.0, -1, strict, static_cast<std::int64_t>(j), true, off);
    }
    for (std::size_t i = 0; i < features; ++i) {
      if (i != j) m[i * features + j] = (on[i] - off[i]) * 0.5;
    }
  }
  // Each diagonal entry is phi[i] minus the row's off-diagonal sum, so row i adds up to phi[i].
  // For example, phi 1.0 with off-diagonals 0.3 and -0.1 gives a diagonal of 0.8.
  for (std::size_t i = 0; i < features; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < features; ++j) {
      if (j != i) s += m[i * features + j];
    }
    m[i * features + i] = phi[i] - s;
  }
  return m;
}

// Exact values of one row (before rounding, linear terms included), every
// tree evaluated for every subset.
inline std::vector<double> literal_exact_row(const TrainedModel& model, std::span<const float> row,
                                             const BinningContext* context) {
  // Only the split features are enumerated: bit i of a mask stands for split_features[i], and v
  // holds 2^d subset values stored as float.
  const ModelStructure structure = build_model_structure(model);
  const std::size_t d = structure.split_features.size();
  std::vector<float> v(std::size_t{1} << d);
  for (std::uint64_t mask = 0; mask < v.size(); ++mask) {
    v[mask] = subset_value(structure, model.base_score, row, mask, baseline_of(model), context);
  }
  std::vector<double> phi(model.feature_count, 0.0);
  std::vector<double> f(d + 1, 1.0);
  // f[k] = k!, with f[0] = 1.
  for (std::size_t k = 1; k <= d; ++k) f[k] = static_cast<double>(k) * f[k - 1];
  for (std::size_t i = 0; i < d; ++i) {
    double sum = 0.0;
    for (std::uint64_t l = 0; l < v.size(); ++l) {
      // Only subsets without feature i are visited; each pairs with the same subset plus i.
      if ((l >> i) & 1u) continue;
      const auto s = static_cast<std::size_t>(std::popcount(l));
      // Shapley weight s!(d-1-s)!/d!. For example, d = 3 and s = 1 give 1 * 1 / 6.
      sum += static_cast<double>(v[l | (std::uint64_t{1} << i)] - v[l]) * ((f[s] * f[d - 1 - s]) / f[d]);
    }
    // Features that are not in split_features keep 0 at this point.
    phi[structure.split_features[i]] = sum;
  }
  // The tree values are complete before the linear-term step runs on phi, with the same baseline
  // and context used for the subset values.
  distribute_linear_terms_for_row(model, row, baseline_of(model), context, phi);
  return phi;
}

}  // namespace quorlane::shap_testing
