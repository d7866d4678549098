#include "engine/joint/tree_builder.h"

#include <algorithm>
#include <deque>
#include <string>

#include "core/parallel.h"
#include "model/error.h"
#include "engine/joint/error.h"
#include "engine/joint/leaf_heap.h"
#include "engine/joint/row_selection.h"
#include "model/node_id.h"

namespace quorlane {

// A chosen split applied to its node's rows.
struct JointTreeBuilder::Committed {
  std::vector<std::uint32_t> left_rows;
  std::vector<std::uint32_t> right_rows;
  bool default_left = false;
  std::vector<float> left_values;
  std::vector<float> right_values;
  HistogramBin left_stats;
  HistogramBin right_stats;
};

namespace {

// Local ids are 64-bit; a node this deep would give children past 2^64, so
// it stays a leaf (its tree has long outgrown the encodable ids anyway).
constexpr std::uint32_t kDeepestSplitDepth = 62;
// Below this many node rows in a level, commitments run on the calling thread.
constexpr std::size_t kPoolCommitRows = 16384;

std::optional<float> dro_coefficient(const TrainParams& params) {
  if (params.leaf_solver == LeafSolver::Dro && params.dro_config && params.dro_config->radius > 0.0f) {
    return params.dro_config->radius;
  }
  return std::nullopt;
}

bool split_penalty_requested(const TrainParams& params) {
  return params.neutralization_config && params.neutralization_config->kind == NeutralizationKind::SplitPenalty &&
         params.neutralization_config->split_penalty > 0.0f;
}

// The bitset's 8 little-endian bytes, cut after the highest non-zero byte
// (at least one byte).
std::vector<std::uint8_t> bitset_bytes(std::uint64_t bitset) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bitset >> (8 * i)));
  while (bytes.size() > 1 && bytes.back() == 0) bytes.pop_back();
  return bytes;
}

// (G, H) of one side summed over every output, outputs outside, rows inside.
HistogramBin side_statistics(const JointGradients& gradients, std::span<const std::uint32_t> rows) {
  HistogramBin stats;
  const std::size_t lanes = gradients.lanes();
  const float* packed = gradients.packed.data();
  for (std::size_t k = 0; k < gradients.n_outputs; ++k) {
    for (const std::uint32_t r : rows) {
      stats.sum_gradient += packed[static_cast<std::size_t>(r) * lanes + 2 * k];
      stats.sum_hessian += packed[static_cast<std::size_t>(r) * lanes + 2 * k + 1];
    }
  }
  stats.sum_gradient_sq = 0.0f;
  stats.count = static_cast<std::uint32_t>(rows.size());
  return stats;
}

}  // namespace

