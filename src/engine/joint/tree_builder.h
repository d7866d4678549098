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
#include "core/loop_interrupt.h"
#include "core/train_params.h"
#include "engine/joint/gradients.h"
#include "engine/joint/morph_context.h"
#include "engine/joint/node_search.h"
#include "engine/joint/partition.h"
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
  // The fit's interrupt, which the builder looks at before each level's (or
  // leaf's) job and in every task of it once the tree has taken a few
  // milliseconds of work; may be null (no looks).
  LoopInterrupt* interrupt = nullptr;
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
  struct Node;
  struct Evaluated;
  enum class CheckOrder { DepthWise, LeafWise };

  void prepare(const JointBuildInputs& inputs, CheckOrder order);
  // The gradient vectors' count and lengths, the exposures the split penalty
  // reads and the interaction constraints, in the order of each build.
  void check_inputs(const JointBuildInputs& inputs, CheckOrder order);
  // The root's rows and their gradient lanes: the round's sample gathered in
  // order, or every row read in place.
  void place_root_rows(const JointBuildInputs& inputs);
  // One job for a set of nodes: the searches of those marked searchable and
  // the values and side statistics of every node that is a side of a stump
  // of `result`. Then the partition of every searched node that has an
  // admissible split: out[i] is set for the nodes whose both sides keep
  // min_rows rows.
  void evaluate(std::span<Node> nodes, JointRoundResult& result, std::vector<std::optional<Evaluated>>& out);
  // A stump for a committed split whose value vectors and side sums the job
  // of its children fills in.
  static TrainedStump make_stump(const JointSplitChoice& choice, const Evaluated& evaluated, std::uint64_t local_id);
  // Where a node's children's rows go: the other parity's buffers at the
  // node's positions.
  JointRowsTarget target_of(const Node& node);
  // The left or right child of a split node (rows, position and id).
  Node child_of(const Node& parent, const Evaluated& split, bool left);

  WorkLooks looks_{nullptr};  // the tree's looks at the fit's interrupt
  JointGradients gradients_;
  std::span<const std::vector<GradientPair>> pairs_;
  JointSearchSetup setup_;
  JointNodeSearch search_;
  JointPartition partition_;
  std::uint32_t min_rows_ = 1;
  std::uint32_t depth_limit_ = 1;
  std::vector<std::uint32_t> all_rows_;
  // Rows of the nodes in node order, by depth parity: indices and packed
  // lanes.
  // resize() leaves them unset: a partition writes every child row, so the
  // pages are first touched by its pool tasks.
  RowIndices ids_[2];
  std::vector<float, FitBlockAllocator<float>> lanes_[2];
  JointRowsView root_;
  // Buffers of evaluate(), kept across calls.
  std::vector<JointNodeRequest> requests_;
  std::vector<std::size_t> searched_;
  std::vector<std::optional<JointSplitChoice>> choices_;
  std::vector<JointRowsView> split_views_;
  std::vector<JointRowsTarget> split_targets_;
  std::vector<const JointSplitChoice*> split_choices_;
  std::vector<JointSplitCounts> splits_;
  std::vector<std::size_t> completions_;
  std::vector<float> sums_;                       // per completed node: 2K lane sums, then 2K squares
  std::vector<std::vector<float>> side_scratch_;  // per worker slot
};

// The same builds with buffers of their own, for one call.
JointRoundResult build_joint_round_depthwise(const JointBuildInputs& inputs);
JointRoundResult build_joint_round_leafwise(const JointBuildInputs& inputs, std::size_t max_leaves);

}  // namespace quorlane
