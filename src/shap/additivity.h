// The additivity check of one row's SHAP values: the expected value plus the
// sum of the values must reproduce the model's own output for the row.
//
// predicted walks every tree in f32, adding each taken side's side_output
// (a constant as stored, its weight folded in before any explanation; a
// linear side as the predictor computes it, times its stump's weight). The check
// passes only when |predicted - reconstructed| <= tolerance, so a NaN
// difference fails. The tolerance is M * 1e-4 + 1e-5 in f32, M the larger
// magnitude of the two sums compared: |base_score| + the |side values| taken,
// and |expected value| + the |values|; it grows for linear sides by
// FLT_EPSILON * sum |c_k| * |x_k| over the linear sides taken. A model
// with linear sides explained without a context is not checked. Linear
// sides read the raw row, split tests the row (they differ only under a
// linear-rank context, whose rows are quantised for the split tests).
#pragma once

#include <cstddef>
#include <span>

#include "model/trained_model.h"
#include "shap/binning_context.h"
#include "shap/stump_forest.h"

namespace quorlane {

class AdditivityCheck {
 public:
  // The model, the forest and the context must outlive the check.
  AdditivityCheck(const TrainedModel& model, const StumpForest& forest, const BinningContext* context);

  // Throws ShapError::Runtime "row {} additivity check failed: ..." on failure.
  void verify(std::span<const float> row, std::span<const float> raw_row, std::span<const float> values,
              float expected_value, std::size_t row_index) const;
  void verify(std::span<const float> row, std::span<const float> values, float expected_value,
              std::size_t row_index) const {
    verify(row, row, values, expected_value, row_index);
  }

 private:
  const StumpForest& forest_;
  const BinningContext* context_;
  float base_score_;
  bool linear_;
};

// One-call form: links the model's stumps, then checks the row.
void verify_additivity(const TrainedModel& model, std::span<const float> row, std::span<const float> values,
                       float expected_value, std::size_t row_index, const BinningContext* context);

}  // namespace quorlane
