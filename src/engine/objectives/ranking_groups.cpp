/*
 * Builds and checks query-group layouts and scores NDCG per group for the ranking objectives.
 * Layouts come from changes between neighbouring group ids, and scoring picks the layout whose
 * last offset equals the row count. Gains and discounts are read from static tables built on first
 * use. ideal_dcg and score_descending_order both sort with stable_sort_by under the NaN-last
 * descending order, drawing buffers from thread_scratch so group loops do not allocate.
 * mean_ndcg_loss checks the layout, then averages ndcg_for_group over the groups through
 * mean_over_groups, which may spread groups over the worker pool.
 */
#include "engine/objectives/ranking_groups.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/key_sort.h"
#include "core/thread_scratch.h"
#include "model/error.h"

namespace quorlane {

GroupBoundaries compute_group_boundaries(std::span<const std::uint32_t> group_ids) {
  GroupBoundaries layout;
  // With ids [7, 7, 3, 3, 3, 7] the layout is [0, 2, 5, 6]: the last 7 starts a new group.
  layout.push_back(0);
  for (std::size_t j = 1; j < group_ids.size(); ++j) {
    if (group_ids[j] != group_ids[j - 1]) layout.push_back(j);
  }
  layout.push_back(group_ids.size());
  return layout;
}

GroupBoundaries resolve_boundaries_for_len(std::span<const std::size_t> training_layout,
                                           const std::optional<GroupBoundaries>& validation_layout, std::size_t n) {
  // The training layout is tried first, so when both layouts end at n the training one wins. A
  // training layout ending at 100 with a validation layout ending at 40 and n = 40 gives the
  // validation layout.
  if (!training_layout.empty() && training_layout.back() == n) {
    return GroupBoundaries(training_layout.begin(), training_layout.end());
  }
  if (validation_layout && !validation_layout->empty() && validation_layout->back() == n) return *validation_layout;
  return GroupBoundaries{0, n};
}

// Label 3 gives 2^3 - 1 = 7.
float ranking_gain_uncached(float label) { return std::exp2(label) - 1.0f; }

float ranking_discount_uncached(std::size_t position) {
  // Position 0 gives 1 / log2(2) = 1, and position 2 gives 1 / log2(4) = 0.5.
  return 1.0f / std::log2(static_cast<float>(position) + 2.0f);
}

const float* ranking_gain_table() noexcept {
  // The function-local static is filled once, on first call, from the uncached function, so table
  // entries equal the computed values bit for bit.
  static const std::array<float, kCachedGains> table = [] {
    std::array<float, kCachedGains> t{};
    for (std::size_t l = 0; l < kCachedGains; ++l) t[l] = ranking_gain_uncached(static_cast<float>(l));
    return t;
  }();
  return table.data();
}

const float* ranking_discount_table() noexcept {
  static const std::array<float, kCachedDiscounts> table = [] {
    std::array<float, kCachedDiscounts> t{};
    for (std::size_t p = 0; p < kCachedDiscounts; ++p) t[p] = ranking_discount_uncached(p);
    return t;
  }();
  return table.data();
}

namespace {

// Groups up to this size sort by insertion (see stable_sort_by).
constexpr std::size_t kInsertionSortItems = 32;

// Descending; a NaN is placed after every number.
bool ahead_descending(float a, float b) noexcept {
  // When b is NaN, a is ahead only if it is a number; when a is NaN and b is not, a > b is false.
  // Two NaNs are never ahead of each other, so the stable sort keeps them in their original order.
  if (std::isnan(b)) return !std::isnan(a);
  return a > b;
}

}  // namespace

float ideal_dcg(std::span<const float> labels, std::size_t k, std::vector<float>& sorted) {
  const std::size_t n = labels.size();
  // The buffer only grows; entries past n are left as they were and are never read.
  if (sorted.size() < n) sorted.resize(n);
  std::copy(labels.begin(), labels.end(), sorted.begin());
  // Descending, NaN last, as a stable sort of the values. Any NaN among all
  // labels makes the full-length ideal NaN whatever its position.
  struct SortBuffer {
    std::vector<float> values;
  };
  // The merge space comes from thread_scratch under the local SortBuffer type, not from the
  // caller's `sorted`.
  stable_sort_by(sorted.data(), n, thread_scratch<SortBuffer>().values, ahead_descending, kInsertionSortItems);
  const std::size_t positions = std::min(n, k);
  float sum = 0.0f;
  // Summed in f32 in position order: labels [1, 3, 0] sort to [3, 1, 0], giving 7 x 1 + 1 x 0.631
  // + 0, about 7.631.
  for (std::size_t p = 0; p < positions; ++p) sum += ranking_discount(p) * ranking_gain(sorted[p]);
  return sum;
}

float ideal_dcg(std::span<const float> labels, std::size_t k) {
  std::vector<float> sorted;
  return ideal_dcg(labels, k, sorted);
}

void score_descending_order(std::span<const float> scores, std::vector<std::uint32_t>& order,
                            std::vector<std::uint32_t>& buffer) {
  const std::size_t m = scores.size();
  if (order.size() < m) order.resize(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = static_cast<std::uint32_t>(i);
  const float* s = scores.data();
  stable_sort_by(
      order.data(), m, buffer, [s](std::uint32_t a, std::uint32_t b) { return ahead_descending(s[a], s[b]); },
      kInsertionSortItems);
}

void score_descending_order(std::span<const float> scores, std::vector<std::uint32_t>& order) {
  std::vector<std::uint32_t> buffer;
  score_descending_order(scores, order, buffer);
  // The three-argument form only grows `order`, so this trims it to exactly one index per score.
  order.resize(scores.size());
}

namespace {

// One thread's scratch for the groups it handles.
struct NdcgScratch {
  std::vector<float> sorted;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> buffer;
};

float ndcg_with(std::span<const float> labels, std::span<const float> predictions, NdcgScratch& scratch) {
  const std::size_t m = labels.size();
  const float ideal = ideal_dcg(labels, m, scratch.sorted);
  // A NaN ideal fails this test and goes on to give a NaN result.
  if (ideal <= 0.0f) return 1.0f;
  score_descending_order(predictions, scratch.order, scratch.buffer);
  float dcg = 0.0f;
  // Sums over all m positions, the same cutoff the ideal used, reading each label at the position
  // its prediction earned.
  for (std::size_t p = 0; p < m; ++p) dcg += ranking_discount(p) * ranking_gain(labels[scratch.order[p]]);
  return dcg / ideal;
}

}  // namespace

float ndcg_for_group(std::span<const float> labels, std::span<const float> predictions) {
  const std::size_t m = labels.size();
  if (predictions.size() != m) {
    throw EngineError::contract_violation("predictions length " + std::to_string(predictions.size()) +
                                          " does not match labels length " + std::to_string(m));
  }
  return ndcg_with(labels, predictions, thread_scratch<NdcgScratch>());
}

void check_layout_within(std::span<const std::size_t> layout, std::size_t length, const char* sequence_name) {
  for (std::size_t g = 1; g < layout.size(); ++g) {
    // Equal neighbouring offsets are allowed, and they describe empty groups.
    if (layout[g] < layout[g - 1]) throw EngineError::contract_violation("group boundaries must be non-decreasing");
  }
  // Only the last offset is compared with the length; a layout that covers fewer rows passes.
  if (!layout.empty() && layout.back() > length) {
    throw EngineError::contract_violation("group boundaries cover " + std::to_string(layout.back()) + " rows but " +
                                          sequence_name + " length is " + std::to_string(length));
  }
}

void check_layout_covers(std::span<const std::size_t> layout, std::span<const float> predictions,
                         std::span<const float> targets) {
  check_layout_within(layout, predictions.size(), "predictions");
  check_layout_within(layout, targets.size(), "targets");
}

float mean_ndcg_loss(std::span<const std::size_t> layout, std::span<const float> predictions,
                     std::span<const float> targets) {
  check_layout_covers(layout, predictions, targets);
  // Fewer than two offsets means no group at all, which mean_over_groups cannot average, so the
  // loss is 0.
  if (layout.size() < 2) return 0.0f;
  const double mean_ndcg = mean_over_groups(layout, [&](std::size_t start, std::size_t end) {
    const std::size_t count = end - start;
    return static_cast<double>(ndcg_for_group(targets.subspan(start, count), predictions.subspan(start, count)));
  });
  // Per-group NDCG of 1.0 and 0.8 give a mean of 0.9 and a loss of 0.1.
  return static_cast<float>(1.0 - mean_ndcg);
}

GroupBoundaries RankingObjective::validation_layout_for_len(std::size_t n) const {
  // The validation layout is tried first here, whereas loss() tries the training layout first;
  // when both end at n, the two losses therefore score with different layouts.
  if (validation_group_boundaries && !validation_group_boundaries->empty() &&
      validation_group_boundaries->back() == n) {
    return *validation_group_boundaries;
  }
  return resolve_boundaries_for_len(group_boundaries, validation_group_boundaries, n);
}

void RankingObjective::check_training_layout(std::span<const float> predictions,
                                             std::span<const float> targets) const {
  // Checks only the training layout, not any validation layout.
  check_layout_covers(group_boundaries, predictions, targets);
}

}  // namespace quorlane
