// The soft-max multiclass ensemble: one initial score and one list of trees
// per class, and its artifact.
//
// Sections written, in this order: MultiClassTrees, PredictorLayout, then
// when present / needed CategoricalState, MorphMetadata, DroMetadata,
// LinearLeafCoefficients, NativeCategoricalSplits, DartTreeWeights. The last
// three address stumps by global index: class-major, class 0's stumps first.
//
// MultiClassTrees payload (exactly 12 + 8K + 32 * sum(c) bytes):
//   u32 format_version (1), u32 K, u32 feature_count, K x f32 baselines,
//   K x u32 stump counts c_k, then the stump records class after class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/categorical_payloads.h"
#include "core/artifact/config_payloads.h"
#include "model/morph_payload.h"
#include "model/tree.h"

namespace quorlane {

struct MultiClassTrainedModel {
  std::vector<float> class_baselines;                // one per class
  std::vector<std::vector<TrainedStump>> class_stumps;  // one list per class; tree index tree_index_of(node_id) within the class
  std::string objective = "multiclass_softmax";
  std::optional<CategoricalStatePayloadV1> categorical_state;
  std::optional<MorphMetadata> morph_metadata;
  std::optional<DroMetadata> dro_metadata;
  std::size_t num_classes = 0;
  std::size_t feature_count = 0;
  // Features the trees split natively as categorical; saved with the
  // stumps' bitsets in the NativeCategoricalSplits section.
  std::vector<std::uint32_t> native_categorical_feature_indices;

  // The largest tree index over the stumps of every class, plus 1; 0 without
  // stumps. A warm start continues at this index, so no class may reuse one.
  std::size_t rounds_completed() const noexcept;

  // Replaces the categorical state after validating it against
  // feature_count; a failure is EngineError::Core.
  MultiClassTrainedModel with_categorical_state(std::optional<CategoricalStatePayloadV1> state) &&;

  // class_baselines and class_stumps must both hold num_classes entries.
  ByteVector to_artifact_bytes() const;
  static MultiClassTrainedModel from_artifact_bytes(ByteSpan bytes);
};

}  // namespace quorlane
