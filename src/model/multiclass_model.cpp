/*
 * Saves and loads a multiclass model as a model artifact. Saving checks the class count against
 * the baseline and stump lists, then writes the MultiClassTrees section: header, per-class
 * baselines and stump counts, then all stump records class by class. It adds optional sections for
 * categorical state, morph and DRO metadata, linear leaves, native categorical splits and
 * per-stump weights; the per-stump sections are keyed by a global index counted from class 0.
 * Loading decodes the trees section first and then lays those sections onto the stumps through its
 * class offsets.
 */
#include "model/multiclass_model.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/artifact/container.h"
#include "core/artifact/vector_payloads.h"
#include "model/core_error_bridge.h"
#include "model/error.h"
#include "model/linear_leaf_payload.h"
#include "model/multiclass_trees_framing.h"
#include "model/node_id.h"
#include "model/payload_readers.h"
#include "model/stump_record.h"
#include "model/trained_model.h"

namespace quorlane {
namespace {

constexpr std::uint32_t kVersion = kMultiClassTreesVersion;
constexpr std::uint64_t kHeaderSize = kMultiClassTreesHeaderSize;

// Any value above the u32 range raises a contract violation rather than being truncated.
std::uint32_t checked_u32(std::size_t value, const char* message) {
  if (value > 0xFFFFFFFFull) throw EngineError::contract_violation(message);
  return static_cast<std::uint32_t>(value);
}

// The stump with global index `global`, or nullptr past the last class.
// Classes without stumps share their offset with the next class; upper_bound
// skips them.
TrainedStump* stump_at(std::vector<std::vector<TrainedStump>>& class_stumps, const std::vector<std::size_t>& offsets,
                       std::uint64_t global) {
  // offsets must be non-empty; it holds K + 1 entries ending at the total. Example: offsets 0, 2,
  // 2, 5 and global 3. upper_bound over the first three entries finds no offset above 3 and
  // returns position 3, so k = 2 and the result is class 2's stump at index 1. The empty class 1
  // is skipped.
  if (global >= offsets.back()) return nullptr;
  const auto class_end = std::upper_bound(offsets.begin(), offsets.end() - 1, global);
  const std::size_t k = static_cast<std::size_t>(class_end - offsets.begin()) - 1;
  return &class_stumps[k][global - offsets[k]];
}

struct DecodedMultiClassTrees {
  std::vector<float> baselines;
  std::vector<std::vector<TrainedStump>> class_stumps;
  std::vector<std::size_t> class_offsets;  // K + 1 global stump offsets
  std::uint32_t feature_count = 0;
};

// The framing supplies the baselines, offsets and record layout; the callback turns each record
// into a new default stump appended to the class list it is given.
DecodedMultiClassTrees decode_multiclass_trees_payload(ByteSpan payload) {
  MultiClassTreesFraming framing = read_multiclass_trees_framing(payload);
  DecodedMultiClassTrees decoded;
  decoded.feature_count = framing.feature_count;
  decoded.baselines = std::move(framing.baselines);
  decoded.class_stumps = read_class_records<TrainedStump>(
      payload, framing, [](std::vector<TrainedStump>& stumps, const std::uint8_t* record) {
        fill_stump_from_record(stumps.emplace_back(), read_stump_record(record));
      });
  decoded.class_offsets = std::move(framing.class_offsets);
  return decoded;
}

}  // namespace

// Counts one more than the largest tree index found in any stump's node id across all classes, or
// 0 when there are no stumps; gaps between indices are still counted.
std::size_t MultiClassTrainedModel::rounds_completed() const noexcept {
  bool any = false;
  std::uint32_t largest = 0;
  for (const auto& stumps : class_stumps) {
    for (const auto& stump : stumps) {
      largest = std::max(largest, tree_index_of(stump.node_id));
      any = true;
    }
  }
  return any ? static_cast<std::size_t>(largest) + 1 : 0;
}

MultiClassTrainedModel MultiClassTrainedModel::with_categorical_state(
    std::optional<CategoricalStatePayloadV1> state) && {
  // Validation runs before the state is stored, so a rejected state throws before any field
  // changes; the method works only on an rvalue and returns the moved model.
  if (state) with_core_errors_wrapped([&] { validate_categorical_state_payload_v1(*state, true, feature_count); });
  categorical_state = std::move(state);
  return std::move(*this);
}

ByteVector MultiClassTrainedModel::to_artifact_bytes() const {
  const std::uint32_t feature_count_u32 = checked_u32(feature_count, "feature_count exceeds u32::MAX");
  const std::uint32_t num_classes_u32 = checked_u32(num_classes, "num_classes exceeds u32::MAX");
  // A header K that disagrees with the lists would write an artifact that no
  // reader accepts, so the saver refuses it.
  if (class_baselines.size() != num_classes) {
    throw EngineError::contract_violation("class_baselines length " + std::to_string(class_baselines.size()) +
                                          " does not match num_classes " + std::to_string(num_classes));
  }
  if (class_stumps.size() != num_classes) {
    throw EngineError::contract_violation("class_stumps length " + std::to_string(class_stumps.size()) +
                                          " does not match num_classes " + std::to_string(num_classes));
  }

  // Each class's stump count must fit the u32 written into the header; the sum is checked only
  // when an optional section needs global indices.
  std::size_t total_stumps = 0;
  for (const auto& stumps : class_stumps) {
    checked_u32(stumps.size(), "stump count exceeds u32::MAX");
    total_stumps += stumps.size();
  }
  ByteVector trees;
  // The reserve covers the header, 8 bytes per class for its baseline and stump count, and one
  // fixed-size record per stump.
  trees.reserve(kHeaderSize + 8 * num_classes + kStumpRecordSize * total_stumps);
  ByteWriter writer(trees);
  writer.u32(kVersion);
  writer.u32(num_classes_u32);
  writer.u32(feature_count_u32);
  for (const float baseline : class_baselines) writer.f32(baseline);
  for (const auto& stumps : class_stumps) writer.u32(static_cast<std::uint32_t>(stumps.size()));
  // The records and the needs of the optional sections in one pass.
  StumpSectionNeeds needs;
  for (const auto& stumps : class_stumps) {
    for (const auto& stump : stumps) {
      write_stump_record(writer, stump_record_from_stump(stump));
      // needs records whether any stump calls for the linear, categorical or weights sections.
      needs.add(stump);
    }
  }

  std::vector<ModelSectionInput> sections;
  sections.emplace_back(ModelSectionKind::MultiClassTrees, std::move(trees));
  sections.emplace_back(ModelSectionKind::PredictorLayout, encode_predictor_layout_payload(feature_count));

  ModelMetadata metadata;
  metadata.format_version = 1;
  metadata.feature_names = default_feature_names(feature_count);
  metadata.trained_device = Device::Cpu;
  metadata.objective = objective;
  metadata.num_classes = num_classes_u32;

  // The sections below number the stumps of all classes globally, class 0
  // first, as u32.
  if ((needs.linear || needs.categorical || needs.weights) && total_stumps > 0xFFFFFFFFull) {
    throw EngineError::contract_violation("stump count exceeds u32::MAX");
  }
  // Visits the stumps in the same class-major order as the records and numbers them 0, 1, 2…; with
  // classes of 3 and 2 stumps, class 1's stumps get indices 3 and 4.
  const auto for_each_global = [&](auto&& visit) {
    std::uint32_t global = 0;
    for (const auto& stumps : class_stumps) {
      for (const auto& stump : stumps) visit(global++, stump);
    }
  };

  with_core_errors_wrapped([&] {
    if (categorical_state) {
      sections.emplace_back(ModelSectionKind::CategoricalState,
                            encode_categorical_state_payload_v1(*categorical_state));
    }
    if (morph_metadata) {
      sections.emplace_back(ModelSectionKind::MorphMetadata, encode_morph_metadata_payload(*morph_metadata));
    }
    if (dro_metadata) sections.emplace_back(ModelSectionKind::DroMetadata, encode_dro_metadata_payload(*dro_metadata));
    if (needs.linear) {
      LinearLeafCoefficientsPayload payload;
      for_each_global([&](std::uint32_t global, const TrainedStump& stump) {
        // Only stumps with at least one linear side get an entry, and a side that is not linear
        // stays absent from it.
        if (!stump.left_value.is_linear() && !stump.right_value.is_linear()) return;
        LinearLeafEntry entry;
        entry.stump_index = global;
        if (const LinearLeaf* left = stump.left_value.as_linear()) entry.left = *left;
        if (const LinearLeaf* right = stump.right_value.as_linear()) entry.right = *right;
        payload.entries.push_back(std::move(entry));
      });
      sections.emplace_back(ModelSectionKind::LinearLeafCoefficients, encode_linear_leaf_coefficients_payload(payload));
    }
    if (needs.categorical) {
      NativeCategoricalSplitsPayload payload;
      payload.categorical_feature_indices = native_categorical_feature_indices;
      for_each_global([&](std::uint32_t global, const TrainedStump& stump) {
        if (!stump.is_categorical) return;
        // A categorical stump without a bitset is written with an empty one.
        payload.entries.push_back({global, stump.categorical_bitset.value_or(std::vector<std::uint8_t>{})});
      });
      sections.emplace_back(ModelSectionKind::NativeCategoricalSplits,
                            encode_native_categorical_splits_payload(payload));
    }
    if (needs.weights) {
      std::vector<float> weights;
      weights.reserve(total_stumps);
      // Every stump gets a weight, so the list has total_stumps entries, the exact length the
      // loader requires.
      for_each_global([&](std::uint32_t, const TrainedStump& stump) { weights.push_back(stump.weight); });
      sections.emplace_back(ModelSectionKind::DartTreeWeights, encode_dart_tree_weights_payload(weights));
    }
  });
  return call_wrapping_core(serialize_model_artifact_v1, metadata, sections);
}

MultiClassTrainedModel MultiClassTrainedModel::from_artifact_bytes(ByteSpan bytes) {
  const ParsedModelArtifactV1 parsed = call_wrapping_core(deserialize_model_artifact_v1, bytes);
  const ModelSections sections = parsed.sections;
  const ModelArtifactSection& trees = required_single_section(sections, ModelSectionKind::MultiClassTrees);
  DecodedMultiClassTrees decoded = decode_multiclass_trees_payload(trees.payload);

  MultiClassTrainedModel model;
  // The class count is taken from the length of the decoded baseline list.
  model.num_classes = decoded.baselines.size();
  model.feature_count = decoded.feature_count;
  model.class_baselines = std::move(decoded.baselines);
  model.class_stumps = std::move(decoded.class_stumps);
  // Only the objective is kept from the artifact metadata; the feature names are not read back.
  model.objective = parsed.contract.metadata.objective;
  model.categorical_state =
      call_wrapping_core(decode_optional_categorical_state_section_v1, sections, model.feature_count);
  model.morph_metadata = call_wrapping_core(decode_optional_morph_metadata_artifact_section, sections);
  model.dro_metadata = call_wrapping_core(decode_optional_dro_metadata_artifact_section, sections);

  const std::vector<std::size_t>& offsets = decoded.class_offsets;
  if (auto linear = call_wrapping_core(decode_optional_linear_leaf_coefficients_section, sections)) {
    for (auto& entry : linear->entries) {
      // Unlike apply_linear_leaf_entries, an index resolves through the class offsets to a stump
      // in its class; an index at or past the total stump count gives nullptr.
      TrainedStump* stump = stump_at(model.class_stumps, offsets, entry.stump_index);
      if (stump == nullptr) continue;  // past the last class: dropped
      if (entry.left) stump->left_value = LeafValue::linear(std::move(*entry.left));
      if (entry.right) stump->right_value = LeafValue::linear(std::move(*entry.right));
    }
  }
  if (auto splits = call_wrapping_core(decode_optional_native_categorical_splits_section, sections)) {
    model.native_categorical_feature_indices = std::move(splits->categorical_feature_indices);
    for (auto& entry : splits->entries) {
      TrainedStump* stump = stump_at(model.class_stumps, offsets, entry.stump_index);
      if (stump == nullptr) continue;  // names no stump: dropped; a later entry wins
      // Only the bitset is assigned here; the stump's other fields keep what was decoded from its
      // record.
      stump->categorical_bitset = std::move(entry.bitset);
    }
  }
  if (auto weights = call_wrapping_core(decode_optional_dart_tree_weights_section, sections)) {
    // The weight list must match the stump count exactly; a shorter or longer list is a contract
    // violation and is neither truncated nor padded.
    if (weights->size() != offsets.back()) {
      throw EngineError::contract_violation("DartTreeWeights length " + std::to_string(weights->size()) +
                                            " != stump count " + std::to_string(offsets.back()));
    }
    std::size_t g = 0;
    for (auto& stumps : model.class_stumps) {
      // g walks the classes in order, the same class-major order the saver used to write the
      // weights.
      for (auto& stump : stumps) stump.weight = (*weights)[g++];
    }
  }
  return model;
}

}  // namespace quorlane
