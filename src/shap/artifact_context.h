// What an explanation reads from artifact bytes: the feature names and one
// single-output model per output.
//
// Three kinds of artifact are recognised. A single-output artifact gives
// its model. A multiclass artifact (metadata num_classes) gives one model
// per class, with the class baseline as base score. A joint multi-output
// artifact, whose split nodes carry one absolute value per output and side,
// gives one model per output in which every side holds its difference from
// the parent side leading to it, as in any single-output tree.
//
// Every failure is ShapError::Runtime; the texts of the container parser,
// the section readers and the model loaders pass through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/byte_io.h"
#include "model/trained_model.h"

namespace quorlane {

struct ArtifactShapContext {
  std::vector<std::string> feature_names;  // the metadata's names, in order
  std::vector<TrainedModel> models;        // one per output, in output order
};

// In this order: container parse; for artifacts that are neither joint
// (MultiOutputLeafValues section) nor multiclass, the legacy-compatible
// section rule; the model load; names versus model feature count; then for
// multiclass the FeatureBaseline section (the loader has applied the
// NativeCategoricalSplits and DartTreeWeights sections), for the others the
// base scores of a joint objective and the per-output split.
ArtifactShapContext load_artifact_context(ByteSpan artifact_bytes);

// The base scores of an objective "joint_multi_output:...|baselines=a,b,...":
// the text after the first "|baselines=", split at every comma, each piece
// parsed whole as an f32. Nothing for any other objective. A piece that does
// not parse fails with "Failed to parse |baselines= field in objective
// metadata string: {reason}".
std::optional<std::vector<float>> parse_joint_base_scores(std::string_view objective);

// One model per output of a model whose first stump carries per-output
// values (K = its left vector's length); the loaded model alone otherwise.
// Output k's base score is base_scores[k] when there is one.
std::vector<TrainedModel> split_joint_model(TrainedModel model, const std::optional<std::vector<float>>& base_scores);

}  // namespace quorlane
