#include "shap/artifact_context.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/artifact/container.h"
#include "core/artifact/vector_payloads.h"
#include "core/number_text.h"
#include "model/error.h"
#include "model/joint_objective_text.h"
#include "model/multiclass_model.h"
#include "model/node_id.h"
#include "shap/error.h"

namespace quorlane {
namespace {

constexpr std::string_view kJointPrefix = "joint_multi_output:";
constexpr std::string_view kBaselinesMarker = "|baselines=";

// One base score: an optional sign, then a decimal number or inf, infinity
// or nan in any letter case, nothing else. The grammar is checked here; the
// value is the correctly rounded f32 of the C locale's strtof (out-of-range
// magnitudes give an infinity or a subnormal / zero, never an error).
float parse_base_score(std::string_view piece) {
  const std::string prefix = "Failed to parse |baselines= field in objective metadata string: ";
  if (piece.empty()) throw ShapError::runtime(prefix + "cannot parse float from empty string");
  std::string_view body = piece;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  const bool word = equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity") ||
                    equals_ignoring_ascii_case(body, "nan");
  if (!word && !is_decimal_literal(body)) throw ShapError::runtime(prefix + "invalid float literal");
  return strtof_c_locale(std::string(piece), nullptr);
}

// ShapError::Runtime carrying the display text of a reader or loader error.
template <typename Fn>
auto runtime_on_failure(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const CoreError& error) {
    throw ShapError::runtime(error.what());
  } catch (const EngineError& error) {
    throw ShapError::runtime(error.what());
  }
}

void check_feature_count(std::size_t names, std::size_t model_features) {
  if (names != model_features) {
    throw ShapError::runtime("metadata feature count " + std::to_string(names) +
                             " does not match model feature count " + std::to_string(model_features));
  }
}

std::vector<TrainedModel> multiclass_models(ByteSpan bytes, const ParsedModelArtifactV1& parsed) {
  MultiClassTrainedModel multiclass = runtime_on_failure([&] { return MultiClassTrainedModel::from_artifact_bytes(bytes); });
  check_feature_count(parsed.contract.metadata.feature_names.size(), multiclass.feature_count);
  const ModelSections sections = parsed.sections;
  std::optional<std::vector<float>> baseline =
      runtime_on_failure([&] { return decode_optional_feature_baseline_section(sections); });
  // A baseline of another length is dropped without a message.
  if (baseline && baseline->size() != multiclass.feature_count) baseline.reset();
  // The multiclass loader has already put the NativeCategoricalSplits bitsets
  // onto the stumps (one running index over all classes, class 0 first) and
  // kept the section's feature list.
  std::vector<TrainedModel> models;
  models.reserve(multiclass.class_stumps.size());
  for (std::size_t c = 0; c < multiclass.class_stumps.size(); ++c) {
    TrainedModel model;
    model.stumps = std::move(multiclass.class_stumps[c]);
    model.objective = multiclass.objective;
    model.native_categorical_feature_indices = multiclass.native_categorical_feature_indices;
    model.categorical_state = multiclass.categorical_state;
    model.morph_metadata = multiclass.morph_metadata;
    model.feature_baseline = baseline;
    model.dro_metadata = multiclass.dro_metadata;
    model.feature_count = multiclass.feature_count;
    model.base_score = multiclass.class_baselines[c];
    models.push_back(std::move(model));
  }
  return models;
}

}  // namespace

