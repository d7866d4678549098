// Loading: the container, the scoring sections and the compaction of the
// trees. Payload checks and texts are those of the trained-model loader; its
// contract violations become PredictorError::InvalidModel here and the core
// codecs' errors pass through as PredictorError::Core.
#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/artifact/categorical_payloads.h"
#include "core/artifact/container.h"
#include "core/artifact/vector_payloads.h"
#include "model/error.h"
#include "model/joint_objective_text.h"
#include "model/linear_leaf_payload.h"
#include "model/multiclass_trees_framing.h"
#include "model/node_id.h"
#include "model/payload_readers.h"
#include "model/stump_record.h"
#include "predictor/predictor.h"

namespace quorlane {
namespace {

constexpr std::uint64_t kTreesHeaderSize = 16;

// Runs an engine payload helper and reports its contract violation as an
// invalid model with the same text.
template <typename Fn>
auto as_invalid_model(Fn&& fn) -> decltype(fn()) {
  // Only an EngineError is converted; any other exception passes through unchanged. The return
  // type is decltype(fn()), so a helper that returns a reference keeps it: the lambda used to find
  // the Trees section hands back the section itself, not a copy.
  try {
    return fn();
  } catch (const EngineError& error) {
    throw PredictorError::invalid_model(error.message());
  }
}

// Runs a core codec and wraps its error unchanged.
template <typename Fn>
auto as_core(Fn&& fn) -> decltype(fn()) {
  // Only a CoreError is wrapped; an EngineError or any other exception thrown inside fn passes
  // through untouched.
  try {
    return fn();
  } catch (const CoreError& error) {
    throw PredictorError(error);
  }
}

// Any EngineError from the engine's reader becomes an invalid-model error with the reader's own
// text.
std::uint32_t read_u32(ByteSpan payload, std::size_t offset) {
  return as_invalid_model([&] { return read_u32_le(payload, offset); });
}

float read_f32(ByteSpan payload, std::size_t offset) {
  return as_invalid_model([&] { return read_f32_le(payload, offset); });
}

std::string duplicate_required(ModelSectionKind kind) {
  return "model artifact contains duplicate required " + section_kind_name(kind) + " sections";
}

// A joint multi-output model stores output 0's absolute node values as its
// side values, where a single-output walk adds differences along the path:
// scoring it here would give numbers the model never meant. One without a
// split has no MultiOutputLeafValues section; its objective text still says
// what it is, and its scores are the baselines that only the joint handle
// is given.
void refuse_joint_model(ModelSections sections, std::string_view objective) {
  // The section check runs before the objective check, so a joint model with splits always gets
  // the MultiOutputLeafValues message; only a split-less one reaches the objective test.
  const std::string_view load_with = "load it with JointPredictorHandle(artifact_bytes, baselines, feature_count)";
  for (const auto& section : sections) {
    if (section.kind != ModelSectionKind::MultiOutputLeafValues) continue;
    throw PredictorError::invalid_model(
        "model artifact carries a MultiOutputLeafValues section (a joint multi-output model); " +
        std::string(load_with));
  }
  // A joint_objective_output_count result that tests true, such as a non-zero output count, marks
  // the objective as a joint one even when no tree section says so.
  if (joint_objective_output_count(objective)) {
    throw PredictorError::invalid_model("model artifact is a joint multi-output model without splits (objective " +
                                        std::string(objective) + "); " + std::string(load_with));
  }
}

// One stump from its 32-byte record (proven present by the caller). Gain
// and row counts are not kept.
PredictorStump stump_from(const std::uint8_t* record) {
  // Only the fields copied here reach the predictor; anything else in the record is dropped.
  const StumpRecord decoded = read_stump_record(record);
  PredictorStump stump;
  stump.node_id = decoded.node_id;
  stump.node.feature_index = decoded.feature_index;
  // Bin numbers up to 65535 are exact in f32.
  stump.node.threshold = static_cast<float>(decoded.threshold_bin);
  stump.node.left_value = decoded.left_value;
  stump.node.right_value = decoded.right_value;
  stump.node.default_left = decoded.default_left;
  stump.node.is_categorical = decoded.is_categorical;
  return stump;
}

struct DecodedTrees {
  std::uint32_t feature_count = 0;
  float base_score = 0.0f;
  std::vector<PredictorStump> stumps;
};

DecodedTrees decode_trained_model_payload(ByteSpan payload) {
  // The header's four fields, at offsets 0, 4, 8 and 12, are read only after this size check, so
  // each read stays inside the 16 bytes.
  if (payload.size() < kTreesHeaderSize) throw PredictorError::invalid_model("model payload too small");
  const std::uint32_t version = read_u32(payload, 0);
  if (version != 1) {
    throw PredictorError::invalid_model("unsupported model payload format version " + std::to_string(version));
  }
  DecodedTrees decoded;
  decoded.feature_count = read_u32(payload, 4);
  const std::uint32_t count = read_u32(payload, 8);
  decoded.base_score = read_f32(payload, 12);
  // The product is taken in 64 bits so a count near 2^32 cannot wrap. For example, 3 stumps of 32
  // bytes each expect 16 + 96 = 112 bytes. The equality test rejects both short payloads and
  // trailing bytes.
  const std::uint64_t expected = kTreesHeaderSize + static_cast<std::uint64_t>(kStumpRecordSize) * count;
  if (payload.size() != expected) {
    throw PredictorError::invalid_model("model payload length " + std::to_string(payload.size()) +
                                        " does not match expected " + std::to_string(expected));
  }
  // Every stump reads its record at 16 + 32 * i, which the exact length check has already proven
  // lies inside the payload.
  decoded.stumps.reserve(count);  // bounded: the length matches exactly
  for (std::uint32_t i = 0; i < count; ++i) {
    decoded.stumps.push_back(stump_from(payload.data() + kTreesHeaderSize + kStumpRecordSize * i));
  }
  return decoded;
}

struct DecodedMultiClassTrees {
  std::uint32_t feature_count = 0;
  std::vector<float> baselines;
  std::vector<std::vector<PredictorStump>> class_stumps;
  std::vector<std::size_t> class_offsets;  // K + 1 global stump offsets
};

// Only the framing read is converted to an invalid model here; read_class_records runs outside
// as_invalid_model, so its errors keep their own type.
DecodedMultiClassTrees decode_multiclass_trees_payload(ByteSpan payload) {
  MultiClassTreesFraming framing = as_invalid_model([&] { return read_multiclass_trees_framing(payload); });
  DecodedMultiClassTrees decoded;
  decoded.feature_count = framing.feature_count;
  decoded.baselines = std::move(framing.baselines);
  decoded.class_stumps = read_class_records<PredictorStump>(
      payload, framing,
      [](std::vector<PredictorStump>& stumps, const std::uint8_t* record) { stumps.push_back(stump_from(record)); });
  decoded.class_offsets = std::move(framing.class_offsets);
  return decoded;
}

LinearLeafCompact linear_leaf_to_compact(const LinearLeaf& leaf) {
  LinearLeafCompact compact;
  compact.coefficients = leaf.coefficients;
  // assign converts each stored index to the element type of the compact leaf, one by one.
  compact.feature_indices.assign(leaf.feature_indices.begin(), leaf.feature_indices.end());
  compact.intercept = leaf.intercept;
  return compact;
}

// Each side is optional: a missing left or right leaves that side of the node as it was.
void apply_linear_sides(PredictorTreeNode& node, const LinearLeafEntry& entry) {
  if (entry.left) node.left_linear = linear_leaf_to_compact(*entry.left);
  if (entry.right) node.right_linear = linear_leaf_to_compact(*entry.right);
}

std::size_t resolve_layout(ModelSections sections, std::size_t metadata_feature_count) {
  return as_invalid_model([&] { return resolve_predictor_layout(sections, metadata_feature_count, true); });
}

// Gives each tree appended from `stumps` (forest.trees from `first_tree` on,
// in the order of `tree_indices`) the weight of its first stump in record
// order; `weights` holds one entry per stump of `stumps`.
void apply_tree_weights(CompactForest& forest, std::size_t first_tree, const std::vector<std::uint32_t>& tree_indices,
                        std::span<const PredictorStump> stumps, std::span<const float> weights) {
  // Maps each tree index to its position in tree_indices, which is also its offset from first_tree
  // in forest.trees. If a stump names a tree missing from the map, at() throws std::out_of_range.
  std::map<std::uint32_t, std::size_t> position_of;
  for (std::size_t t = 0; t < tree_indices.size(); ++t) position_of.emplace(tree_indices[t], t);
  std::vector<bool> weighted(tree_indices.size(), false);
  for (std::size_t s = 0; s < stumps.size(); ++s) {
    const std::size_t t = position_of.at(tree_index_of(stumps[s].node_id));
    // Only the first stump of each tree sets the weight; later stumps of that tree are skipped,
    // even if their weights differ. For example, stumps of trees 5, 5 and 7 with weights 0.5, 0.9
    // and 1.0 give tree 5 the weight 0.5 and tree 7 the weight 1.0.
    if (weighted[t]) continue;
    weighted[t] = true;
    set_tree_weight(forest, forest.trees[first_tree + t], weights[s]);
  }
}

void check_layout_matches_metadata(std::size_t layout, std::size_t metadata) {
  if (layout != metadata) {
    throw PredictorError::invalid_model("predictor layout feature_count " + std::to_string(layout) +
                                        " does not match metadata feature count " + std::to_string(metadata));
  }
}

}  // namespace

class PredictorLoader {
 public:
  static Predictor load(ByteSpan bytes) {
    // The steps run in a fixed order. The container is parsed first, then joint models are refused
    // before any tree payload is decoded. The categorical state section is decoded only to check
    // it; its result is discarded.
    ParsedModelArtifactV1 parsed = as_core([&] { return deserialize_model_artifact_v1(bytes); });
    const ModelSections sections = parsed.sections;
    const std::size_t metadata_features = parsed.contract.metadata.feature_names.size();
    refuse_joint_model(sections, parsed.contract.metadata.objective);
    as_core([&] { return decode_optional_categorical_state_section_v1(sections, metadata_features); });

    std::size_t multiclass_sections = 0;
    const ModelArtifactSection* multiclass = nullptr;
    for (const auto& section : sections) {
      if (section.kind != ModelSectionKind::MultiClassTrees) continue;
      ++multiclass_sections;
      multiclass = &section;
    }
    // One MultiClassTrees section selects the multi-class path and none selects the single-output
    // path. Two or more are refused, instead of the last one silently winning.
    if (multiclass_sections >= 2) {
      throw PredictorError::invalid_model(duplicate_required(ModelSectionKind::MultiClassTrees));
    }
    Predictor predictor;
    if (multiclass != nullptr) {
      load_multiclass(predictor, sections, multiclass->payload, metadata_features);
    } else {
      load_single_output(predictor, sections, metadata_features);
    }
    // The metadata is moved only after both loaders have run. Until then they work from
    // metadata_features, a count copied at the start.
    predictor.metadata_ = std::move(parsed.contract.metadata);
    return predictor;
  }

