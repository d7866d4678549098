// The single-output trained ensemble and its artifact.
//
// A model is built once (by a boosting loop, the joint ranker or the
// loader), changed only through the builders, which consume it and hand it
// back, and saved any number of times; two saves give identical bytes.
//
// Sections written, in this order (the bytes depend on it; readers look
// sections up by kind):
//   Trees, PredictorLayout, then when present / needed: CategoricalState,
//   NodeDebugStats, NativeCategoricalSplits, MorphMetadata, DroMetadata,
//   NeutralizationMetadata, LinearLeafCoefficients, FeatureBaseline,
//   DartTreeWeights, MultiOutputLeafValues.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/artifact/byte_io.h"
#include "core/artifact/categorical_payloads.h"
#include "core/artifact/config_payloads.h"
#include "core/artifact/container.h"
#include "model/morph_payload.h"
#include "model/node_debug_stats.h"
#include "model/tree.h"

namespace quorlane {

struct TrainedModel {
  // Every split node of every tree in production order; the stumps of one
  // tree share the tree index tree_index_of(node_id).
  std::vector<TrainedStump> stumps;
  std::string objective = "squared_error";
  std::vector<std::uint32_t> native_categorical_feature_indices;
  std::optional<CategoricalStatePayloadV1> categorical_state;
  std::optional<std::vector<NodeDebugStat>> node_debug_stats;
  std::optional<MorphMetadata> morph_metadata;
  // Per-feature means of the raw training matrix, kept for linear leaves.
  std::optional<std::vector<float>> feature_baseline;
  std::optional<DroMetadata> dro_metadata;
  std::size_t feature_count = 0;
  std::optional<NeutralizationMetadata> neutralization;
  float base_score = 0.0f;

  // The largest tree index plus 1 (0 without stumps): tree indices 0 and 5
  // give 6, whatever the number of trees present.
  std::size_t rounds_completed() const noexcept;

  // Replaces the node statistics (none clears them). Every record's
  // feature_index must be below feature_count, else ContractViolation
  // "node debug stats feature_index {} exceeds feature_count {}".
  TrainedModel with_node_debug_stats(std::optional<std::vector<NodeDebugStat>> stats) &&;
  // One record per stump, in stump order, from the stump's own fields.
  TrainedModel with_node_debug_stats_from_stumps() &&;
  // Replaces the categorical state (none clears it) after validating it
  // against feature_count; a failure is EngineError::Core.
  TrainedModel with_categorical_state(std::optional<CategoricalStatePayloadV1> state) &&;

  ByteVector to_artifact_bytes() const;

  // Rebuilds a model from artifact bytes; from_artifact_bytes uses
  // ArtifactCompatibilityMode::LegacyCompatible.
  static TrainedModel from_artifact_bytes(ByteSpan bytes);
  static TrainedModel from_artifact_bytes_with_mode(ByteSpan bytes, ArtifactCompatibilityMode mode);
};

// The metadata feature names "f0", "f1", ... of a model with feature_count features.
std::vector<std::string> default_feature_names(std::size_t feature_count);

// True when |weight - 1| > 2^-23 (a NaN weight does not count): only when
// some stump's weight does do the weights travel in a DartTreeWeights section.
inline bool weight_needs_section(float weight) noexcept {
  constexpr float kF32Epsilon = 1.1920929e-7f;  // 2^-23
  return std::fabs(weight - 1.0f) > kF32Epsilon;
}
bool stump_weights_need_section(std::span<const TrainedStump> stumps) noexcept;

// Which stump-dependent sections a stump list needs, found in one pass: the
// stumps of a large model fill tens of megabytes, so every extra scan costs
// about as much as encoding them.
struct StumpSectionNeeds {
  bool linear = false;        // some side is a linear leaf
  bool categorical = false;   // some stump splits natively on a category
  bool weights = false;       // some weight differs from 1 (weight_needs_section)
  bool multi_output = false;  // some stump carries per-output values

  StumpSectionNeeds& add(const TrainedStump& stump) noexcept;
};
StumpSectionNeeds stump_section_needs(std::span<const TrainedStump> stumps) noexcept;

// Trees payload (exactly 16 + 32n bytes):
//   u32 format_version (1), u32 feature_count, u32 stump_count n, f32 base_score,
//   n stump records
ByteVector encode_trained_model_payload(const TrainedModel& model);
// A model holding only what the payload carries: the stumps, feature_count
// and base_score; objective "squared_error", every optional part absent.
TrainedModel decode_trained_model_payload(ByteSpan payload);
// PredictorLayout payload: 1, feature_count, threshold mode 1.
ByteVector encode_predictor_layout_payload(const TrainedModel& model);
ByteVector encode_predictor_layout_payload(std::size_t feature_count);

}  // namespace quorlane
