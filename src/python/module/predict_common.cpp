#include "python/module/predict_common.h"

#include <string>

#include "model/error.h"
#include "model/trained_model.h"
#include "python/binding/errors.h"
#include "python/binding/to_python.h"

namespace quorlane::module {

Predictor load_predictor_from_artifact_impl(ByteSpan artifact_bytes, bool strict) {
  if (strict) {
    std::string failure;
    try {
      TrainedModel::from_artifact_bytes_with_mode(artifact_bytes, ArtifactCompatibilityMode::Strict);
    } catch (const EngineError& error) {
      failure = error.display();
    } catch (const CoreError& error) {
      failure = EngineError(error).display();
    }
    if (!failure.empty()) {
      throw py::PyError(PyExc_RuntimeError, "canonical predictor path requires strict dual-section artifact: " + failure);
    }
  }
  return Predictor::from_artifact_bytes(artifact_bytes);
}

py::PyRef float_list(const std::vector<float>& values) {
  return py::py_list(values, [](float value) { return py::py_float(value); });
}

}  // namespace quorlane::module
