/*
 * Turns a TrainedModel into artifact bytes and supplies its consuming builders. to_artifact_bytes
 * scans the stumps once with stump_section_needs to decide which stump-dependent sections to
 * write. It then builds each payload from helpers that key entries by stump position, the same
 * positions the loader uses to merge them back onto the decoded Trees stumps. The builders
 * validate against feature_count before storing, so feature_count must already hold its final
 * value when they are called.
 */
#include "model/trained_model.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/artifact/multi_output_payload.h"
#include "core/artifact/vector_payloads.h"
#include "model/core_error_bridge.h"
#include "model/error.h"
#include "model/linear_leaf_payload.h"
#include "model/node_id.h"

namespace quorlane {
namespace {

// Either linear side is enough for the stump to get a LinearLeafCoefficients entry.
bool has_linear_side(const TrainedStump& stump) noexcept {
  return stump.left_value.is_linear() || stump.right_value.is_linear();
}

// Copies one side's linear leaf, or gives nullopt for a constant side, so an entry records which
// of its two sides are linear.
std::optional<LinearLeaf> linear_side(const LeafValue& value) {
  if (const LinearLeaf* leaf = value.as_linear()) return *leaf;
  return std::nullopt;
}


// One entry per stump flagged categorical, keyed by its position in model.stumps. A flagged stump
// without a bitset is written with an empty one. The Trees record carries only the flag, so the
// bitset travels here.
NativeCategoricalSplitsPayload native_splits_payload(const TrainedModel& model) {
  NativeCategoricalSplitsPayload payload;
  payload.categorical_feature_indices = model.native_categorical_feature_indices;
  for (std::size_t i = 0; i < model.stumps.size(); ++i) {
    const TrainedStump& stump = model.stumps[i];
    if (!stump.is_categorical) continue;
    payload.entries.push_back(
        {static_cast<std::uint32_t>(i), stump.categorical_bitset.value_or(std::vector<std::uint8_t>{})});
  }
  return payload;
}

// Only stumps with at least one linear side get an entry, keyed by stump position. Stumps with two
// constant sides are carried wholly by their Trees record.
LinearLeafCoefficientsPayload linear_leaf_payload(std::span<const TrainedStump> stumps) {
  LinearLeafCoefficientsPayload payload;
  for (std::size_t i = 0; i < stumps.size(); ++i) {
    if (!has_linear_side(stumps[i])) continue;
    payload.entries.push_back(
        {static_cast<std::uint32_t>(i), linear_side(stumps[i].left_value), linear_side(stumps[i].right_value)});
  }
  return payload;
}

// One list per stump, in stump order: empty for a stump without per-output values, else its left
// values followed by its right ones. n_outputs is taken from the first stump that has values; with
// 3 outputs, that stump's list holds 6 floats.
MultiOutputLeafValuesPayload multi_output_payload(std::span<const TrainedStump> stumps) {
  MultiOutputLeafValuesPayload payload;
  bool outputs_known = false;
  payload.per_stump_values.reserve(stumps.size());
  for (const auto& stump : stumps) {
    std::vector<float> values;
    if (stump.multi_output_values) {
      const auto& [left, right] = *stump.multi_output_values;
      if (!outputs_known) {
        payload.n_outputs = u32_count(left.size(), "MultiOutputLeafValues list length exceeds u32::MAX");
        outputs_known = true;
      }
      values.reserve(left.size() + right.size());
      values.insert(values.end(), left.begin(), left.end());
      values.insert(values.end(), right.begin(), right.end());
    }
    payload.per_stump_values.push_back(std::move(values));
  }
  return payload;
}

// One weight per stump in stump order, so the section length equals the stump count, which the
// loader requires.
std::vector<float> stump_weights(std::span<const TrainedStump> stumps) {
  std::vector<float> weights;
  weights.reserve(stumps.size());
  for (const auto& stump : stumps) weights.push_back(stump.weight);
  return weights;
}

}  // namespace

// Each flag is ORed in, so once set it stays set and the order of the stumps does not matter.
StumpSectionNeeds& StumpSectionNeeds::add(const TrainedStump& stump) noexcept {
  linear = linear || stump.left_value.is_linear() || stump.right_value.is_linear();
  categorical = categorical || stump.is_categorical;
  weights = weights || weight_needs_section(stump.weight);
  multi_output = multi_output || stump.multi_output_values.has_value();
  return *this;
}

StumpSectionNeeds stump_section_needs(std::span<const TrainedStump> stumps) noexcept {
  StumpSectionNeeds needs;
  for (const auto& stump : stumps) needs.add(stump);
  return needs;
}

// The tree index is read from each node_id; gaps between indices still count toward the result.
std::size_t TrainedModel::rounds_completed() const noexcept {
  if (stumps.empty()) return 0;
  std::uint32_t largest = 0;
  for (const auto& stump : stumps) largest = std::max(largest, tree_index_of(stump.node_id));
  return static_cast<std::size_t>(largest) + 1;
}

TrainedModel TrainedModel::with_node_debug_stats(std::optional<std::vector<NodeDebugStat>> stats) && {
  // Every record is checked before anything is stored, so a rejected list leaves the previous
  // statistics in place.
  if (stats) {
    for (const auto& stat : *stats) {
      if (stat.feature_index >= feature_count) {
        throw EngineError::contract_violation("node debug stats feature_index " + std::to_string(stat.feature_index) +
                                              " exceeds feature_count " + std::to_string(feature_count));
      }
    }
  }
  node_debug_stats = std::move(stats);
  return std::move(*this);
}

TrainedModel TrainedModel::with_node_debug_stats_from_stumps() && {
  std::vector<NodeDebugStat> stats;
  stats.reserve(stumps.size());
  // Each record copies the stump's id, feature, gain, side statistics, threshold and missing side.
  // The feature_index check still applies, so a stump whose feature is not below feature_count
  // makes this throw.
  for (const auto& stump : stumps) {
    stats.push_back({stump.node_id, stump.feature_index, stump.gain, stump.left_stats, stump.right_stats,
                     stump.threshold_bin, stump.default_left});
  }
  return std::move(*this).with_node_debug_stats(std::move(stats));
}

TrainedModel TrainedModel::with_categorical_state(std::optional<CategoricalStatePayloadV1> state) && {
  // Validated before being stored, so a rejected state leaves the previous one in place.
  if (state) with_core_errors_wrapped([&] { validate_categorical_state_payload_v1(*state, true, feature_count); });
  categorical_state = std::move(state);
  return std::move(*this);
}

ByteVector TrainedModel::to_artifact_bytes() const {
  std::vector<ModelSectionInput> sections;
  // Trees and PredictorLayout are always written and always come first; the optional sections
  // follow in the fixed order listed in the header.
  sections.emplace_back(ModelSectionKind::Trees, encode_trained_model_payload(*this));
  sections.emplace_back(ModelSectionKind::PredictorLayout, encode_predictor_layout_payload(*this));

  ModelMetadata metadata;
  metadata.format_version = 1;
  // The loader takes the length of feature_names as the feature count and requires it to match the
  // Trees and PredictorLayout counts, so the names must come from feature_count.
  metadata.feature_names = default_feature_names(feature_count);
  metadata.trained_device = Device::Cpu;
  metadata.objective = objective;

  // One pass over the stumps settles all four stump-dependent sections.
  const StumpSectionNeeds needs = stump_section_needs(stumps);
  with_core_errors_wrapped([&] {
    if (categorical_state) {
      sections.emplace_back(ModelSectionKind::CategoricalState,
                            encode_categorical_state_payload_v1(*categorical_state));
    }
    if (node_debug_stats) {
      sections.emplace_back(ModelSectionKind::NodeDebugStats, encode_node_debug_stats_payload(*node_debug_stats));
    }
    if (needs.categorical) {
      sections.emplace_back(ModelSectionKind::NativeCategoricalSplits,
                            encode_native_categorical_splits_payload(native_splits_payload(*this)));
    }
    if (morph_metadata) {
      sections.emplace_back(ModelSectionKind::MorphMetadata, encode_morph_metadata_payload(*morph_metadata));
    }
    if (dro_metadata) sections.emplace_back(ModelSectionKind::DroMetadata, encode_dro_metadata_payload(*dro_metadata));
    if (neutralization) {
      sections.emplace_back(ModelSectionKind::NeutralizationMetadata,
                            encode_neutralization_metadata_payload(*neutralization));
    }
    if (needs.linear) {
      sections.emplace_back(ModelSectionKind::LinearLeafCoefficients,
                            encode_linear_leaf_coefficients_payload(linear_leaf_payload(stumps)));
    }
    // The baseline is written only when some side is linear and it has exactly one value per
    // feature; otherwise it is left out without error.
    if (feature_baseline && feature_baseline->size() == feature_count && needs.linear) {
      sections.emplace_back(ModelSectionKind::FeatureBaseline, encode_feature_baseline_payload(*feature_baseline));
    }
    // Written only when some weight is more than 2^-23 away from 1; then every stump's weight goes
    // in, not just the ones that differ.
    if (needs.weights) {
      sections.emplace_back(ModelSectionKind::DartTreeWeights, encode_dart_tree_weights_payload(stump_weights(stumps)));
    }
    if (needs.multi_output) {
      sections.emplace_back(ModelSectionKind::MultiOutputLeafValues,
                            encode_multi_output_leaf_values_payload(multi_output_payload(stumps)));
    }
  });
  // The sections are serialized in insertion order, which fixes the bytes.
  return call_wrapping_core(serialize_model_artifact_v1, metadata, sections);
}

}  // namespace quorlane