 private:
  static void load_single_output(Predictor& predictor, ModelSections sections, std::size_t metadata_features) {
    const RequiredSectionCompatibilityReport report = required_section_compatibility_report(sections);
    // Single-output artifacts must pass the legacy-compatible section check before the Trees
    // section is looked up.
    if (!report.legacy_compatible) {
      throw PredictorError::invalid_model(
          format_required_section_mode_error(report, ArtifactCompatibilityMode::LegacyCompatible));
    }
    const ModelArtifactSection& trees_section =
        as_invalid_model([&]() -> const ModelArtifactSection& { return required_single_section(sections, ModelSectionKind::Trees); });
    const std::size_t layout_features = resolve_layout(sections, metadata_features);
    DecodedTrees decoded = decode_trained_model_payload(trees_section.payload);
    std::vector<PredictorStump>& stumps = decoded.stumps;

    // Bitsets and linear sides are attached to the stumps before compaction, so
    // append_compact_trees copies them into the forest. An entry whose stump_index lies past the
    // stump list is ignored.
    if (auto splits = as_core([&] { return decode_optional_native_categorical_splits_section(sections); })) {
      for (auto& entry : splits->entries) {
        if (entry.stump_index < stumps.size()) stumps[entry.stump_index].node.categorical_bitset = std::move(entry.bitset);
      }
    }
    if (auto linear = as_core([&] { return decode_optional_linear_leaf_coefficients_section(sections); })) {
      for (const auto& entry : linear->entries) {
        if (entry.stump_index < stumps.size()) apply_linear_sides(stumps[entry.stump_index].node, entry);
      }
    }

    CompactForest forest = make_empty_forest();
    const std::vector<std::uint32_t> tree_indices = append_compact_trees(forest, stumps);

    if (auto weights = as_core([&] { return decode_optional_dart_tree_weights_section(sections); })) {
      // There is one weight per stump, not per tree; apply_tree_weights then picks each tree's
      // weight from its first stump.
      if (weights->size() != stumps.size()) {
        throw PredictorError::invalid_model("DartTreeWeights length " + std::to_string(weights->size()) +
                                            " != stump count " + std::to_string(stumps.size()));
      }
      apply_tree_weights(forest, 0, tree_indices, stumps, *weights);
    }

    // These checks run after the forest is built. The layout must first equal the metadata count,
    // then the payload's own feature_count must equal the layout.
    check_layout_matches_metadata(layout_features, metadata_features);
    if (decoded.feature_count != layout_features) {
      throw PredictorError::invalid_model("trees payload feature_count " + std::to_string(decoded.feature_count) +
                                          " does not match predictor layout feature_count " +
                                          std::to_string(layout_features));
    }
    predictor.base_score_ = decoded.base_score;
    predictor.forest_ = std::move(forest);
  }

