/*
 * Grows one multi-output tree per round, level by level or by repeatedly splitting a chosen
 * candidate. prepare checks the inputs, fixes the round's column mask, categorical table and value
 * options, and places the root's rows. evaluate handles a batch of nodes in one parallel job. It
 * fills each non-root node's side of its parent stump with sums and a value vector, searches the
 * searchable nodes, and partitions their rows into the other depth parity's buffers. A stump's
 * child values are filled only when its children are evaluated, so both builders finish with a
 * pass over the final children.
 */
#include "engine/joint/tree_builder.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "core/parallel.h"
#include "engine/joint/error.h"
#include "engine/joint/leaf_heap.h"
#include "engine/joint/node_values.h"
#include "engine/joint/row_selection.h"
#include "model/error.h"
#include "model/node_id.h"

namespace quorlane {

// A node of the tree being grown: its rows in node order and its interaction
// state; for every node but the root, the stump it is a side of, whose value
// vector and side sums for this side come from the node's rows. A node's
// rows take positions [offset, offset + count) of the row buffers of its
// depth's parity (the root's may be the round's own arrays).
struct JointTreeBuilder::Node {
  // Marks a node with no parent stump to complete.
  static constexpr std::size_t kRoot = SIZE_MAX;

  // Points into the buffers of its depth's parity, or at the root's arrays.
  JointRowsView rows;
  std::size_t offset = 0;
  // Root 0; a child of id p gets 2p + 1 (left) or 2p + 2 (right), and the depth is read back from
  // it.
  std::uint64_t local_id = 0;
  bool constrained = false;
  // Interaction mask, read only when constrained is set.
  std::uint64_t mask = 0;
  // Index into the round's stumps of the split that made this node.
  std::size_t stump = kRoot;
  // Picks the first or second value vector and the left or right stats of that stump.
  bool is_left = false;
  // False for nodes that only need their values filled and must not be split.
  bool searchable = true;
};

// A searched node's admissible split; its children's rows are in the other
// parity's buffers at the node's positions, the left child's first.
struct JointTreeBuilder::Evaluated {
  // The search's split choice, with the row counts the partition produced for each side.
  JointSplitChoice choice;
  JointSplitCounts counts;
};

namespace {

// Rows per block of the gather of a round's rows.
constexpr std::size_t kGatherBlockRows = 8192;
// Local ids are 64-bit; a node this deep would give children past 2^64, so
// it stays a leaf (its tree has long outgrown the encodable ids anyway).
constexpr std::uint32_t kDeepestSplitDepth = 62;

// A DRO coefficient only with the DRO solver and a positive radius; otherwise none.
std::optional<float> dro_coefficient(const TrainParams& params) {
  if (params.leaf_solver == LeafSolver::Dro && params.dro_config && params.dro_config->radius > 0.0f) {
    return params.dro_config->radius;
  }
  return std::nullopt;
}

// Exposures are needed only for a split penalty above 0.
bool split_penalty_requested(const TrainParams& params) {
  return params.neutralization_config && params.neutralization_config->kind == NeutralizationKind::SplitPenalty &&
         params.neutralization_config->split_penalty > 0.0f;
}

// The bitset's 8 little-endian bytes, cut after the highest non-zero byte
// (at least one byte).
std::vector<std::uint8_t> bitset_bytes(std::uint64_t bitset) {
  // Example: 0x0105 gives {0x05, 0x01}; 0 gives {0x00}.
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bitset >> (8 * i)));
  while (bytes.size() > 1 && bytes.back() == 0) bytes.pop_back();
  return bytes;
}

}  // namespace

