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

#include "core/parallel.h"
#include "engine/objectives/objective.h"

namespace quorlane {

using GroupBoundaries = std::vector<std::size_t>;

// Layouts holding fewer rows than this are processed on the calling thread.
inline constexpr std::size_t kGroupPoolRows = 8192;

// 0, every row j whose id differs from the id of row j - 1, then n. Ids are
// only compared between neighbours: a reappearing id starts a new group.
// Zero rows give [0, 0].
GroupBoundaries compute_group_boundaries(std::span<const std::uint32_t> group_ids);

// The layout with which a loss scores n rows: the training layout when it
// ends at n, else the validation layout when it ends at n, else one group
// [0, n].
GroupBoundaries resolve_boundaries_for_len(std::span<const std::size_t> training_layout,
                                           const std::optional<GroupBoundaries>& validation_layout, std::size_t n);

// Gain 2^l - 1 and discount 1 / log2(p + 2), both in f32. The values of
// small whole labels and of the first positions come from tables filled with
// these very expressions, so they are the same floats, without an exp2 or a
// log2 per document.
float ranking_gain_uncached(float label);
float ranking_discount_uncached(std::size_t position);
inline constexpr std::size_t kCachedGains = 32;
inline constexpr std::size_t kCachedDiscounts = 4096;
const float* ranking_gain_table() noexcept;      // kCachedGains entries: labels 0, 1, 2, ...
const float* ranking_discount_table() noexcept;  // kCachedDiscounts entries
inline float ranking_gain(float label) {
  // Whole labels 0, 1, 2, ... from the table (-0.0 reads entry 0: its gain
  // 2^-0 - 1 is the same +0.0); NaN and fractions are computed.
  if (label >= 0.0f && label < static_cast<float>(kCachedGains)) {
    const auto whole = static_cast<std::size_t>(label);
    if (static_cast<float>(whole) == label) return ranking_gain_table()[whole];
  }
  return ranking_gain_uncached(label);
}
inline float ranking_discount(std::size_t position) {
  return position < kCachedDiscounts ? ranking_discount_table()[position] : ranking_discount_uncached(position);
}

// The largest DCG any order of the labels reaches over the first min(n, k)
// positions (labels sorted descending, terms summed in position order).
float ideal_dcg(std::span<const float> labels, std::size_t k);

// ideal_dcg with `sorted` as the sorting space (resized, never shrunk).
float ideal_dcg(std::span<const float> labels, std::size_t k, std::vector<float>& sorted);

// NDCG of one group's documents ranked by prediction; 1.0 when the ideal
// DCG is <= 0 (empty groups, all-zero labels).
float ndcg_for_group(std::span<const float> labels, std::span<const float> predictions);

// The document indices 0 .. m - 1 stably sorted by score, descending; equal
// scores keep ascending index order. NaN scores are placed after every other
// score (in index order) so that the sort is well defined. `order` is resized
// (never shrunk) and `buffer` is merge space for long groups, so a caller
// that keeps both allocates nothing per group.
void score_descending_order(std::span<const float> scores, std::vector<std::uint32_t>& order);
void score_descending_order(std::span<const float> scores, std::vector<std::uint32_t>& order,
                            std::vector<std::uint32_t>& buffer);

// Runs task(first, end) over consecutive runs [first, end) of the groups of
// `layout`, on the worker pool when the groups hold enough rows, each run on
// one thread. A run must write only what belongs to its own groups (their
// rows, their slots of a per-group array), so the results do not depend on
// the pool; per-thread scratch is the task's own.
template <typename Task>
void for_each_group_run(std::span<const std::size_t> layout, Task&& task) {
  const std::size_t groups = layout.size() < 2 ? 0 : layout.size() - 1;
  const std::size_t rows = layout.empty() ? 0 : layout.back() - layout.front();
  const std::size_t threads = rows >= kGroupPoolRows ? region_threads() : 1;
  if (threads <= 1 || groups <= 1) {
    task(std::size_t{0}, groups);
    return;
  }
  // Runs of about the same number of groups, several per thread, handed out
  // one at a time (groups differ in size).
  const std::size_t runs = std::min(groups, threads * 16);
  const std::size_t per_run = (groups + runs - 1) / runs;
  parallel_for_dynamic((groups + per_run - 1) / per_run, threads, [&](std::size_t r) {
    const std::size_t first = r * per_run;
    task(first, std::min(groups, first + per_run));
  });
}

// Throws EngineError::ContractViolation when the layout is not
// non-decreasing or covers more rows than `length` ("group boundaries cover
// {} rows but {} length is {}").
void check_layout_within(std::span<const std::size_t> layout, std::size_t length, const char* sequence_name);

// check_layout_within for the predictions, then for the targets.
void check_layout_covers(std::span<const std::size_t> layout, std::span<const float> predictions,
                         std::span<const float> targets);

// The mean, in f64 and group order, of group_value(start, end) over the
// groups [start, end) of a layout that holds at least one group. The values
// are found group run by group run (see for_each_group_run) and then added
// in group order, so group_value must be callable from any thread.
template <typename GroupValue>
double mean_over_groups(std::span<const std::size_t> layout, GroupValue&& group_value) {
  const std::size_t groups = layout.size() - 1;
  std::vector<double> values(groups);
  for_each_group_run(layout, [&](std::size_t first, std::size_t end) {
    for (std::size_t g = first; g < end; ++g) values[g] = group_value(layout[g], layout[g + 1]);
  });
  double sum = 0.0;
  for (std::size_t g = 0; g < groups; ++g) sum += values[g];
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