  static void load_multiclass(Predictor& predictor, ModelSections sections, ByteSpan payload,
                              std::size_t metadata_features) {
    const std::size_t layout_features = resolve_layout(sections, metadata_features);
    DecodedMultiClassTrees decoded = decode_multiclass_trees_payload(payload);
    const std::size_t classes = decoded.class_stumps.size();

    // Global stump numbers run class-major: class k starts at starts[k].
    const std::vector<std::size_t>& starts = decoded.class_offsets;
    // Maps a class-major global stump number to its stump. Take starts = [0, 3, 5] with two
    // classes. Global 4: the search over [0, 3] stops past 3, so k = 1 and the local index is 4 -
    // 3 = 1. Global 5 is not below starts[2] = 5, so the result is nullptr and the entry is
    // skipped. Leaving the last offset out of the search keeps k below classes.
    auto locate = [&](std::uint64_t global) -> PredictorStump* {
      if (global >= starts[classes]) return nullptr;
      const auto end = std::upper_bound(starts.begin(), starts.end() - 1, global);
      const std::size_t k = static_cast<std::size_t>(end - starts.begin()) - 1;
      return &decoded.class_stumps[k][global - starts[k]];
    };

    if (auto splits = as_core([&] { return decode_optional_native_categorical_splits_section(sections); })) {
      std::map<std::uint32_t, std::vector<std::uint8_t>> bitsets;
      // Collecting into the map first means a later entry for the same stump_index replaces an
      // earlier one. The bitsets are then applied in ascending index order.
      for (auto& entry : splits->entries) bitsets[entry.stump_index] = std::move(entry.bitset);
      for (const auto& [index, bitset] : bitsets) {
        if (PredictorStump* stump = locate(index)) stump->node.categorical_bitset = bitset;
      }
    }
    check_layout_matches_metadata(layout_features, metadata_features);
    if (decoded.feature_count != layout_features) {
      // The message prints metadata_features, which the check just above has proven equal to
      // layout_features.
      throw PredictorError::invalid_model("multiclass trees feature_count " + std::to_string(decoded.feature_count) +
                                          " does not match metadata feature count " +
                                          std::to_string(metadata_features));
    }
    if (auto linear = as_core([&] { return decode_optional_linear_leaf_coefficients_section(sections); })) {
      for (const auto& entry : linear->entries) {
        if (PredictorStump* stump = locate(entry.stump_index)) apply_linear_sides(stump->node, entry);
      }
    }

    // One weight per stump, class-major like the other global indices.
    const auto weights = as_core([&] { return decode_optional_dart_tree_weights_section(sections); });
    // starts[classes] is the total stump count over all classes, so the weights must match it
    // exactly.
    if (weights && weights->size() != starts[classes]) {
      throw PredictorError::invalid_model("DartTreeWeights length " + std::to_string(weights->size()) +
                                          " != stump count " + std::to_string(starts[classes]));
    }

    CompactForest forest = make_empty_forest();
    // class_tree_offsets_ ends with classes + 1 entries that count compact trees, not stumps.
    // class_trees(k) returns the trees from offsets[k] up to offsets[k + 1].
    predictor.class_tree_offsets_.reserve(classes + 1);
    predictor.class_tree_offsets_.push_back(0);
    for (std::size_t k = 0; k < classes; ++k) {
      const std::size_t first_tree = forest.trees.size();
      const std::vector<std::uint32_t> tree_indices = append_compact_trees(forest, decoded.class_stumps[k]);
      if (weights) {
        // Class k's weights start at its global stump offset starts[k], matching the class-major
        // numbering of the weights section.
        const std::span<const float> class_weights(weights->data() + starts[k], decoded.class_stumps[k].size());
        apply_tree_weights(forest, first_tree, tree_indices, decoded.class_stumps[k], class_weights);
      }
      predictor.class_tree_offsets_.push_back(forest.trees.size());
    }
    // Setting num_classes_ is what makes trees() return an empty span and the batch scorer use the
    // per-class groups. base_score_ is zeroed because each class starts from its baseline instead.
    predictor.num_classes_ = classes;
    predictor.class_baselines_ = std::move(decoded.baselines);
    predictor.base_score_ = 0.0f;
    predictor.forest_ = std::move(forest);
  }
};

Predictor Predictor::from_artifact_bytes(ByteSpan bytes) { return PredictorLoader::load(bytes); }

}  // namespace quorlane