// Keeps feature f when col_subsample beats its draw. A fraction of 1 or more, NaN, or a draw that
// keeps nothing gives every feature in order.
std::vector<std::uint32_t> joint_column_mask(std::uint64_t seed, std::uint64_t iteration, float col_subsample,
                                             std::size_t feature_count) {
  std::vector<std::uint32_t> selected;
  if (col_subsample < 1.0f) {
    const std::uint64_t s = seed * 0xbf58476d1ce4e5b9ULL ^ iteration * 0x94d049bb133111ebULL;
    // The state is mixed once before drawing. Its zero case is replaced because xorshift stays at
    // 0.
    std::uint64_t x = s == 0 ? 0xdeadbeefcafebabeULL : (s ^ (s >> 30)) * 0x94d049bb133111ebULL;
    for (std::size_t f = 0; f < feature_count; ++f) {
      if (col_subsample > joint_xorshift_draw(x)) selected.push_back(static_cast<std::uint32_t>(f));
    }
    if (!selected.empty()) return selected;
  }
  selected.resize(feature_count);
  for (std::size_t f = 0; f < feature_count; ++f) selected[f] = static_cast<std::uint32_t>(f);
  return selected;
}

// Throws JointTrainingError on a mismatch. Indexing the interaction constraints also stores the
// index in setup_, so a passing check has side effects.
void JointTreeBuilder::check_inputs(const JointBuildInputs& inputs, CheckOrder order) {
  const TrainParams& params = *inputs.params;
  const BinnedMatrix& binned = *inputs.binned;
  const std::size_t outputs = inputs.n_outputs;
  if (inputs.gradients.size() != outputs) {
    throw JointTrainingError("expected " + std::to_string(outputs) + " gradient vectors, got " +
                             std::to_string(inputs.gradients.size()));
  }
  for (std::size_t k = 0; k < outputs; ++k) {
    if (inputs.gradients[k].size() != binned.row_count) {
      throw JointTrainingError("gradient vector for output " + std::to_string(k) + " has length " +
                               std::to_string(inputs.gradients[k].size()) + " != " + std::to_string(binned.row_count));
    }
  }
  const auto check_exposures = [&] {
    if (!split_penalty_requested(params)) return;
    if (inputs.exposures == nullptr) {
      throw JointTrainingError("factor_exposures are required when neutralization='split_penalty'");
    }
    // The penalty reads one exposure row per dataset row.
    if (inputs.exposures->row_count != binned.row_count ||
        inputs.exposures->values.size() != inputs.exposures->row_count * inputs.exposures->factor_count) {
      throw JointTrainingError("factor_exposures row_count " + std::to_string(inputs.exposures->row_count) +
                               " does not match n_rows " + std::to_string(binned.row_count));
    }
  };
  const auto index_interactions = [&] {
    try {
      setup_.interaction =
          InteractionConstraintIndex::from_constraints(params.interaction_constraints, binned.feature_count);
    } catch (const EngineError& error) {
      throw JointTrainingError("interaction_constraints: " + error.debug());
    }
  };
  // The builders run the two checks in opposite orders, which decides which error surfaces when
  // both fail.
  if (order == CheckOrder::DepthWise) {
    check_exposures();
    index_interactions();
  } else {
    index_interactions();
    check_exposures();
  }
}

