// Global importance: the mean absolute SHAP value of each feature over all
// rows and all outputs of an artifact, from the most to the least important.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/artifact/byte_io.h"
#include "shap/artifact_explain.h"
#include "shap/binning_context.h"

namespace quorlane {

using FeatureImportance = std::pair<std::string, float>;  // feature name, importance

// One pair per metadata feature name. Per feature, the f32 sum of |SHAP
// value| row by row over every output model in order, divided by
// rows x outputs (an f32 product; an artifact without output models divides
// 0 by 0). Sorted stably by importance descending; where neither importance
// is smaller (equal, or a NaN), names in ascending byte order decide.
// The first failing output fails the call.
std::vector<FeatureImportance> global_importance_helper(ByteSpan artifact_bytes, ShapRows rows,
                                                        const BinningContext* context);

std::vector<FeatureImportance> global_importance_from_artifact_bytes(ByteSpan artifact_bytes, ShapRows rows);
std::vector<FeatureImportance> global_importance_from_artifact_bytes_with_binning(ByteSpan artifact_bytes,
                                                                                  ShapRows rows,
                                                                                  const BinningContext& context);

}  // namespace quorlane
