// The two round builders of the joint trainer: one shared tree per round,
// grown level by level (depth-wise) or best-first (leaf-wise), whose splits
// carry both children's value vectors over all K outputs.
//
// Node search (node_search.h) and split commitment are shared: a node with
// at least 2 x min_rows rows is searched; its best split partitions the rows
// (missing rows, bin 255, follow the larger non-missing side, the left one
// on ties) and is kept only when both sides keep min_rows rows. The new
// stumps carry local heap ids (root 0, children 2i + 1 and 2i + 2); the round
// loop encodes the tree index and applies the learning rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/binned_matrix.h"
#include "core/dataset.h"
#include "core/gradient.h"
#include "core/train_params.h"
#include "engine/joint/gradients.h"
#include "engine/joint/morph_context.h"
#include "engine/joint/node_search.h"
#include "model/tree.h"

namespace quorlane {

// A native categorical feature: its bins are dense category ids
// 0 .. category_count - 1.
struct JointCategoricalFeature {
  std::size_t feature_index = 0;
  std::size_t category_count = 0;

  bool operator==(const JointCategoricalFeature&) const = default;
};

// What one round hands a builder; everything is borrowed for the call.
struct JointBuildInputs {
  const TrainParams* params = nullptr;
  const BinnedMatrix* binned = nullptr;
  std::span<const std::vector<GradientPair>> gradients;  // one list of row_count pairs per output
  std::size_t n_outputs = 0;
  std::span<const JointCategoricalFeature> categorical_features;
  std::uint64_t iteration = 0;
  // The round's rows (ascending); none means every row.
  std::optional<std::span<const std::uint32_t>> rows;
  const JointMorphContext* morph = nullptr;
  const FactorExposureMatrix* exposures = nullptr;
};

struct JointRoundResult {
  // The splits in creation order; node_id holds the local id (low 32 bits).
  std::vector<TrainedStump> stumps;
  // The same local ids in 64 bits: deep unvalidated trees outgrow 32 bits,
  // and the round loop reports such ids as too large to encode.
  std::vector<std::uint64_t> local_node_ids;
};

// Column mask of a round: for col_subsample < 1 (NaN counts as not below), a
// xorshift stream seeded from mix(seed, iteration) selects feature f when
// col_subsample > u_f; no feature selected, or col_subsample >= 1, selects
// all. Returns the selected features in ascending order.
std::vector<std::uint32_t> joint_column_mask(std::uint64_t seed, std::uint64_t iteration, float col_subsample,
                                             std::size_t feature_count);

// floor(log2(id + 1)): the depth of a local heap id.
inline std::uint32_t joint_node_depth(std::uint64_t local_id) noexcept {
  std::uint32_t depth = 0;
  for (std::uint64_t v = local_id + 1; v > 1; v >>= 1) ++depth;
  return depth;
}

// The builders with the buffers they keep across nodes and rounds. Failures
// (the checks before any tree work) throw JointTrainingError.
class JointTreeBuilder {
 public:
  // Level by level: every node of depth below max(max_depth, 1), capped at
  // kMaxTreeDepth (20), is searched; leaf-wise growth keeps the same limit.
  JointRoundResult build_depth_wise(const JointBuildInputs& inputs);
  // Best-first until max_leaves leaves or no leaf can be split.
  JointRoundResult build_leaf_wise(const JointBuildInputs& inputs, std::size_t max_leaves);

 private:
  struct Committed;
  enum class CheckOrder { DepthWise, LeafWise };

  void prepare(const JointBuildInputs& inputs, CheckOrder order);
  // Partition, value vectors and side statistics of a chosen split; none when
  // a side keeps fewer than min_rows rows.
  std::optional<Committed> partition(std::span<const std::uint32_t> rows, const JointSplitChoice& choice) const;
  void finish_commit(Committed& committed, std::vector<float>& scratch) const;
  static TrainedStump make_stump(const JointSplitChoice& choice, Committed& committed, std::uint64_t local_id);

  JointGradients gradients_;
  JointSearchSetup setup_;
  JointNodeSearch search_;
  std::uint32_t min_rows_ = 1;
  std::uint32_t depth_limit_ = 1;
  std::vector<std::uint32_t> all_rows_;
};

// The same builds with buffers of their own, for one call.
JointRoundResult build_joint_round_inner(const JointBuildInputs& inputs);
JointRoundResult build_joint_round_leafwise(const JointBuildInputs& inputs, std::size_t max_leaves);

}  // namespace quorlane