void JointTreeBuilder::prepare(const JointBuildInputs& inputs, CheckOrder order) {
  check_inputs(inputs, order);
  looks_ = WorkLooks(inputs.interrupt);
  const TrainParams& params = *inputs.params;
  const BinnedMatrix& binned = *inputs.binned;
  gradients_.assign(inputs.gradients, binned.row_count);
  // The per-output vectors are kept beside the packed copy; the side sums read them.
  pairs_ = inputs.gradients;
  setup_.binned = &binned;
  setup_.gradients = &gradients_;
  setup_.selected_features =
      joint_column_mask(params.seed, inputs.iteration, params.col_subsample, binned.feature_count);
  setup_.categorical_table.assign(binned.feature_count, 0);
  for (const JointCategoricalFeature& entry : inputs.categorical_features) {
    if (entry.feature_index >= binned.feature_count) continue;
    // Counts above 64 never split; 65 stands for all of them.
    setup_.categorical_table[entry.feature_index] = std::min<std::size_t>(entry.category_count, 65) + 1;
  }
  setup_.morph = inputs.morph;
  setup_.penalty_exposures = split_penalty_requested(params) ? inputs.exposures : nullptr;
  setup_.split_penalty = params.neutralization_config ? params.neutralization_config->split_penalty : 0.0f;
  setup_.values = JointValueOptions{params.lambda_l1, params.lambda_l2, dro_coefficient(params)};
  setup_.min_split_gain = params.min_split_gain;
  setup_.threshold_count = std::min<std::size_t>(binned.max_bin, 254);
  // At least one row per leaf, so the 2 x min_rows_ search floor is never 0.
  min_rows_ = std::max<std::uint32_t>(params.min_data_in_leaf, 1);
  // Capped as single-output growth caps it: nodes down to depth 19 have
  // local ids that encode.
  depth_limit_ = static_cast<std::uint32_t>(
      std::min<std::size_t>(std::max<std::size_t>(params.max_depth, 1), kMaxTreeDepth));
  place_root_rows(inputs);
}

// Both parity buffers get the root's size. Children always take a sub-range of their parent's
// positions, so no depth needs more.
void JointTreeBuilder::place_root_rows(const JointBuildInputs& inputs) {
  const BinnedMatrix& binned = *inputs.binned;
  const std::size_t lanes = gradients_.lanes();
  const std::size_t root_rows = inputs.rows ? inputs.rows->size() : binned.row_count;
  for (std::size_t b = 0; b < 2; ++b) {
    ids_[b].resize(root_rows);
    lanes_[b].resize(root_rows * lanes);
  }
  if (inputs.rows) {
    // The round's rows, gathered in order into the buffers of depth 0.
    const std::span<const std::uint32_t> rows = *inputs.rows;
    std::copy(rows.begin(), rows.end(), ids_[0].begin());
    const std::size_t blocks = (root_rows + kGatherBlockRows - 1) / kGatherBlockRows;
    // Blocks run in parallel only when there is at least one full block of rows.
    parallel_for(blocks, root_rows >= kGatherBlockRows ? region_threads() : 1, [&](std::size_t block) {
      const std::size_t end = std::min(root_rows, (block + 1) * kGatherBlockRows);
      for (std::size_t i = block * kGatherBlockRows; i < end; ++i) {
        const std::size_t r = rows[i];
        std::copy_n(gradients_.row(r), lanes, lanes_[0].data() + i * lanes);
      }
    });
    // Gathered rows carry no row-major bins pointer.
    root_ = {ids_[0].data(), lanes_[0].data(), nullptr, root_rows};
  } else {
    // Every row in order: kept from round to round.
    if (all_rows_.size() != binned.row_count) {
      all_rows_.resize(binned.row_count);
      for (std::size_t r = 0; r < binned.row_count; ++r) all_rows_[r] = static_cast<std::uint32_t>(r);
    }
    // Without a row subset the root reads the packed gradients and row-major bins directly, with
    // no copy.
    root_ = {all_rows_.data(), gradients_.packed.data(), binned.row_major_u8().data(), root_rows};
  }
}

