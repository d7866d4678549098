#include "engine/objectives/ranking_groups.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/error.h"

namespace quorlane {

GroupBoundaries compute_group_boundaries(std::span<const std::uint32_t> group_ids) {
  GroupBoundaries layout;
  layout.push_back(0);
  for (std::size_t j = 1; j < group_ids.size(); ++j) {
    if (group_ids[j] != group_ids[j - 1]) layout.push_back(j);
  }
  layout.push_back(group_ids.size());
  return layout;
}

GroupBoundaries resolve_boundaries_for_len(std::span<const std::size_t> training_layout,
                                           const std::optional<GroupBoundaries>& validation_layout, std::size_t n) {
  if (!training_layout.empty() && training_layout.back() == n) {
    return GroupBoundaries(training_layout.begin(), training_layout.end());
  }
  if (validation_layout && !validation_layout->empty() && validation_layout->back() == n) return *validation_layout;
  return GroupBoundaries{0, n};
}

float ideal_dcg(std::span<const float> labels, std::size_t k) {
  std::vector<float> sorted(labels.begin(), labels.end());
  // Descending; a NaN label is placed last. Any NaN among all labels makes the
  // full-length ideal NaN whatever its position.
  std::stable_sort(sorted.begin(), sorted.end(), [](float a, float b) {
    if (std::isnan(b)) return !std::isnan(a);
    return a > b;
  });
  const std::size_t positions = std::min(sorted.size(), k);
  float sum = 0.0f;
  for (std::size_t p = 0; p < positions; ++p) sum += ranking_discount(p) * ranking_gain(sorted[p]);
  return sum;
}

void score_descending_order(std::span<const float> scores, std::vector<std::uint32_t>& order) {
  order.resize(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  const float* s = scores.data();
  std::stable_sort(order.begin(), order.end(), [s](std::uint32_t a, std::uint32_t b) {
    if (std::isnan(s[b])) return !std::isnan(s[a]);
    return s[a] > s[b];
  });
}

float ndcg_for_group(std::span<const float> labels, std::span<const float> predictions) {
  const std::size_t m = labels.size();
  if (predictions.size() != m) {
    throw EngineError::contract_violation("predictions length " + std::to_string(predictions.size()) +
                                          " does not match labels length " + std::to_string(m));
  }
  const float ideal = ideal_dcg(labels, m);
  if (ideal <= 0.0f) return 1.0f;
  std::vector<std::uint32_t> order;
  score_descending_order(predictions, order);
  float dcg = 0.0f;
  for (std::size_t p = 0; p < m; ++p) dcg += ranking_discount(p) * ranking_gain(labels[order[p]]);
  return dcg / ideal;
}

void check_layout_within(std::span<const std::size_t> layout, std::size_t length, const char* sequence_name) {
  for (std::size_t g = 1; g < layout.size(); ++g) {
    if (layout[g] < layout[g - 1]) throw EngineError::contract_violation("group boundaries must be non-decreasing");
  }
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
  if (layout.size() < 2) return 0.0f;
  const double mean_ndcg = mean_over_groups(layout, [&](std::size_t start, std::size_t end) {
    const std::size_t count = end - start;
    return static_cast<double>(ndcg_for_group(targets.subspan(start, count), predictions.subspan(start, count)));
  });
  return static_cast<float>(1.0 - mean_ndcg);
}

GroupBoundaries RankingObjective::validation_layout_for_len(std::size_t n) const {
  if (validation_group_boundaries && !validation_group_boundaries->empty() &&
      validation_group_boundaries->back() == n) {
    return *validation_group_boundaries;
  }
  return resolve_boundaries_for_len(group_boundaries, validation_group_boundaries, n);
}

void RankingObjective::check_training_layout(std::span<const float> predictions,
                                             std::span<const float> targets) const {
  check_layout_covers(group_boundaries, predictions, targets);
}

}  // namespace quorlane
