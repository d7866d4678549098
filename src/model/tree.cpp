/*
 * Gives each IterationStopReason its debug name.
 */
#include "model/tree.h"

namespace quorlane {

// Each enumerator returns its own spelling. A value outside the enum, such as one cast from byte
// 11, falls through the switch and yields an empty view.
std::string_view iteration_stop_reason_name(IterationStopReason reason) noexcept {
  switch (reason) {
    case IterationStopReason::CompletedRequestedRounds: return "CompletedRequestedRounds";
    case IterationStopReason::DepthBudgetReached: return "DepthBudgetReached";
    case IterationStopReason::NoSplitCandidate: return "NoSplitCandidate";
    case IterationStopReason::GainBelowThreshold: return "GainBelowThreshold";
    case IterationStopReason::LeafRowsBelowThreshold: return "LeafRowsBelowThreshold";
    case IterationStopReason::LeafMagnitudeBelowThreshold: return "LeafMagnitudeBelowThreshold";
    case IterationStopReason::LossImprovementBelowThreshold: return "LossImprovementBelowThreshold";
    case IterationStopReason::MonotoneConstraintViolation: return "MonotoneConstraintViolation";
    case IterationStopReason::MaxLeavesReached: return "MaxLeavesReached";
    case IterationStopReason::ValidationLossPlateau: return "ValidationLossPlateau";
    case IterationStopReason::CustomMetricPlateau: return "CustomMetricPlateau";
  }
  return "";
}

}  // namespace quorlane