void JointTreeBuilder::evaluate(std::span<Node> nodes, JointRoundResult& result,
                                std::vector<std::optional<Evaluated>>& out) {
  out.assign(nodes.size(), std::nullopt);
  requests_.clear();
  searched_.clear();
  completions_.clear();
  std::size_t completion_rows = 0;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const Node& node = nodes[n];
    // Every node but the root completes its side of the parent stump, searchable or not.
    if (node.stump != Node::kRoot) {
      completions_.push_back(n);
      completion_rows += node.rows.count;
    }
    // Fewer than 2 x min_rows_ rows cannot give both children min_rows_.
    if (!node.searchable || node.rows.count < 2 * static_cast<std::uint64_t>(min_rows_)) continue;
    // Example: a node at depth 63 would give children deeper than 64-bit ids can encode.
    if (joint_node_depth(node.local_id) > kDeepestSplitDepth) continue;
    requests_.push_back({std::span<const std::uint32_t>(node.rows.ids, node.rows.count), node.constrained, node.mask,
                         node.rows.lanes, node.rows.bins});
    searched_.push_back(n);
  }

  // One job: a task per completed node (one pass over its rows for its value
  // sums and side sums, whose folds no other task can share) handed out
  // first, as the longest, then the search's blocks.
  const std::size_t threads = region_threads();
  const std::size_t outputs = gradients_.n_outputs;
  const std::size_t lanes = gradients_.lanes();
  const std::size_t cells = search_.plan(setup_, requests_, threads);
  // Work is the search's cells plus one pass per completed row over each output and one more, so
  // small batches run on one worker.
  const std::size_t work = cells + completion_rows * (outputs + 1);
  looks_.look(work);
  LoopInterrupt* const interrupt = looks_.interrupt();
  const std::size_t workers = work >= kJointSearchPoolCells ? threads : 1;
  // Each completion gets lanes of left sums followed by lanes of right sums.
  sums_.resize(completions_.size() * 2 * lanes);
  if (side_scratch_.size() < threads) side_scratch_.resize(threads);
  const std::size_t completion_tasks = completions_.size();
  const auto task = [&](std::size_t t) {
    if (loop_stopped(interrupt)) return;
    // The slot indexes per-worker scratch, so two concurrent tasks never share it.
    const std::size_t slot = workers > 1 ? worker_slot() : 0;
    if (t >= completion_tasks) {
      // Task ids past the completions go to the search, so the longer completion tasks are handed
      // out first.
      search_.run_task(t - completion_tasks, slot);
      return;
    }
    const Node& node = nodes[completions_[t]];
    TrainedStump& stump = result.stumps[node.stump];
    float* sums = sums_.data() + t * 2 * lanes;
    joint_side_sums({std::span<const std::uint32_t>(node.rows.ids, node.rows.count), node.rows.lanes}, pairs_, sums,
                    sums + lanes, node.is_left ? stump.left_stats : stump.right_stats, side_scratch_[slot]);
    std::vector<float>& values = node.is_left ? stump.multi_output_values->first : stump.multi_output_values->second;
    node_value_vector_from_sums(sums, sums + lanes, outputs, static_cast<std::uint32_t>(node.rows.count), setup_.values,
                                values);
    (node.is_left ? stump.left_value : stump.right_value) = LeafValue::constant(values.empty() ? 0.0f : values[0]);
  };
  run_interruptible(interrupt, [&](LoopWait wait) {
    parallel_for_grained(completion_tasks + search_.task_count(), workers, 1, task, wait);
  });
  choices_.assign(requests_.size(), std::nullopt);
  // Choices arrive in request order, matching searched_.
  search_.finish(choices_);

  split_views_.clear();
  split_targets_.clear();
  split_choices_.clear();
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    if (!choices_[i]) continue;
    const Node& node = nodes[searched_[i]];
    split_views_.push_back(node.rows);
    split_targets_.push_back(target_of(node));
    split_choices_.push_back(&*choices_[i]);
  }
  splits_.resize(split_views_.size());
  // Writes each split node's children into the other parity's buffers at the node's own positions,
  // left rows first.
  partition_.run(split_views_, split_targets_, split_choices_, *setup_.binned, lanes, splits_, threads, interrupt);
  for (std::size_t i = 0, j = 0; i < requests_.size(); ++i) {
    if (!choices_[i]) continue;
    const JointSplitCounts& split = splits_[j++];
    // Uses the partition's actual counts; a split leaving either side below min_rows_ is dropped
    // and the node stays a leaf.
    if (split.left < min_rows_ || split.right < min_rows_) continue;
    out[searched_[i]] = Evaluated{*choices_[i], split};
  }
}