std::vector<std::uint32_t> joint_column_mask(std::uint64_t seed, std::uint64_t iteration, float col_subsample,
                                             std::size_t feature_count) {
  std::vector<std::uint32_t> selected;
  if (col_subsample < 1.0f) {
    const std::uint64_t s = seed * 0xbf58476d1ce4e5b9ULL ^ iteration * 0x94d049bb133111ebULL;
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

void JointTreeBuilder::prepare(const JointBuildInputs& inputs, CheckOrder order) {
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
  if (order == CheckOrder::DepthWise) {
    check_exposures();
    index_interactions();
  } else {
    index_interactions();
    check_exposures();
  }

  gradients_.assign(inputs.gradients, binned.row_count);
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
  min_rows_ = std::max<std::uint32_t>(params.min_data_in_leaf, 1);
  // Capped as single-output growth caps it: nodes down to depth 19 have
  // local ids that encode.
  depth_limit_ = static_cast<std::uint32_t>(
      std::min<std::size_t>(std::max<std::size_t>(params.max_depth, 1), kMaxTreeDepth));
  if (inputs.rows) {
    all_rows_.assign(inputs.rows->begin(), inputs.rows->end());
  } else {
    all_rows_.resize(binned.row_count);
    for (std::size_t r = 0; r < binned.row_count; ++r) all_rows_[r] = static_cast<std::uint32_t>(r);
  }
}

std::optional<JointTreeBuilder::Committed> JointTreeBuilder::partition(std::span<const std::uint32_t> rows,
                                                                       const JointSplitChoice& choice) const {
  const BinnedMatrix& binned = *setup_.binned;
  const std::uint8_t* column =
      binned.column_major_u8().data() + static_cast<std::size_t>(choice.feature_index) * binned.row_count;
  Committed committed;
  std::vector<std::uint32_t> missing;
  for (const std::uint32_t r : rows) {
    const std::uint8_t bin = column[r];
    if (bin == 255) {
      missing.push_back(r);
    } else if (joint_bin_goes_left(bin, choice.is_categorical, choice.category_bitset, choice.threshold_bin)) {
      committed.left_rows.push_back(r);
    } else {
      committed.right_rows.push_back(r);
    }
  }
  committed.default_left = committed.left_rows.size() >= committed.right_rows.size();
  std::vector<std::uint32_t>& larger = committed.default_left ? committed.left_rows : committed.right_rows;
  larger.insert(larger.end(), missing.begin(), missing.end());
  if (committed.left_rows.size() < min_rows_ || committed.right_rows.size() < min_rows_) return std::nullopt;
  return committed;
}

void JointTreeBuilder::finish_commit(Committed& committed, std::vector<float>& scratch) const {
  node_value_vector(gradients_, committed.left_rows, setup_.values, committed.left_values, scratch);
  node_value_vector(gradients_, committed.right_rows, setup_.values, committed.right_values, scratch);
  committed.left_stats = side_statistics(gradients_, committed.left_rows);
  committed.right_stats = side_statistics(gradients_, committed.right_rows);
}

TrainedStump JointTreeBuilder::make_stump(const JointSplitChoice& choice, Committed& committed,
                                          std::uint64_t local_id) {
  TrainedStump stump;
  if (choice.is_categorical) stump.categorical_bitset = bitset_bytes(choice.category_bitset);
  stump.left_stats = committed.left_stats;
  stump.right_stats = committed.right_stats;
  stump.node_id = static_cast<std::uint32_t>(local_id);
  stump.feature_index = choice.feature_index;
  stump.gain = choice.gain;
  stump.threshold_bin = choice.threshold_bin;
  stump.default_left = committed.default_left;
  stump.is_categorical = choice.is_categorical;
  stump.left_value = LeafValue::constant(committed.left_values.empty() ? 0.0f : committed.left_values[0]);
  stump.right_value = LeafValue::constant(committed.right_values.empty() ? 0.0f : committed.right_values[0]);
  stump.multi_output_values.emplace(std::move(committed.left_values), std::move(committed.right_values));
  stump.weight = 1.0f;
  return stump;
}

JointRoundResult JointTreeBuilder::build_depth_wise(const JointBuildInputs& inputs) {
  prepare(inputs, CheckOrder::DepthWise);
  struct Node {
    std::vector<std::uint32_t> rows;
    std::uint64_t local_id = 0;
    std::uint64_t mask = 0;
  };
  const bool constrained = setup_.interaction.has_value();
  std::vector<Node> frontier;
  frontier.push_back({std::move(all_rows_), 0, constrained ? setup_.interaction->root_mask() : 0});
  all_rows_.clear();

  JointRoundResult result;
  std::vector<JointNodeRequest> requests;
  std::vector<std::size_t> searched;
  std::vector<std::optional<JointSplitChoice>> choices;
  std::vector<std::optional<Committed>> commits;
  for (std::uint32_t level = 1;; ++level) {
    requests.clear();
    searched.clear();
    for (std::size_t n = 0; n < frontier.size(); ++n) {
      const Node& node = frontier[n];
      if (node.rows.size() < 2 * static_cast<std::uint64_t>(min_rows_)) continue;
      if (joint_node_depth(node.local_id) > kDeepestSplitDepth) continue;
      requests.push_back({node.rows, constrained, node.mask});
      searched.push_back(n);
    }
    choices.assign(requests.size(), std::nullopt);
    search_.search(setup_, requests, choices);

    commits.assign(requests.size(), std::nullopt);
    std::size_t commit_rows = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) commit_rows += choices[i] ? requests[i].rows.size() : 0;
    parallel_for_dynamic(requests.size(), commit_rows >= kPoolCommitRows ? region_threads() : 1, [&](std::size_t i) {
      if (!choices[i]) return;
      commits[i] = partition(requests[i].rows, *choices[i]);
      std::vector<float> scratch;
      if (commits[i]) finish_commit(*commits[i], scratch);
    });

    std::vector<Node> next;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!commits[i]) continue;
      const Node& node = frontier[searched[i]];
      const JointSplitChoice& choice = *choices[i];
      Committed& committed = *commits[i];
      const std::uint64_t child_mask =
          constrained ? setup_.interaction->child_mask(choice.feature_index, node.mask) : 0;
      std::vector<std::uint32_t> left_rows = std::move(committed.left_rows);
      std::vector<std::uint32_t> right_rows = std::move(committed.right_rows);
      result.stumps.push_back(make_stump(choice, committed, node.local_id));
      result.local_node_ids.push_back(node.local_id);
      next.push_back({std::move(left_rows), 2 * node.local_id + 1, child_mask});
      next.push_back({std::move(right_rows), 2 * node.local_id + 2, child_mask});
    }
    if (level >= depth_limit_) break;
    frontier = std::move(next);
    if (frontier.empty()) break;
  }
  return result;
}

