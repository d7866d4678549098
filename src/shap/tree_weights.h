// Folding tree weights into side values.
//
// A stump's weight multiplies both of its side values in every tree walk.
// The explanation algorithms ignore weights, so a model whose weights differ
// from 1 is explained through a copy whose side values carry them.
#pragma once

#include <span>

#include "model/trained_model.h"

namespace quorlane {

// Some stump's weight w has |w - 1| > FLT_EPSILON.
bool model_needs_weight_rescale(std::span<const TrainedStump> stumps) noexcept;

// A copy of the model in which every stump not within FLT_EPSILON of 1 has both
// sides multiplied by w in f32 (a linear side: every coefficient and the
// intercept) and weight 1; the other stumps are copied as stored.
TrainedModel scale_model_by_tree_weight(const TrainedModel& model);

}  // namespace quorlane