JointRowsTarget JointTreeBuilder::target_of(const Node& node) {
  // A node at depth d reads buffer d % 2 and writes its children to (d + 1) % 2. The gathered root
  // in buffer 0 therefore splits into buffer 1.
  const std::size_t b = (joint_node_depth(node.local_id) + 1) % 2;
  return {ids_[b].data() + node.offset, lanes_[b].data() + node.offset * gradients_.lanes()};
}

// Example: parent offset 100 with 30 left rows gives a left child at 100 and a right child at 130.
// Parent id 2 gives ids 5 and 6.
JointTreeBuilder::Node JointTreeBuilder::child_of(const Node& parent, const Evaluated& split, bool left) {
  const JointRowsTarget target = target_of(parent);
  const std::size_t skip = left ? 0 : split.counts.left;
  Node child;
  child.rows = {target.ids + skip, target.lanes + skip * gradients_.lanes(), nullptr,
                left ? split.counts.left : split.counts.right};
  child.offset = parent.offset + skip;
  child.local_id = 2 * parent.local_id + (left ? 1 : 2);
  child.is_left = left;
  return child;
}

// Stats hold only the counts, and values are placeholders. The children's completion tasks fill in
// the sums, the value vectors and the scalar values.
TrainedStump JointTreeBuilder::make_stump(const JointSplitChoice& choice, const Evaluated& evaluated,
                                          std::uint64_t local_id) {
  TrainedStump stump;
  if (choice.is_categorical) stump.categorical_bitset = bitset_bytes(choice.category_bitset);
  stump.left_stats = HistogramBin{};
  stump.right_stats = HistogramBin{};
  stump.left_stats.count = static_cast<std::uint32_t>(evaluated.counts.left);
  stump.right_stats.count = static_cast<std::uint32_t>(evaluated.counts.right);
  // The local id is narrowed to 32 bits.
  stump.node_id = static_cast<std::uint32_t>(local_id);
  stump.feature_index = choice.feature_index;
  stump.gain = choice.gain;
  stump.threshold_bin = choice.threshold_bin;
  stump.default_left = evaluated.counts.default_left;
  stump.is_categorical = choice.is_categorical;
  stump.left_value = LeafValue::constant(0.0f);
  stump.right_value = LeafValue::constant(0.0f);
  stump.multi_output_values.emplace();
  stump.weight = 1.0f;
  return stump;
}

JointRoundResult JointTreeBuilder::build_depth_wise(const JointBuildInputs& inputs) {
  prepare(inputs, CheckOrder::DepthWise);
  const bool constrained = setup_.interaction.has_value();
  std::vector<Node> frontier(1);
  frontier[0].rows = root_;
  frontier[0].constrained = constrained;
  frontier[0].mask = constrained ? setup_.interaction->root_mask() : 0;

  JointRoundResult result;
  std::vector<std::optional<Evaluated>> evaluated;
  // Each pass completes the current level's nodes and searches them in one job. Split nodes add a
  // stump and two children to the next level.
  for (std::uint32_t level = 1;; ++level) {
    evaluate(frontier, result, evaluated);
    std::vector<Node> next;
    for (std::size_t n = 0; n < frontier.size(); ++n) {
      if (!evaluated[n]) continue;
      const Node& node = frontier[n];
      Evaluated& split = *evaluated[n];
      const std::uint64_t child_mask =
          constrained ? setup_.interaction->child_mask(split.choice.feature_index, node.mask) : 0;
      const std::size_t stump = result.stumps.size();
      result.stumps.push_back(make_stump(split.choice, split, node.local_id));
      result.local_node_ids.push_back(node.local_id);
      for (const bool left : {true, false}) {
        Node child = child_of(node, split, left);
        child.constrained = constrained;
        child.mask = child_mask;
        child.stump = stump;
        next.push_back(child);
      }
    }
    frontier = std::move(next);
    // Example: with depth_limit_ 1 the root is split once and the loop stops with its two
    // children.
    if (level >= depth_limit_ || frontier.empty()) break;
  }
  // The last level's children stay leaves: only their values and sums.
  for (Node& node : frontier) node.searchable = false;
  // This pass fills the last stumps' values; skipping it would leave them as placeholders.
  if (!frontier.empty()) evaluate(frontier, result, evaluated);
  return result;
}