JointRoundResult JointTreeBuilder::build_leaf_wise(const JointBuildInputs& inputs, std::size_t max_leaves) {
  prepare(inputs, CheckOrder::LeafWise);
  JointRoundResult result;
  if (max_leaves < 2) return result;

  struct Candidate {
    JointSplitChoice choice;
    Committed committed;
    std::uint64_t local_id = 0;
    bool constrained = false;
    std::uint64_t mask = 0;
  };
  // A deque keeps candidates in place while new ones are added.
  std::deque<Candidate> pool;
  std::vector<float> gains;
  JointLeafHeap heap(gains);

  struct Leaf {
    std::vector<std::uint32_t> rows;
    std::uint64_t local_id = 0;
    bool constrained = false;
    std::uint64_t mask = 0;
  };
  std::vector<JointNodeRequest> requests;
  std::vector<std::size_t> searched;
  std::vector<std::optional<JointSplitChoice>> choices;
  // Evaluates leaves together and pushes their candidates in the given order.
  const auto evaluate = [&](std::vector<Leaf>& leaves) {
    requests.clear();
    searched.clear();
    for (std::size_t n = 0; n < leaves.size(); ++n) {
      if (leaves[n].rows.size() < 2 * static_cast<std::uint64_t>(min_rows_)) continue;
      if (joint_node_depth(leaves[n].local_id) > kDeepestSplitDepth) continue;
      requests.push_back({leaves[n].rows, leaves[n].constrained, leaves[n].mask});
      searched.push_back(n);
    }
    choices.assign(requests.size(), std::nullopt);
    search_.search(setup_, requests, choices);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!choices[i]) continue;
      std::optional<Committed> committed = partition(requests[i].rows, *choices[i]);
      if (!committed) continue;
      const Leaf& leaf = leaves[searched[i]];
      pool.push_back({*choices[i], std::move(*committed), leaf.local_id, leaf.constrained, leaf.mask});
      gains.push_back(choices[i]->gain);
      heap.push(pool.size() - 1);
    }
  };

  const bool indexed = setup_.interaction.has_value();
  std::vector<Leaf> leaves;
  leaves.push_back({std::move(all_rows_), 0, indexed, indexed ? setup_.interaction->root_mask() : 0});
  all_rows_.clear();
  evaluate(leaves);

  std::vector<float> scratch;
  std::size_t leaf_count = 1;
  while (const std::optional<std::size_t> slot = heap.pop()) {
    Candidate& candidate = pool[*slot];
    finish_commit(candidate.committed, scratch);
    std::vector<std::uint32_t> left_rows = std::move(candidate.committed.left_rows);
    std::vector<std::uint32_t> right_rows = std::move(candidate.committed.right_rows);
    result.stumps.push_back(make_stump(candidate.choice, candidate.committed, candidate.local_id));
    result.local_node_ids.push_back(candidate.local_id);

    const bool constrained = indexed && candidate.constrained;
    const std::uint64_t mask =
        constrained ? setup_.interaction->child_mask(candidate.choice.feature_index, candidate.mask) : 0;
    if (joint_node_depth(candidate.local_id) + 1 < depth_limit_) {
      leaves.clear();
      leaves.push_back({std::move(left_rows), 2 * candidate.local_id + 1, constrained, mask});
      leaves.push_back({std::move(right_rows), 2 * candidate.local_id + 2, constrained, mask});
      evaluate(leaves);
    }
    ++leaf_count;
    if (leaf_count == max_leaves) break;
  }
  return result;
}

JointRoundResult build_joint_round_inner(const JointBuildInputs& inputs) {
  JointTreeBuilder builder;
  return builder.build_depth_wise(inputs);
}

JointRoundResult build_joint_round_leafwise(const JointBuildInputs& inputs, std::size_t max_leaves) {
  JointTreeBuilder builder;
  return builder.build_leaf_wise(inputs, max_leaves);
}

}  // namespace quorlane
