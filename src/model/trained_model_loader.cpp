/*
 * Rebuilds a TrainedModel from artifact bytes. The container is parsed and its required sections
 * are checked against the chosen compatibility mode. The Trees payload is then decoded into stumps
 * with constant sides, weight 1 and no extras. The feature count is cross-checked between the
 * metadata names, the predictor layout and the Trees header before any optional section is read.
 * Each optional section is then decoded and either merged onto the stumps by position or stored as
 * a field, and the objective is taken from the metadata.
 */
#include <string>
#include <utility>

#include "core/artifact/multi_output_payload.h"
#include "core/artifact/vector_payloads.h"
#include "model/core_error_bridge.h"
#include "model/error.h"
#include "model/linear_leaf_payload.h"
#include "model/payload_readers.h"
#include "model/trained_model.h"

namespace quorlane {
namespace {


void apply_native_categorical_splits(TrainedModel& model, NativeCategoricalSplitsPayload splits) {
  // The payload's feature index list replaces the model's outright. Each bitset attaches to a
  // stump whose categorical flag came from the Trees record.
  model.native_categorical_feature_indices = std::move(splits.categorical_feature_indices);
  for (auto& entry : splits.entries) {
    // Out-of-range entries are dropped; a later entry for the same stump wins.
    if (entry.stump_index >= model.stumps.size()) continue;
    model.stumps[entry.stump_index].categorical_bitset = std::move(entry.bitset);
  }
}

void apply_multi_output_values(TrainedModel& model, MultiOutputLeafValuesPayload payload) {
  // Every stump needs an entry, where an empty one means no per-output values; each non-empty
  // entry must hold exactly 2 × n_outputs values.
  if (payload.per_stump_values.size() != model.stumps.size()) {
    throw EngineError::contract_violation("MultiOutputLeafValues length " +
                                          std::to_string(payload.per_stump_values.size()) + " != stump count " +
                                          std::to_string(model.stumps.size()));
  }
  // Computed in 64 bits, so doubling a u32 n_outputs cannot wrap.
  const std::uint64_t expected = 2ull * payload.n_outputs;
  for (std::size_t i = 0; i < model.stumps.size(); ++i) {
    auto& values = payload.per_stump_values[i];
    if (values.empty()) continue;
    if (values.size() != expected) {
      throw EngineError::contract_violation("MultiOutputLeafValues stump entry has " + std::to_string(values.size()) +
                                            " values, expected 2 \u00d7 n_outputs = " + std::to_string(expected));
    }
    // The first n_outputs values are the left side and the rest the right: with n_outputs 2 and
    // values {a, b, c, d}, left is {a, b} and right is {c, d}.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(payload.n_outputs);
    model.stumps[i].multi_output_values.emplace(std::vector<float>(values.begin(), middle),
                                                std::vector<float>(middle, values.end()));
  }
}

}  // namespace

TrainedModel TrainedModel::from_artifact_bytes(ByteSpan bytes) {
  return from_artifact_bytes_with_mode(bytes, ArtifactCompatibilityMode::LegacyCompatible);
}

TrainedModel TrainedModel::from_artifact_bytes_with_mode(ByteSpan bytes, ArtifactCompatibilityMode mode) {
  const ParsedModelArtifactV1 parsed = call_wrapping_core(deserialize_model_artifact_v1, bytes);
  const ModelSections sections = parsed.sections;

  const RequiredSectionCompatibilityReport report = required_section_compatibility_report(sections);
  // Strict mode accepts only a strict_compatible report, and LegacyCompatible mode only a
  // legacy_compatible one; a rejection reports the failure for the mode used.
  const bool accepted =
      mode == ArtifactCompatibilityMode::Strict ? report.strict_compatible : report.legacy_compatible;
  if (!accepted) throw EngineError::contract_violation(format_required_section_mode_error(report, mode));

  const ModelArtifactSection& trees = required_single_section(sections, ModelSectionKind::Trees);
  const std::size_t metadata_feature_count = parsed.contract.metadata.feature_names.size();
  // resolve_predictor_layout gets the metadata count and a flag that is true only in
  // LegacyCompatible mode.
  const std::size_t layout_feature_count = resolve_predictor_layout(
      sections, metadata_feature_count, mode == ArtifactCompatibilityMode::LegacyCompatible);
  // Trees is decoded before the count checks, so a malformed Trees payload fails with its own
  // error first.
  TrainedModel model = decode_trained_model_payload(trees.payload);
  if (layout_feature_count != metadata_feature_count) {
    throw EngineError::contract_violation("predictor layout feature_count " + std::to_string(layout_feature_count) +
                                          " does not match metadata feature count " +
                                          std::to_string(metadata_feature_count));
  }
  // All three counts must agree: for 4 metadata names and a layout of 4, a Trees header saying 5
  // fails here.
  if (model.feature_count != layout_feature_count) {
    throw EngineError::contract_violation("decoded trees feature_count " + std::to_string(model.feature_count) +
                                          " does not match predictor layout feature_count " +
                                          std::to_string(layout_feature_count));
  }

  // The categorical state is validated against the metadata feature count.
  model.categorical_state =
      call_wrapping_core(decode_optional_categorical_state_section_v1, sections, metadata_feature_count);
  model.node_debug_stats = decode_optional_node_debug_stats_section(sections);
  if (auto splits = call_wrapping_core(decode_optional_native_categorical_splits_section, sections)) {
    apply_native_categorical_splits(model, std::move(*splits));
  }
  model.morph_metadata = call_wrapping_core(decode_optional_morph_metadata_artifact_section, sections);
  model.dro_metadata = call_wrapping_core(decode_optional_dro_metadata_artifact_section, sections);
  model.neutralization =
      call_wrapping_core(decode_optional_neutralization_metadata_artifact_section, sections);
  // Linear coefficients are merged onto the already decoded stumps by position.
  if (auto linear = call_wrapping_core(decode_optional_linear_leaf_coefficients_section, sections)) {
    apply_linear_leaf_entries(model.stumps, std::move(*linear));
  }
  if (auto baseline = call_wrapping_core(decode_optional_feature_baseline_section, sections)) {
    // A baseline of another length is dropped without error.
    if (baseline->size() == metadata_feature_count) model.feature_baseline = std::move(*baseline);
  }
  if (auto weights = call_wrapping_core(decode_optional_dart_tree_weights_section, sections)) {
    if (weights->size() != model.stumps.size()) {
      throw EngineError::contract_violation("DartTreeWeights length " + std::to_string(weights->size()) +
                                            " != stump count " + std::to_string(model.stumps.size()));
    }
    // Overwrites the weight of 1.0 that the Trees decoding gives every stump, in stump order.
    for (std::size_t i = 0; i < weights->size(); ++i) model.stumps[i].weight = (*weights)[i];
  }
  if (auto multi = call_wrapping_core(decode_optional_multi_output_leaf_values_section, sections)) {
    apply_multi_output_values(model, std::move(*multi));
  }
  // Already equal to the decoded count, given the checks above.
  model.feature_count = metadata_feature_count;
  model.objective = parsed.contract.metadata.objective;
  return model;
}

}  // namespace quorlane