JointRoundResult JointTreeBuilder::build_leaf_wise(const JointBuildInputs& inputs, std::size_t max_leaves) {
  prepare(inputs, CheckOrder::LeafWise);
  JointRoundResult result;
  // Below 2 leaves nothing is split, and the result has no stumps.
  if (max_leaves < 2) return result;

  struct Candidate {
    Evaluated split;
    Node leaf;
  };
  // A deque keeps candidates in place while new ones are added.
  std::deque<Candidate> pool;
  std::vector<float> gains;
  // The heap refers to candidates by pool position, with gains indexed the same way.
  JointLeafHeap heap(gains);

  const bool indexed = setup_.interaction.has_value();
  std::vector<Node> leaves(1);
  leaves[0].rows = root_;
  leaves[0].constrained = indexed;
  leaves[0].mask = indexed ? setup_.interaction->root_mask() : 0;
  std::vector<std::optional<Evaluated>> evaluated;
  // Evaluates the leaves together and pushes their candidates in order.
  const auto evaluate_leaves = [&] {
    evaluate(leaves, result, evaluated);
    for (std::size_t n = 0; n < leaves.size(); ++n) {
      if (!evaluated[n]) continue;
      pool.push_back({*evaluated[n], leaves[n]});
      gains.push_back(pool.back().split.choice.gain);
      heap.push(pool.size() - 1);
    }
  };
  evaluate_leaves();

  std::size_t leaf_count = 1;
  // Each slot the heap yields becomes a stump, and its two children are evaluated at once.
  while (const std::optional<std::size_t> slot = heap.pop()) {
    const Candidate& candidate = pool[*slot];
    const Node& leaf = candidate.leaf;
    const std::size_t stump = result.stumps.size();
    result.stumps.push_back(make_stump(candidate.split.choice, candidate.split, leaf.local_id));
    result.local_node_ids.push_back(leaf.local_id);
    ++leaf_count;

    // A leaf outside the constraints keeps its children outside them too.
    const bool constrained = indexed && leaf.constrained;
    const std::uint64_t mask =
        constrained ? setup_.interaction->child_mask(candidate.split.choice.feature_index, leaf.mask) : 0;
    // Children past the depth limit, or of the split that fills the leaf
    // budget, stay leaves: only their values and sums are needed.
    const bool searchable = joint_node_depth(leaf.local_id) + 1 < depth_limit_ && leaf_count < max_leaves;
    leaves.clear();
    for (const bool left : {true, false}) {
      Node child = child_of(leaf, candidate.split, left);
      child.constrained = constrained;
      child.mask = mask;
      child.stump = stump;
      child.searchable = searchable;
      leaves.push_back(child);
    }
    evaluate_leaves();
    // Stops once the budget is met, after the last children's values were filled.
    if (leaf_count == max_leaves) break;
  }
  return result;
}

JointRoundResult build_joint_round_depthwise(const JointBuildInputs& inputs) {
  // A fresh builder per round, so no buffers or scratch carry over.
  JointTreeBuilder builder;
  return builder.build_depth_wise(inputs);
}

JointRoundResult build_joint_round_leafwise(const JointBuildInputs& inputs, std::size_t max_leaves) {
  JointTreeBuilder builder;
  return builder.build_leaf_wise(inputs, max_leaves);
}

}  // namespace quorlane
