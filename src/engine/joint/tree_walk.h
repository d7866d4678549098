// Adding joint trees to the per-output training predictions.
//
// A joint tree gives each output the chosen side's entry of the last split
// node on the row's path (node values are absolute, not summed along the
// path). Rows are routed on the 8-bit bins: bin 255 goes to the default_left
// side, a categorical split sends bins below 64 whose bit is set left (the
// bitset read as a little-endian u64 of its first eight bytes), a numeric
// split sends bins <= threshold_bin left.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "engine/tree_runs.h"
#include "model/tree.h"

namespace quorlane {

// predictions[k][r] += (factor * weight) * leaf_k(r) for every row r of the
// matrix and every output k < predictions.size(). Stumps are keyed by their
// local id (local_node_id(node_id)); a later stump replaces an earlier one
// with the same id. A tree without a root changes nothing; a last stump
// without per-output values adds nothing. Every stump's feature must be
// below the matrix's feature count and its per-output vectors must hold one
// value per output (JointTrainingError otherwise, before any change). Rows
// are spread over the worker pool; each row's sums are the same for any
// thread count.
void walk_tree_into_predictions(std::span<const TrainedStump> tree, const BinnedMatrix& binned, float factor,
                                float weight, std::span<std::vector<float>> predictions);

// The same for a tree whose stumps lie in `ranges` of `stumps`, taken in
// the ranges' order (the trees of a continued model may interleave in its
// stump list, so one tree can lie in several ranges).
void walk_tree_ranges_into_predictions(std::span<const TrainedStump> stumps, std::span<const StumpRange> ranges,
                                       const BinnedMatrix& binned, float factor, float weight,
                                       std::span<std::vector<float>> predictions);

}  // namespace quorlane