std::optional<std::vector<float>> parse_joint_base_scores(std::string_view objective) {
  if (!objective.starts_with(kJointPrefix)) return std::nullopt;
  const std::size_t marker = objective.find(kBaselinesMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = objective.substr(marker + kBaselinesMarker.size());
  std::vector<float> scores;
  while (true) {
    const std::size_t comma = rest.find(',');
    scores.push_back(parse_base_score(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return scores;
}

std::vector<TrainedModel> split_joint_model(TrainedModel model, const std::optional<std::vector<float>>& base_scores) {
  std::vector<TrainedModel> models;
  if (model.stumps.empty() || !model.stumps.front().multi_output_values) {
    models.push_back(std::move(model));
    return models;
  }
  const std::size_t outputs = model.stumps.front().multi_output_values->first.size();
  // The per-output vectors leave the stumps first, so that each output copies
  // only the model's structure.
  std::vector<std::optional<std::pair<std::vector<float>, std::vector<float>>>> values(model.stumps.size());
  for (std::size_t i = 0; i < model.stumps.size(); ++i) {
    values[i] = std::move(model.stumps[i].multi_output_values);
    model.stumps[i].multi_output_values.reset();
  }
  // (tree, local id) -> the last stump with per-output values at that node.
  std::unordered_map<std::uint32_t, std::size_t> node_stump;
  for (std::size_t i = 0; i < model.stumps.size(); ++i) {
    if (values[i]) node_stump[model.stumps[i].node_id] = i;
  }
  models.reserve(outputs);
  for (std::size_t k = 0; k < outputs; ++k) {
    TrainedModel output = model;
    for (std::size_t i = 0; i < output.stumps.size(); ++i) {
      if (!values[i]) continue;
      TrainedStump& stump = output.stumps[i];
      const std::uint32_t local = local_node_id(stump.node_id);
      float parent = 0.0f;
      if (local != 0) {
        const std::uint32_t parent_id = (stump.node_id - local) | ((local - 1) / 2);
        const auto found = node_stump.find(parent_id);
        if (found != node_stump.end()) {
          const auto& [left, right] = *values[found->second];
          parent = local % 2 == 1 ? left[k] : right[k];
        }
      }
      const auto& [left, right] = *values[i];
      stump.left_value = LeafValue::constant(left[k] - parent);
      stump.right_value = LeafValue::constant(right[k] - parent);
    }
    if (base_scores && k < base_scores->size()) output.base_score = (*base_scores)[k];
    models.push_back(std::move(output));
  }
  return models;
}

ArtifactShapContext load_artifact_context(ByteSpan artifact_bytes) {
  const ParsedModelArtifactV1 parsed =
      runtime_on_failure([&] { return deserialize_model_artifact_v1(artifact_bytes); });
  const ModelMetadata& metadata = parsed.contract.metadata;
  const ModelSections sections = parsed.sections;
  bool joint = false;
  for (const ModelArtifactSection& section : sections) {
    joint = joint || section.kind == ModelSectionKind::MultiOutputLeafValues;
  }
  if (!joint && !metadata.num_classes) {
    const RequiredSectionCompatibilityReport report = required_section_compatibility_report(sections);
    if (!report.legacy_compatible) {
      throw ShapError::runtime(format_required_section_mode_error(report, ArtifactCompatibilityMode::LegacyCompatible));
    }
  }
  ArtifactShapContext context;
  if (metadata.num_classes) {
    context.models = multiclass_models(artifact_bytes, parsed);
  } else {
    TrainedModel model = runtime_on_failure([&] {
      return TrainedModel::from_artifact_bytes_with_mode(artifact_bytes, ArtifactCompatibilityMode::LegacyCompatible);
    });
    check_feature_count(metadata.feature_names.size(), model.feature_count);
    const std::optional<std::vector<float>> base_scores = parse_joint_base_scores(metadata.objective);
    // A joint model without a split has no per-output values to count its
    // outputs by; its objective text gives K, and each output explains to
    // its expected value alone.
    const std::optional<std::size_t> joint_outputs = joint_objective_output_count(metadata.objective);
    if (model.stumps.empty() && joint_outputs && *joint_outputs > 1) {
      context.models.assign(*joint_outputs, model);
    } else {
      context.models = split_joint_model(std::move(model), base_scores);
    }
  }
  context.feature_names = metadata.feature_names;
  return context;
}

}  // namespace quorlane
