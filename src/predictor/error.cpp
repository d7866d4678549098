/*
 * Builds PredictorError values; a wrapped CoreError is kept, and its display text, read before the
 * move, becomes the message.
 */
#include "predictor/error.h"

namespace quorlane {

PredictorError::PredictorError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

PredictorError::PredictorError(CoreError core) : kind_(Kind::Core), message_(core.display()), core_(std::move(core)) {}

}  // namespace quorlane
