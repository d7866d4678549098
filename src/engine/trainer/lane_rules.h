// Where a fit of one tree a round and a fit of K class trees a round behave
// differently in the shared boosting loop, one field per difference.
// Everything else about them (gradients, losses, row sampling, the model
// they return) is the fit kind's own code.
#pragma once

namespace quorlane {

struct LaneRules {
  // A round in which no lane grew a stump stops the fit outside the
  // adaptive warm-up. true: with the reason the tree builder gave for the
  // (single) empty tree; false: with NoSplitCandidate, whatever the
  // builders of the K class trees reported.
  bool empty_round_keeps_builder_reason = true;
};

inline constexpr LaneRules kSingleOutputLaneRules{
    .empty_round_keeps_builder_reason = true,
};

inline constexpr LaneRules kMultiClassLaneRules{
    .empty_round_keeps_builder_reason = false,
};

}  // namespace quorlane
