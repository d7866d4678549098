// The preparation every explained model gets before its algorithm runs.
#pragma once

#include <span>
#include <type_traits>
#include <vector>

#include "model/trained_model.h"
#include "shap/binning_context.h"
#include "shap/tree_weights.h"

namespace quorlane {

// In this order: the row check; with a context, its length check; when a
// weight differs from 1 by more than FLT_EPSILON, a rescaled copy in place
// of the model; then explain(model, rows, context, raw_rows), where rows are
// the rows the split tests read and raw_rows the caller's rows, which linear
// sides read. Under a LinearRank context the split tests read the quantised
// rows under Prebinned, while linear sides keep the raw values that training
// fitted them on; under any other context both are the caller's rows.
template <typename Explain, typename Result = std::invoke_result_t<
                                Explain&, const TrainedModel&, std::span<const std::vector<float>>,
                                const BinningContext*, std::span<const std::vector<float>>>>
Result explain_prepared_model(const TrainedModel& model, std::span<const std::vector<float>> rows,
                              const BinningContext* context, Explain&& explain) {
  validate_rows(rows, model.feature_count);
  if (context != nullptr) check_binning_context_lengths(*context, model.feature_count);
  // The rescaled copy keeps the weights of stumps with a linear side, so it
  // is made once here rather than checked for again.
  const auto with_rows = [&](const TrainedModel& prepared) {
    if (context != nullptr && context->linear_rank() != nullptr) {
      const std::vector<std::vector<float>> quantised = quantize_rows_for_linear_rank(*context, rows);
      const BinningContext prebinned{BinningContext::Prebinned{}};
      return explain(prepared, quantised, &prebinned, rows);
    }
    return explain(prepared, rows, context, rows);
  };
  if (model_needs_weight_rescale(model.stumps)) return with_rows(scale_model_by_tree_weight(model));
  return with_rows(model);
}

}  // namespace quorlane
