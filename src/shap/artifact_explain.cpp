/*
 * Turns artifact bytes into SHAP explanations. Each public entry loads the artifact's models once,
 * then applies a lambda from rows_of or interactions_of to them. explain_single_output accepts
 * only an artifact with exactly one model, while explain_per_output maps the lambda over every
 * model in output order, so a multiclass or joint artifact yields one batch per class or output.
 * The binning forms pass the caller's context by address and the others pass null.
 */
#include "shap/artifact_explain.h"

#include "shap/artifact_context.h"
#include "shap/error.h"
#include "shap/explain.h"

namespace quorlane {
namespace {

template <typename Explain>
auto explain_single_output(ByteSpan artifact_bytes, Explain&& explain) {
  const ArtifactShapContext context = load_artifact_context(artifact_bytes);
  // An artifact with no models also fails here, so front() below is reached only when there is
  // exactly one model.
  if (context.models.size() != 1) {
    throw ShapError::runtime(
        "Expected a single-output model. For multi-class/multi-output models, use the _multi forms of these "
        "functions.");
  }
  return explain(context.models.front());
}

template <typename Explain>
auto explain_per_output(ByteSpan artifact_bytes, Explain&& explain) {
  const ArtifactShapContext context = load_artifact_context(artifact_bytes);
  // The element type is whatever the explanation returns for one model, so the same helper builds
  // both explanation batches and interaction batches.
  std::vector<decltype(explain(context.models.front()))> batches;
  batches.reserve(context.models.size());
  for (const TrainedModel& model : context.models) batches.push_back(explain(model));
  return batches;
}

// The lambda copies the span and the context pointer, not the rows. The caller's rows and context
// must therefore stay alive while the explanation runs.
auto rows_of(ShapRows rows, const BinningContext* context) {
  return [rows, context](const TrainedModel& model) { return explain_rows_from_model(model, rows, context); };
}

auto interactions_of(ShapRows rows, const BinningContext* context) {
  return [rows, context](const TrainedModel& model) { return explain_interactions_from_model(model, rows, context); };
}

}  // namespace

ShapExplanationBatch explain_rows_from_artifact_bytes(ByteSpan artifact_bytes, ShapRows rows) {
  return explain_single_output(artifact_bytes, rows_of(rows, nullptr));
}

ShapExplanationBatch explain_rows_from_artifact_bytes_with_binning(ByteSpan artifact_bytes, ShapRows rows,
                                                                   const BinningContext& context) {
  return explain_single_output(artifact_bytes, rows_of(rows, &context));
}

std::vector<ShapExplanationBatch> explain_rows_from_artifact_bytes_per_output(ByteSpan artifact_bytes, ShapRows rows) {
  return explain_per_output(artifact_bytes, rows_of(rows, nullptr));
}

std::vector<ShapExplanationBatch> explain_rows_from_artifact_bytes_with_binning_per_output(
    ByteSpan artifact_bytes, ShapRows rows, const BinningContext& context) {
  return explain_per_output(artifact_bytes, rows_of(rows, &context));
}

ShapInteractionBatch explain_interactions_from_artifact_bytes(ByteSpan artifact_bytes, ShapRows rows) {
  return explain_single_output(artifact_bytes, interactions_of(rows, nullptr));
}

ShapInteractionBatch explain_interactions_from_artifact_bytes_with_binning(ByteSpan artifact_bytes, ShapRows rows,
                                                                           const BinningContext& context) {
  return explain_single_output(artifact_bytes, interactions_of(rows, &context));
}

std::vector<ShapInteractionBatch> explain_interactions_from_artifact_bytes_per_output(ByteSpan artifact_bytes,
                                                                                      ShapRows rows) {
  return explain_per_output(artifact_bytes, interactions_of(rows, nullptr));
}

std::vector<ShapInteractionBatch> explain_interactions_from_artifact_bytes_with_binning_per_output(
    ByteSpan artifact_bytes, ShapRows rows, const BinningContext& context) {
  return explain_per_output(artifact_bytes, interactions_of(rows, &context));
}

}  // namespace quorlane
