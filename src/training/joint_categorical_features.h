// The native categorical features of the joint training function: columns
// of dense zero-based integer category ids whose bins become the ids.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "engine/joint/tree_builder.h"

namespace quorlane {

// Only with a non-empty index list and max_cat_threshold > 0 (else none,
// without any check). For each listed column c, in order (a column listed
// twice is handled twice): c must be below feature_count; every finite value
// must be an integer (within 2^-23); a column of K distinct ids with
// 2 <= K <= min(64, max_cat_threshold) must hold exactly 0..K-1, and then its
// bins are rewritten to the ids (the missing bin for NaN), the matrix's
// max_bin is raised to at least K - 1 and (c, K) is listed. Other columns stay
// ordinary binned features. Refusals throw JointTrainingError.
std::vector<JointCategoricalFeature> resolve_joint_categorical_features(
    std::span<const float> x_values, std::size_t row_count, std::size_t feature_count,
    std::span<const std::size_t> indices, std::size_t max_cat_threshold, BinnedMatrix& binned);

}  // namespace quorlane
