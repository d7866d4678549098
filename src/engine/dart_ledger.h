// The DART ledger of one fit: which stumps make up each DART unit, the
// units' weights and the units each round dropped, the round's drop choice
// and rescaling factors, the record of an accepted round, and the cut-back
// that rebuilds the weights of the rounds a fit keeps.
//
// A fit grows `lanes` trees a round (one for a single-output or a joint fit,
// one per class for a multiclass fit). Tree position p (a global round) owns
// the units p * lanes + lane; unit u belongs to lane u % lanes and position
// u / lanes, and its stumps lie in that lane's stump list. The ledger knows
// only positions in those lists; the fit walks the stumps itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/train_params.h"
#include "engine/dart.h"
#include "engine/tree_runs.h"

namespace quorlane {

// What one DART round scales by, with k units dropped: the new trees count
// with 1/(k+1), every dropped unit's weight is multiplied by 1/(k+1)
// (forest) or k/(k+1) (tree). Both are 1 and 0 with nothing dropped.
struct DartRoundFactors {
  float new_tree = 1.0f;
  float dropped = 0.0f;
};

class DartLedger {
 public:
  DartLedger(const BoostingMode::Dart& settings, std::size_t lanes) : settings_(settings), lanes_(lanes) {}

  std::size_t lanes() const noexcept { return lanes_; }
  std::size_t unit_count() const noexcept { return state_.tree_weights.size(); }
  std::size_t position_count() const noexcept { return state_.dropped_rounds.size(); }
  std::size_t lane_of(std::size_t unit) const noexcept { return unit % lanes_; }
  float weight(std::size_t unit) const noexcept { return state_.tree_weights[unit]; }
  std::span<const StumpRange> ranges(std::size_t unit) const noexcept { return ranges_[unit]; }
  const DartState& state() const noexcept { return state_; }

  // Appends positions with no stumps, weight 1.0 and no drops until there
  // are `positions` of them.
  void extend_to(std::size_t positions);
  // Adds a slice of stumps to a unit (an empty one is not kept).
  void add_range(std::size_t unit, StumpRange range);
  void set_weight(std::size_t unit, float weight) noexcept { state_.tree_weights[unit] = weight; }
  // Remembers the current positions and weights as those a continued model
  // brought: a cut-back keeps them and restarts them from these weights.
  void mark_warm();

  // The ascending units that round `round` drops among all units so far.
  std::vector<std::size_t> draw(std::uint64_t seed_base, std::uint64_t round) const;
  DartRoundFactors factors(std::size_t dropped_count) const noexcept;

  // Records an accepted round at position `position`: positions before it
  // are filled in, each dropped unit takes its new weight (in the order of
  // `dropped`), the position's units take the new-tree weight and the
  // lane's range of new stumps (`new_trees`, one per lane), and the drop
  // list is kept for a later cut-back. A continued model's trees that reach
  // past its round count may share the position; the position's weight is
  // then this round's.
  void record_round(std::size_t position, std::span<const std::size_t> dropped, std::span<const float> dropped_weights,
                    float new_tree_weight, std::span<const StumpRange> new_trees);

  // Keeps the positions up to `last_kept_position` (none past the warm ones
  // when absent: pass kept_rounds empty), drops every range past the end of
  // its lane's stump list (`lane_sizes`), and rebuilds the weights: warm
  // units restart from their loaded weights, later ones from 1.0, and the
  // recorded drops of `kept_rounds` (positions, in order) are replayed.
  // Without a warm start whose weights differ this gives exactly the weights
  // held right after the last kept round.
  void cut_back(std::span<const std::size_t> kept_rounds, std::span<const std::size_t> lane_sizes);

  // Calls write(lane, stump index, weight) for every stump of every unit.
  template <class Write>
  void for_each_stump_weight(Write&& write) const {
    for (std::size_t unit = 0; unit < ranges_.size(); ++unit) {
      for (const StumpRange& range : ranges_[unit]) {
        for (std::size_t i = range.first; i < range.first + range.count; ++i) {
          write(lane_of(unit), i, state_.tree_weights[unit]);
        }
      }
    }
  }

 private:
  bool forest() const noexcept { return settings_.normalize_type == DartNormalizeType::Forest; }

  BoostingMode::Dart settings_;
  std::size_t lanes_ = 1;
  DartState state_;                              // weights per unit, drop lists per position
  std::vector<std::vector<StumpRange>> ranges_;  // per unit
  std::size_t warm_positions_ = 0;
  std::vector<float> warm_weights_;
};

}  // namespace quorlane
