// The values tree growth produces: stop reasons, split candidates, partition
// results, leaf values and trained split nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/gradient.h"
#include "core/histogram.h"

namespace quorlane {

// Why a tree or a fit stopped. The name of each value is its debug form.
enum class IterationStopReason : std::uint8_t {
  CompletedRequestedRounds = 0,
  DepthBudgetReached = 1,
  NoSplitCandidate = 2,
  GainBelowThreshold = 3,
  LeafRowsBelowThreshold = 4,
  LeafMagnitudeBelowThreshold = 5,
  LossImprovementBelowThreshold = 6,
  MonotoneConstraintViolation = 7,
  MaxLeavesReached = 8,
  ValidationLossPlateau = 9,
  CustomMetricPlateau = 10,
};

// "CompletedRequestedRounds", ..., "CustomMetricPlateau".
std::string_view iteration_stop_reason_name(IterationStopReason reason) noexcept;

// Bit (c & 7) of byte c / 8 set means category bin c goes left.
inline bool categorical_bitset_goes_left(const std::vector<std::uint8_t>& bitset, std::uint32_t category) noexcept {
  const std::size_t byte = category >> 3;
  return byte < bitset.size() && ((bitset[byte] >> (category & 7u)) & 1u) != 0;
}

// The best split of one node as split search finds it.
struct SplitCandidate {
  std::optional<std::vector<std::uint8_t>> categorical_bitset;  // categorical splits only
  HistogramBin left_stats;
  HistogramBin right_stats;
  std::uint32_t node_id = 0;  // encoded tree-node id
  std::uint32_t feature_index = 0;
  float gain = 0.0f;
  std::uint16_t threshold_bin = 0;  // numeric: bins <= threshold go left; 0 when categorical
  bool default_left = false;        // side of the missing bin
  bool is_categorical = false;
};

// The rows and recomputed sums on each side of an applied split.
struct PartitionResult {
  RowIndices left_rows;
  RowIndices right_rows;
  HistogramBin left_stats;
  HistogramBin right_stats;
};

// intercept + sum of coefficients[i] * raw[feature_indices[i]] over the pairs
// up to the shorter of the two vectors.
struct LinearLeaf {
  std::vector<float> coefficients;
  std::vector<std::uint32_t> feature_indices;
  float intercept = 0.0f;
};

struct LeafValue {
  std::variant<float, LinearLeaf> value;

  LeafValue() : value(0.0f) {}
  LeafValue(float constant) : value(constant) {}
  LeafValue(LinearLeaf linear) : value(std::move(linear)) {}

  static LeafValue constant(float v) { return LeafValue(v); }
  static LeafValue linear(LinearLeaf leaf) { return LeafValue(std::move(leaf)); }

  bool is_constant() const noexcept { return value.index() == 0; }
  bool is_linear() const noexcept { return value.index() == 1; }
  // Present exactly for the matching variant.
  const float* as_constant() const noexcept { return std::get_if<float>(&value); }
  const LinearLeaf* as_linear() const noexcept { return std::get_if<LinearLeaf>(&value); }
  LinearLeaf* as_linear() noexcept { return std::get_if<LinearLeaf>(&value); }
};

// One split node of a trained tree; a tree is the list of its stumps. The
// side values are differences from the node's own value, so the side values
// along a row's path, each times the stump's weight, sum to the tree output.
// Copies are deep (all members are values).
struct TrainedStump {
  std::optional<std::vector<std::uint8_t>> categorical_bitset;
  HistogramBin left_stats;   // rows actually routed left
  HistogramBin right_stats;  // rows actually routed right
  std::uint32_t node_id = 0;
  std::uint32_t feature_index = 0;
  float gain = 0.0f;
  std::uint16_t threshold_bin = 0;
  bool default_left = false;
  bool is_categorical = false;
  LeafValue left_value;
  LeafValue right_value;
  // Per-output (left, right) values of multi-output trees.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> multi_output_values;
  float weight = 1.0f;  // the tree's weight
};

}  // namespace quorlane
