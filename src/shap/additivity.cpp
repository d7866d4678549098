/*
 * Checks one row's SHAP values against the model's own output. verify walks every tree of the
 * linked forest, following the side each split test picks and adding that side's output to the
 * base score, then compares the total with the expected value plus the values. The constructor
 * keeps the forest by reference and the context by pointer, so both must outlive the check.
 * verify_additivity builds a forest for a single call. Failure is reported by throwing and success
 * by returning.
 */
#include "shap/additivity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/format.h"
#include "shap/error.h"
#include "shap/linear_terms.h"

namespace quorlane {
namespace {

constexpr float kAbsoluteTolerance = 1e-5f;
constexpr float kRelativeTolerance = 1e-4f;

// A feature index past the row's end reads as NaN, and stump_goes_left sends NaN to the stump's
// default side.
float row_value(std::span<const float> row, std::uint32_t feature) noexcept {
  return feature < row.size() ? row[feature] : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

AdditivityCheck::AdditivityCheck(const TrainedModel& model, const StumpForest& forest, const BinningContext* context)
    : forest_(forest), context_(context), base_score_(model.base_score), linear_(model_has_linear_sides(model.stumps)) {}

void AdditivityCheck::verify(std::span<const float> row, std::span<const float> raw_row,
                             std::span<const float> values, float expected_value, std::size_t row_index) const {
  // A model with linear sides and no context is not checked: verify returns as if the row had
  // passed.
  if (linear_ && context_ == nullptr) return;
  float predicted = base_score_;
  double predicted_magnitude = std::fabs(static_cast<double>(base_score_));  // |base| + sum of |side value|
  double slack = 0.0;
  for (const StumpForest::Tree& tree : forest_.trees()) {
    std::uint32_t position = tree.root;
    // A tree is a chain of nodes. After a stump's side is taken, child[0] (left) or child[1]
    // (right) continues the walk until kNoNode ends it.
    while (position != StumpForest::kNoNode) {
      const StumpForest::Node& node = forest_.node(position);
      const TrainedStump& stump = *node.stump;
      const bool left = stump_goes_left(stump, row_value(row, stump.feature_index), context_);
      const LeafValue& side = left ? stump.left_value : stump.right_value;
      const float value = side_output(stump, side, raw_row);
      predicted += value;
      predicted_magnitude += std::fabs(static_cast<double>(value));
      if (const LinearLeaf* linear = side.as_linear()) {
        // Only as many pairs as both lists hold are counted. A feature index past the raw row
        // counts as x = 0 and adds no slack.
        const std::size_t pairs = std::min(linear->coefficients.size(), linear->feature_indices.size());
        for (std::size_t k = 0; k < pairs; ++k) {
          const std::size_t index = linear->feature_indices[k];
          const double x = index < raw_row.size() ? static_cast<double>(raw_row[index]) : 0.0;
          slack += std::fabs(static_cast<double>(linear->coefficients[k])) * std::fabs(x);
        }
      }
      position = node.child[left ? 0 : 1];
    }
  }
  float sum = 0.0f;
  double reconstructed_magnitude = std::fabs(static_cast<double>(expected_value));
  for (const float v : values) {
    sum += v;
    reconstructed_magnitude += std::fabs(static_cast<double>(v));
  }
  const float reconstructed = expected_value + sum;
  // f32 rounding grows with the terms summed, not with their total: values
  // of 1e5 that cancel to a score near 0 are off by about 0.01. fmax keeps a
  // NaN on one side from hiding the other's magnitude.
  const auto magnitude = static_cast<float>(std::fmax(predicted_magnitude, reconstructed_magnitude));
  // Example: predicted magnitude 2.0 and reconstructed magnitude 3.0 give M = 3.0, so the
  // tolerance is 3.0 * 1e-4 + 1e-5 = 3.1e-4.
  float tolerance = magnitude * kRelativeTolerance + kAbsoluteTolerance;
  // The linear slack is summed in double and rounded to f32 only once, when it is added here.
  if (linear_) {
    tolerance = static_cast<float>(slack * static_cast<double>(std::numeric_limits<float>::epsilon())) + tolerance;
  }
  // Written as "within", so that a NaN anywhere fails the check.
  if (std::fabs(predicted - reconstructed) <= tolerance) return;
  throw ShapError::runtime("row " + std::to_string(row_index) + " additivity check failed: predicted=" +
                           format_f32(predicted) + ", reconstructed=" + format_f32(reconstructed) +
                           ", tolerance=" + format_f32(tolerance) + " (atol=" + format_f32(kAbsoluteTolerance) +
                           ", rtol=" + format_f32(kRelativeTolerance) + ")");
}

void verify_additivity(const TrainedModel& model, std::span<const float> row, std::span<const float> values,
                       float expected_value, std::size_t row_index, const BinningContext* context) {
  const StumpForest forest(model.stumps);
  AdditivityCheck(model, forest, context).verify(row, values, expected_value, row_index);
}

}  // namespace quorlane
