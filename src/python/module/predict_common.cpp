/*
 * Shared by the scoring functions: loading a Predictor from artifact bytes, with an optional
 * strict precheck, and turning float vectors into Python lists. In strict mode the bytes are first
 * loaded through TrainedModel in Strict mode only to collect a failure message. A failure becomes
 * a RuntimeError, with a hint added for multiclass artifacts. On success, or without strict, the
 * Predictor is loaded from the same bytes.
 */
#include "python/module/predict_common.h"

#include <algorithm>
#include <string>

#include "core/artifact/container.h"
#include "model/error.h"
#include "model/trained_model.h"
#include "python/binding/errors.h"
#include "python/binding/to_python.h"

namespace quorlane::module {

namespace {

// A multiclass artifact has no Trees section, so the strict check always
// refuses it; the refusal then says how such an artifact loads.
bool is_multiclass_artifact(ByteSpan artifact_bytes) {
  // A parse failure returns false, so the error message simply leaves out the multiclass hint.
  try {
    const ParsedModelArtifactV1 parsed = deserialize_model_artifact_v1(artifact_bytes);
    return std::any_of(parsed.sections.begin(), parsed.sections.end(), [](const ModelArtifactSection& section) {
      return section.kind == ModelSectionKind::MultiClassTrees;
    });
  } catch (const CoreError&) {
    return false;
  }
}

}  // namespace

Predictor load_predictor_from_artifact_impl(ByteSpan artifact_bytes, bool strict) {
  if (strict) {
    std::string failure;
    try {
      // The loaded model is thrown away; this call only decides whether the strict load succeeds.
      TrainedModel::from_artifact_bytes_with_mode(artifact_bytes, ArtifactCompatibilityMode::Strict);
    } catch (const EngineError& error) {
      failure = error.display();
    } catch (const CoreError& error) {
      // A CoreError is wrapped in an EngineError so both kinds of failure are displayed the same
      // way.
      failure = EngineError(error).display();
    }
    if (!failure.empty()) {
      if (is_multiclass_artifact(artifact_bytes)) {
        failure += "; multiclass artifacts load with NativePredictorHandle(artifact_bytes, strict=False)";
      }
      throw py::PyError(PyExc_RuntimeError, "canonical predictor path requires strict dual-section artifact: " + failure);
    }
  }
  // After passing the strict check, the bytes are parsed a second time, this time by Predictor.
  return Predictor::from_artifact_bytes(artifact_bytes);
}

// Each float becomes a Python float, in the vector's order.
py::PyRef float_list(const std::vector<float>& values) {
  return py::py_list(values, [](float value) { return py::py_float(value); });
}

}  // namespace quorlane::module
