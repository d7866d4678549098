// Interaction constraints: groups of features that may appear together on one
// path of a tree, as one group bit mask per feature.
//
// A node carries the mask of the groups still open on its path. A feature in
// no group is allowed everywhere; a grouped feature is allowed while one of
// its groups is open, and a split on it closes every group it is not in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/histogram.h"

namespace quorlane {

struct InteractionConstraintIndex {
  std::vector<std::uint64_t> feature_group_masks;  // bit g of entry f: feature f is in group g
  std::uint32_t group_count = 0;                   // 1 to 64

  // No index for no groups. Throws EngineError::invalid_config for more than
  // 64 groups or a feature at or beyond feature_count. Empty groups and
  // repeated features are accepted here (parameter validation refuses them).
  static std::optional<InteractionConstraintIndex> from_constraints(
      std::span<const std::vector<std::uint32_t>> groups, std::size_t feature_count);

  // Mask of the root: every group open.
  std::uint64_t root_mask() const noexcept {
    return group_count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << group_count) - 1;
  }

  // Whether `feature` may split a node whose open groups are `node_mask`.
  bool feature_allowed(std::uint32_t feature, std::uint64_t node_mask) const noexcept {
    if (feature >= feature_group_masks.size()) return true;
    const std::uint64_t groups = feature_group_masks[feature];
    return groups == 0 || (groups & node_mask) != 0;
  }

  // Mask of both children after a split on `feature`: an ungrouped feature (or
  // one past the table) keeps the node's mask. Never 0 when the node's mask
  // was not 0 and the feature was allowed there.
  std::uint64_t child_mask(std::uint32_t feature, std::uint64_t node_mask) const noexcept {
    std::uint64_t groups = ~std::uint64_t{0};
    if (feature < feature_group_masks.size() && feature_group_masks[feature] != 0) {
      groups = feature_group_masks[feature];
    }
    return node_mask & groups;
  }

  // A new bundle with copies of the histograms of the allowed features, in
  // the bundle's order, and the bundle's node id. The unfiltered bundle stays
  // with the node: histogram subtraction needs every feature.
  HistogramBundle filter_allowed(const HistogramBundle& bundle, std::uint64_t node_mask) const;
};

}  // namespace quorlane
