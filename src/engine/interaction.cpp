/*
 * Builds the per-feature group bit masks from the configured groups and narrows a node's histogram
 * bundle to the features its open groups allow. from_constraints fills the table that
 * feature_allowed reads, and filter_allowed applies feature_allowed to each histogram in turn.
 */
#include "engine/interaction.h"

#include <string>

#include "model/error.h"

namespace quorlane {

std::optional<InteractionConstraintIndex> InteractionConstraintIndex::from_constraints(
    std::span<const std::vector<std::uint32_t>> groups, std::size_t feature_count) {
  // No groups gives no index at all, rather than one with group_count 0, whose root_mask would be
  // 0.
  if (groups.empty()) return std::nullopt;
  // Group g takes bit g of a 64-bit mask, so a 65th group would have no bit.
  if (groups.size() > 64) {
    throw EngineError::invalid_config("interaction_constraints supports at most 64 groups (got " +
                                      std::to_string(groups.size()) + ")");
  }
  InteractionConstraintIndex index;
  index.feature_group_masks.assign(feature_count, 0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::uint32_t feature : groups[g]) {
      if (feature >= feature_count) {
        throw EngineError::invalid_config("interaction_constraints group " + std::to_string(g) +
                                          " references feature " + std::to_string(feature) +
                                          " which exceeds feature_count " + std::to_string(feature_count));
      }
      // A feature listed in groups 0 and 2 ends with mask 0b101; a repeated listing sets the same
      // bit again.
      index.feature_group_masks[feature] |= std::uint64_t{1} << g;
    }
  }
  index.group_count = static_cast<std::uint32_t>(groups.size());
  return index;
}

HistogramBundle InteractionConstraintIndex::filter_allowed(const HistogramBundle& bundle,
                                                           std::uint64_t node_mask) const {
  HistogramBundle filtered;
  filtered.node_id = bundle.node_id;
  for (const FeatureHistogram& histogram : bundle.feature_histograms) {
    if (feature_allowed(histogram.feature_index, node_mask)) filtered.feature_histograms.push_back(histogram);
  }
  return filtered;
}

}  // namespace quorlane
