// The explanations of artifact bytes: SHAP values and SHAP interaction
// values of rows, for the one output of a single-output artifact or for
// every output (class, joint output) of any artifact, with or without a
// binning context.
//
// Each entry loads the artifact (load_artifact_context) and runs the
// per-model explanation on its models in output order. The single-output
// entries refuse an artifact that does not hold exactly one model with
// ShapError::Runtime "Expected a single-output model. For
// multi-class/multi-output models, use the _multi forms of these
// functions." (the Python functions that reach the per-output entries); the
// per-output entries stop at the first failing output and return nothing
// computed so far.
#pragma once

#include <span>
#include <vector>

#include "core/artifact/byte_io.h"
#include "shap/binning_context.h"
#include "shap/interactions.h"
#include "shap/tree_shap.h"

namespace quorlane {

using ShapRows = std::span<const std::vector<float>>;

ShapExplanationBatch explain_rows_from_artifact_bytes(ByteSpan artifact_bytes, ShapRows rows);
ShapExplanationBatch explain_rows_from_artifact_bytes_with_binning(ByteSpan artifact_bytes, ShapRows rows,
                                                                   const BinningContext& context);
std::vector<ShapExplanationBatch> explain_rows_from_artifact_bytes_per_output(ByteSpan artifact_bytes, ShapRows rows);
std::vector<ShapExplanationBatch> explain_rows_from_artifact_bytes_with_binning_per_output(
    ByteSpan artifact_bytes, ShapRows rows, const BinningContext& context);

ShapInteractionBatch explain_interactions_from_artifact_bytes(ByteSpan artifact_bytes, ShapRows rows);
ShapInteractionBatch explain_interactions_from_artifact_bytes_with_binning(ByteSpan artifact_bytes, ShapRows rows,
                                                                           const BinningContext& context);
std::vector<ShapInteractionBatch> explain_interactions_from_artifact_bytes_per_output(ByteSpan artifact_bytes,
                                                                                      ShapRows rows);
std::vector<ShapInteractionBatch> explain_interactions_from_artifact_bytes_with_binning_per_output(
    ByteSpan artifact_bytes, ShapRows rows, const BinningContext& context);

}  // namespace quorlane
