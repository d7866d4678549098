// DART bookkeeping: the seeded choice of earlier rounds to drop in a round and
// the weight update that rescales the new round and the dropped ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlane {

// The DART record of one fit. A unit is a round (one tree) in a single-output
// fit and a class tree in a multiclass fit.
struct DartState {
  std::vector<float> tree_weights;                       // one weight per unit
  std::vector<std::vector<std::size_t>> dropped_rounds;  // ascending units dropped while unit i was trained
};

// Uniform number in [0, 1) of unit `index` in `round` under `seed_base`: the
// top 24 bits of the unit's hash times 2^-24 (exact in f32).
float dart_uniform(std::uint64_t seed_base, std::uint64_t round, std::uint64_t index) noexcept;

// The ascending units to drop among `existing_rounds` earlier ones. Nothing
// when there are none, max_drop is 0 or drop_rate is not above 0; otherwise at
// least one and at most max_drop. Weighted sampling scales each unit's chance
// by its share of the absolute tree weights; a unit without a weight in
// `tree_weights` has weight 0.
std::vector<std::size_t> select_dropouts(std::size_t existing_rounds, std::size_t max_drop, bool weighted,
                                         std::span<const float> tree_weights, float drop_rate,
                                         std::uint64_t seed_base, std::uint64_t round);

// One round's weight update with k dropped units: every dropped unit inside
// the vector is multiplied by 1/(k+1) (forest) or k/(k+1) (tree), and the new
// unit gets 1/(k+1), written at new_round_index when that lies inside the
// vector, else appended.
void apply_normalization(std::vector<float>& tree_weights, std::span<const std::size_t> dropped, bool forest,
                         std::size_t new_round_index);

// The same on the weights of a DART record.
inline void apply_normalization(DartState& state, std::span<const std::size_t> dropped, bool forest,
                                std::size_t new_round_index) {
  apply_normalization(state.tree_weights, dropped, forest, new_round_index);
}

}  // namespace quorlane
