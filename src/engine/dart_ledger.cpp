/*
 * Keeps one fit's DART ledger: per-position drop lists and per-unit weights in a DartState, plus
 * per-unit stump ranges. draw and factors serve a round before record_round stores it, growing the
 * ledger as needed. cut_back trims to the kept rounds and rebuilds the weights by replaying the
 * stored drop lists from the snapshot that mark_warm took. That snapshot decides which positions
 * and weights survive a cut-back.
 */
#include "engine/dart_ledger.h"

#include <algorithm>

namespace quorlane {

void DartLedger::extend_to(std::size_t positions) {
  while (state_.dropped_rounds.size() < positions) state_.dropped_rounds.emplace_back();
  // Weights and ranges only ever grow here, together, so both keep positions * lanes_ entries. New
  // units start at weight 1.0.
  if (state_.tree_weights.size() < positions * lanes_) {
    state_.tree_weights.resize(positions * lanes_, 1.0f);
    ranges_.resize(positions * lanes_);
  }
}

void DartLedger::add_range(std::size_t unit, StumpRange range) {
  // Empty slices are left out, so a unit with no stumps has no ranges for for_each_stump_weight to
  // walk.
  if (range.count > 0) ranges_[unit].push_back(range);
}

void DartLedger::mark_warm() {
  warm_positions_ = position_count();
  warm_weights_ = state_.tree_weights;
}

std::vector<std::size_t> DartLedger::draw(std::uint64_t seed_base, std::uint64_t round) const {
  return select_dropouts(unit_count(), settings_.max_drop, settings_.sample_type == DartSampleType::Weighted,
                         state_.tree_weights, settings_.drop_rate, seed_base, round);
}

DartRoundFactors DartLedger::factors(std::size_t dropped_count) const noexcept {
  const float k = static_cast<float>(dropped_count);
  // Same formulas as apply_normalization, so a round scaled by these factors matches what cut_back
  // later replays.
  return DartRoundFactors{1.0f / (k + 1.0f), forest() ? 1.0f / (k + 1.0f) : k / (k + 1.0f)};
}

void DartLedger::record_round(std::size_t position, std::span<const std::size_t> dropped,
                              std::span<const float> dropped_weights, float new_tree_weight,
                              std::span<const StumpRange> new_trees) {
  // dropped_weights must have one entry per element of dropped, matched by index. Earlier
  // positions are filled in before those weights are written.
  extend_to(position);
  for (std::size_t i = 0; i < dropped.size(); ++i) state_.tree_weights[dropped[i]] = dropped_weights[i];
  extend_to(position + 1);
  // Overwrites any drop list already at this position, so cut_back replays only this round's drops
  // there.
  state_.dropped_rounds[position].assign(dropped.begin(), dropped.end());
  for (std::size_t lane = 0; lane < lanes_; ++lane) {
    // Example: with 3 lanes, position 2 owns units 6, 7 and 8.
    const std::size_t unit = position * lanes_ + lane;
    state_.tree_weights[unit] = new_tree_weight;
    add_range(unit, new_trees[lane]);
  }
}

void DartLedger::cut_back(std::span<const std::size_t> kept_rounds, std::span<const std::size_t> lane_sizes) {
  // Example: with 5 warm positions and kept_rounds {5, 7}, 8 positions remain. With kept_rounds
  // empty, only the 5 warm ones remain.
  const std::size_t positions =
      kept_rounds.empty() ? warm_positions_ : std::max(warm_positions_, kept_rounds.back() + 1);
  state_.dropped_rounds.resize(positions);
  state_.tree_weights.resize(positions * lanes_);
  ranges_.resize(positions * lanes_);
  for (std::size_t unit = 0; unit < ranges_.size(); ++unit) {
    // lane_sizes needs an entry for every lane. Example: with end 12, a range at 10 of 5 shrinks
    // to 2, and a range starting at 12 is erased.
    const std::size_t end = lane_sizes[lane_of(unit)];
    std::erase_if(ranges_[unit], [&](const StumpRange& range) { return range.first >= end; });
    for (StumpRange& range : ranges_[unit]) range.count = std::min(range.count, end - range.first);
  }
  for (std::size_t unit = 0; unit < state_.tree_weights.size(); ++unit) {
    // Every weight is reset before the replay, because the weights held now include rounds that
    // are being discarded.
    state_.tree_weights[unit] = unit < warm_weights_.size() ? warm_weights_[unit] : 1.0f;
  }
  // Every drop list names units of earlier positions only, so replaying the
  // kept rounds in order rebuilds the weights the rounds left behind.
  for (const std::size_t position : kept_rounds) {
    const std::size_t first_unit = position * lanes_;
    // apply_normalization writes the new weight at the first lane's unit only. The loop below
    // copies it to the position's other lanes.
    apply_normalization(state_, state_.dropped_rounds[position], forest(), first_unit);
    for (std::size_t lane = 1; lane < lanes_; ++lane) {
      state_.tree_weights[first_unit + lane] = state_.tree_weights[first_unit];
    }
  }
}

}  // namespace quorlane
