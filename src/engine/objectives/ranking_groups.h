// Query groups shared by the ranking objectives: the group layout built from
// per-row group identifiers, the choice of layout when a loss is scored,
// DCG / NDCG of one group, the stable score-descending order of a group's
// documents, and the base record every ranking objective extends.
//
// A group layout is a vector of offsets o_0 = 0 <= o_1 <= ... <= o_G = n;
// group g holds rows o_g .. o_{g+1} - 1.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/objectives/objective.h"

namespace quorlane {

using GroupBoundaries = std::vector<std::size_t>;

// 0, every row j whose id differs from the id of row j - 1, then n. Ids are
// only compared between neighbours: a reappearing id starts a new group.
// Zero rows give [0, 0].
GroupBoundaries compute_group_boundaries(std::span<const std::uint32_t> group_ids);

// The layout with which a loss scores n rows: the training layout when it
// ends at n, else the validation layout when it ends at n, else one group
// [0, n].
GroupBoundaries resolve_boundaries_for_len(std::span<const std::size_t> training_layout,
                                           const std::optional<GroupBoundaries>& validation_layout, std::size_t n);

// Gain 2^l - 1 and discount 1 / log2(p + 2), both in f32.
inline float ranking_gain(float label) { return std::exp2(label) - 1.0f; }
inline float ranking_discount(std::size_t position) {
  return 1.0f / std::log2(static_cast<float>(position) + 2.0f);
}

// The largest DCG any order of the labels reaches over the first min(n, k)
// positions (labels sorted descending, terms summed in position order).
float ideal_dcg(std::span<const float> labels, std::size_t k);

// NDCG of one group's documents ranked by prediction; 1.0 when the ideal
// DCG is <= 0 (empty groups, all-zero labels).
float ndcg_for_group(std::span<const float> labels, std::span<const float> predictions);

// The document indices 0 .. m - 1 stably sorted by score, descending; equal
// scores keep ascending index order. NaN scores are placed after every other
// score (in index order) so that the sort is well defined.
void score_descending_order(std::span<const float> scores, std::vector<std::uint32_t>& order);

// Throws EngineError::ContractViolation when the layout is not
// non-decreasing or covers more rows than `length` ("group boundaries cover
// {} rows but {} length is {}").
void check_layout_within(std::span<const std::size_t> layout, std::size_t length, const char* sequence_name);

// check_layout_within for the predictions, then for the targets.
void check_layout_covers(std::span<const std::size_t> layout, std::span<const float> predictions,
                         std::span<const float> targets);

// The mean, in f64 and group order, of group_value(start, end) over the
// groups [start, end) of a layout that holds at least one group.
template <typename GroupValue>
double mean_over_groups(std::span<const std::size_t> layout, GroupValue&& group_value) {
  const std::size_t groups = layout.size() - 1;
  double sum = 0.0;
  for (std::size_t g = 0; g < groups; ++g) sum += group_value(layout[g], layout[g + 1]);
  return sum / static_cast<double>(groups);
}

// 1 - mean NDCG over the groups of `layout` (every group counts, groups of
// fewer than two documents contribute 1.0), summed in f64.
float mean_ndcg_loss(std::span<const std::size_t> layout, std::span<const float> predictions,
                     std::span<const float> targets);

// The fields and layout choices shared by the ranking objectives. The
// gradient operations use `group_boundaries`; the training loss picks its
// layout with resolve_boundaries_for_len, the validation loss uses the
// validation layout whenever one exists and ends at the number of rows.
class RankingObjective : public ObjectiveOps {
 public:
  GroupBoundaries group_boundaries;
  std::optional<GroupBoundaries> validation_group_boundaries;

  float initial_prediction(std::span<const float>, WeightsView) const override { return 0.0f; }

  float loss(std::span<const float> predictions, std::span<const float> targets,
             WeightsView weights) const override {
    return loss_with_layout(resolve_boundaries_for_len(group_boundaries, validation_group_boundaries,
                                                       predictions.size()),
                            predictions, targets, weights);
  }

  float validation_loss(std::span<const float> predictions, std::span<const float> targets,
                        WeightsView weights) const override {
    return loss_with_layout(validation_layout_for_len(predictions.size()), predictions, targets, weights);
  }

  // The layout the validation loss scores n rows with.
  GroupBoundaries validation_layout_for_len(std::size_t n) const;

  // Replaces any earlier validation layout with that of `group_ids` (the
  // in-place form of with_validation_group).
  void set_validation_group(std::span<const std::uint32_t> group_ids) {
    validation_group_boundaries = compute_group_boundaries(group_ids);
  }

 protected:
  explicit RankingObjective(std::span<const std::uint32_t> group_ids)
      : group_boundaries(compute_group_boundaries(group_ids)) {}

  // Throws when group_boundaries reaches beyond the predictions or targets.
  void check_training_layout(std::span<const float> predictions, std::span<const float> targets) const;

  virtual float loss_with_layout(const GroupBoundaries& layout, std::span<const float> predictions,
                                 std::span<const float> targets, WeightsView weights) const = 0;
};

// What every concrete ranking objective shares besides the layouts: its
// configuration name (Derived::kName) and the chainable
// with_validation_group, which returns the concrete type.
template <typename Derived>
class RankingObjectiveBase : public RankingObjective {
 public:
  Derived with_validation_group(std::span<const std::uint32_t> group_ids) && {
    set_validation_group(group_ids);
    return std::move(static_cast<Derived&>(*this));
  }

  std::string_view name() const override { return Derived::kName; }

 protected:
  using RankingObjective::RankingObjective;
};

}  // namespace quorlane
