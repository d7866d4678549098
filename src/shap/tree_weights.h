// Folding tree weights into side values.
//
// A stump's weight multiplies both of its side values in every tree walk.
// The explanation algorithms read constant sides as they stand, so a model
// whose weights differ from 1 is explained through a copy whose constant
// sides carry them. A linear side cannot carry its weight: the predictor
// multiplies the side's f32 sum by the weight, and scaled coefficients round
// differently wherever the terms cancel. It keeps its leaf, and its stump
// keeps the weight, which linear_side_output applies (linear_terms.h).
#pragma once

#include <span>

#include "model/trained_model.h"

namespace quorlane {

// Some stump's weight w has |w - 1| > FLT_EPSILON.
bool model_needs_weight_rescale(std::span<const TrainedStump> stumps) noexcept;

// A copy of the model in which every stump whose weight w is not within
// FLT_EPSILON of 1 has each constant side multiplied by w in f32; such a
// stump then has weight 1, unless one of its sides is linear (that side and
// the weight are kept as stored). The other stumps are copied as stored.
TrainedModel scale_model_by_tree_weight(const TrainedModel& model);

}  // namespace quorlane
